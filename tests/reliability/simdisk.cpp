// SPDX-License-Identifier: GPL-3.0-or-later
#include "simdisk.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unistd.h>
#include <vector>

namespace simdisk {

namespace {

// Keeps two views of a drive, what the running program sees and what is durable, and at a chosen
// step rewrites the real files as a power cut could have left them. Data and names are tracked
// apart: writes and truncations queue on an inode until that file is synced, name changes queue in
// one list until their folder is synced. A change is recorded first and then counted as a step,
// while a sync is counted before it takes effect. When the step is the chosen one, cut() draws
// what survives from the seeded generator and ends the process, still holding the mutex.
constexpr int SectorSize = 512;

struct Pending {
    bool isTruncate = false;
    qint64 offset = 0; // or the new size
    QByteArray bytes;
    // Drive-wide number given by pend(), from 1 up, so that cut() can find the newest writes
    // whichever files they went to.
    quint64 sequence = 0;
};

// Names refer to an inode by its index in State::inodes. Entries stay there after an unlink,
// because a deletion lost at the cut brings the name back and needs its contents.
struct Inode {
    QByteArray durable;
    std::vector<Pending> pending;
};

struct NameChange {
    enum Kind { Link, Unlink, Rename, RenameFolder } kind;
    // The folder whose sync commits the change; for both kinds of rename it is the parent of the
    // old path.
    QString dir;
    QString path;
    QString to; // Rename only
    int inode = -1;
};

using Names = std::map<QString, int>;

struct State {
    std::mutex mutex;
    QRandomGenerator rng;
    int cutAt = 0;
    int steps = 0;
    quint64 sequence = 0;
    std::vector<Inode> inodes;
    Names cached;  // what the running program sees
    Names durable; // what the folders' last syncs made durable
    std::vector<NameChange> changes;
    std::set<QString> known; // every path ever seen, to rewrite or remove at the cut
};

State& state()
{
    static State s;
    return s;
}

QString folderOf(const QString& path)
{
    return QFileInfo(path).absolutePath();
}

// Replays one change on a set of names. A rename whose source is absent does nothing: at the cut,
// the file's earlier move in from another folder may have been lost.
void apply(Names& names, const NameChange& c)
{
    switch (c.kind) {
    case NameChange::Link: names[c.path] = c.inode; break;
    case NameChange::Unlink: names.erase(c.path); break;
    case NameChange::Rename:
        if (auto it = names.find(c.path); it != names.end()) {
            const int inode = it->second;
            names.erase(it);
            names[c.to] = inode;
        }
        break;
    case NameChange::RenameFolder: {
        // The folder's one entry in its parent moves, and with it every name inside.
        const QString prefix = c.path + QLatin1Char('/');
        // Collected apart so that the loop cannot meet a name it has just moved. With /v/.tmp
        // renamed to /v/b, /v/.tmp/a.db keeps its tail from position 7, "/a.db", and becomes
        // /v/b/a.db.
        Names moved;
        for (auto it = names.begin(); it != names.end();) {
            if (it->first.startsWith(prefix)) {
                moved[c.to + it->first.mid(c.path.size())] = it->second;
                it = names.erase(it);
            } else {
                ++it;
            }
        }
        names.merge(moved);
        break;
    }
    }
}

// Writes bytes at offset, growing the file when needed. The gap is filled with zeros because
// resize() leaves new bytes undefined: 512 bytes placed at 512 in a 100-byte file give 1024 bytes,
// with 100 to 511 zero.
void place(QByteArray& file, qint64 offset, const QByteArray& bytes)
{
    const qint64 end = offset + bytes.size();
    if (file.size() < end) {
        const qint64 old = file.size();
        file.resize(end);
        std::fill(file.begin() + old, file.end(), '\0');
    }
    std::copy(bytes.begin(), bytes.end(), file.begin() + offset);
}

void applyWrite(QByteArray& file, const Pending& p)
{
    if (p.isTruncate) {
        if (file.size() > p.offset)
            file.truncate(p.offset);
        else
            place(file, p.offset, {});
    } else {
        place(file, p.offset, p.bytes);
    }
}

// Known inode for path, taking an existing real file as durable when first seen.
int inodeFor(State& s, const QString& path)
{
    // Recorded even when no file is found, so that cut() also deals with a path that comes into
    // being later.
    s.known.insert(path);
    if (auto it = s.cached.find(path); it != s.cached.end())
        return it->second;
    // A first sighting reads the real file as it stands now, so callers must report a change
    // before making it; otherwise the new bytes would count as durable.
    QFile f(path);
    if (!f.exists())
        return -1;
    Inode inode;
    if (f.open(QIODevice::ReadOnly))
        inode.durable = f.readAll();
    s.inodes.push_back(std::move(inode));
    const int id = int(s.inodes.size()) - 1;
    s.cached[path] = id;
    s.durable[path] = id;
    return id;
}

// The drive as the power left it, written over the real files; then the process ends.
[[noreturn]] void cut(State& s)
{
    QRandomGenerator& rng = s.rng;
    // Each folder keeps a prefix of its unsynced name changes: metadata reaches the disk in order.
    Names names = s.durable;
    // Holds pointers into s.changes, so that list must not change from here on. Their address
    // order is also the order in which the changes were made.
    std::map<QString, std::vector<const NameChange*>> byFolder;
    for (const NameChange& c : s.changes)
        byFolder[c.dir].push_back(&c);
    std::map<const NameChange*, bool> folderRenames; // in the order they were made: kept or lost
    for (const auto& [dir, list] : byFolder) {
        // From none to all: three changes give 0, 1, 2 or 3 kept.
        const size_t keep = rng.bounded(quint32(list.size() + 1));
        for (size_t i = 0; i < list.size(); ++i) {
            if (list[i]->kind == NameChange::RenameFolder)
                folderRenames[list[i]] = i < keep;
            else if (i < keep)
                apply(names, *list[i]);
        }
    }
    // After the changes inside them, so that what reached the disk in a folder moves with it.
    for (const auto& [c, kept] : folderRenames)
        if (kept)
            apply(names, *c);
    // The real folders follow: one whose rename reached the disk is under its new name (the cut
    // may come before the real rename), one whose rename did not is back under its old one.
    for (const auto& [c, kept] : folderRenames)
        if (kept && QFileInfo(c->path).isDir())
            ::rename(QFile::encodeName(c->path).constData(), QFile::encodeName(c->to).constData());
    // Undone newest first, so that a folder renamed from a to b and then to c goes back through b
    // to a.
    for (auto it = folderRenames.rbegin(); it != folderRenames.rend(); ++it)
        if (!it->second && QFileInfo(it->first->to).isDir())
            ::rename(QFile::encodeName(it->first->to).constData(), QFile::encodeName(it->first->path).constData());
    // The last two unsynced writes on the whole drive may be torn.
    const quint64 tornFrom = s.sequence >= 2 ? s.sequence - 1 : 0;
    // Built once for each inode, so that two hard-linked names end with the same bytes instead of
    // two separate draws.
    std::map<int, QByteArray> contents;
    for (const auto& [path, id] : names) {
        if (contents.count(id))
            continue;
        QByteArray file = s.inodes[size_t(id)].durable;
        for (const Pending& p : s.inodes[size_t(id)].pending) {
            const bool tearable = !p.isTruncate && p.sequence >= tornFrom;
            // 0 drops the write, 1 keeps it whole and 2, drawn only for a tearable one, tears it.
            // With the last sequence at 10, writes 9 and 10 can tear if still unsynced; a
            // truncation is kept or dropped whole.
            const quint32 fate = rng.bounded(tearable ? 3u : 2u);
            if (fate == 0)
                continue; // dropped
            if (fate == 1) {
                applyWrite(file, p);
                continue;
            }
            // Torn: sector by sector kept, dropped, or garbage.
            for (qint64 at = 0; at < p.bytes.size(); at += SectorSize) {
                // Sectors are counted from the start of the write, and the last may be short: 1200
                // bytes make pieces of 512, 512 and 176. A dropped piece past the old end reads as
                // zeros if a later piece lands.
                QByteArray sector = p.bytes.mid(at, SectorSize);
                const quint32 part = rng.bounded(3u);
                if (part == 0)
                    continue;
                if (part == 2)
                    for (char& c : sector)
                        c = char(rng.bounded(256u));
                place(file, p.offset + at, sector);
            }
        }
        contents[id] = file;
    }
    // Paths without a surviving name are removed and the others rewritten in full, so nothing of
    // the page cache's view is left in them.
    for (const QString& path : s.known) {
        const QByteArray native = QFile::encodeName(path);
        const auto it = names.find(path);
        if (it == names.end()) {
            ::unlink(native.constData());
            continue;
        }
        const QByteArray& bytes = contents[it->second];
        const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            ::_exit(3);
        // write() may take fewer bytes than asked, so it goes on from where it stopped. A failure
        // exits with 3, which a caller can tell from CutExit.
        for (qint64 done = 0; done < bytes.size();) {
            const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
            if (n <= 0)
                ::_exit(3);
            done += n;
        }
        ::close(fd);
    }
    ::_exit(CutExit);
}

// Counts a step; true when the power goes at it.
bool tick(State& s)
{
    ++s.steps;
    if (qEnvironmentVariableIsSet("TRESK_SIMDISK_TRACE"))
        fprintf(stderr, "step %d\n", s.steps);
    return s.cutAt > 0 && s.steps == s.cutAt;
}

// Queues a write or truncation without touching the durable bytes. For a path with no file nothing
// is queued, though the caller still counts the step.
void pend(State& s, const QString& path, Pending p)
{
    const int id = inodeFor(s, path);
    if (id < 0)
        return;
    p.sequence = ++s.sequence;
    s.inodes[size_t(id)].pending.push_back(std::move(p));
}

// Applies the folder's changes in the order they were made and keeps those of other folders, also
// in order, for their own syncs.
void commitFolder(State& s, const QString& dir)
{
    std::vector<NameChange> rest;
    for (const NameChange& c : s.changes) {
        if (c.dir == dir)
            apply(s.durable, c);
        else
            rest.push_back(c);
    }
    s.changes = std::move(rest);
}

} // namespace

// Drops all that was recorded before. The same seed, cutAt and sequence of calls lead to the same
// draws at the cut.
void start(quint32 seed, int cutAt)
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.rng.seed(seed);
    s.cutAt = cutAt;
    s.steps = 0;
    s.sequence = 0;
    s.inodes.clear();
    s.cached.clear();
    s.durable.clear();
    s.changes.clear();
    s.known.clear();
}

int steps()
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.steps;
}

void opened(const QString& path)
{
    if (qEnvironmentVariableIsSet("TRESK_SIMDISK_TRACE"))
        fprintf(stderr, "%s %s\n", "opened", qPrintable(path));
    State& s = state();
    std::lock_guard lock(s.mutex);
    // Opening a file that already exists changes nothing on the drive and is not a step.
    if (inodeFor(s, path) >= 0)
        return;
    s.inodes.emplace_back();
    const int id = int(s.inodes.size()) - 1;
    s.cached[path] = id;
    s.changes.push_back({NameChange::Link, folderOf(path), path, {}, id});
    if (tick(s))
        cut(s);
}

void write(const QString& path, qint64 offset, const QByteArray& bytes)
{
    if (qEnvironmentVariableIsSet("TRESK_SIMDISK_TRACE"))
        fprintf(stderr, "%s %s\n", "write", qPrintable(path));
    State& s = state();
    std::lock_guard lock(s.mutex);
    // Queued before the step is counted, so a cut at this very step may keep, drop or tear this
    // write.
    pend(s, path, Pending{false, offset, bytes, 0});
    if (tick(s))
        cut(s);
}

void truncate(const QString& path, qint64 size)
{
    if (qEnvironmentVariableIsSet("TRESK_SIMDISK_TRACE"))
        fprintf(stderr, "%s %s\n", "truncate", qPrintable(path));
    State& s = state();
    std::lock_guard lock(s.mutex);
    pend(s, path, Pending{true, size, {}, 0});
    if (tick(s))
        cut(s);
}

void sync(const QString& path, bool andFolder)
{
    if (qEnvironmentVariableIsSet("TRESK_SIMDISK_TRACE"))
        fprintf(stderr, "%s %s\n", "sync", qPrintable(path));
    State& s = state();
    std::lock_guard lock(s.mutex);
    // Counted first: a cut at a sync finds its writes still unsynced, since the sync had not yet
    // returned.
    if (tick(s))
        cut(s);
    const int id = inodeFor(s, path);
    if (id < 0)
        return;
    Inode& inode = s.inodes[size_t(id)];
    for (const Pending& p : inode.pending)
        applyWrite(inode.durable, p);
    inode.pending.clear();
    if (andFolder)
        commitFolder(s, folderOf(path));
}

void remove(const QString& path)
{
    if (qEnvironmentVariableIsSet("TRESK_SIMDISK_TRACE"))
        fprintf(stderr, "%s %s\n", "remove", qPrintable(path));
    State& s = state();
    std::lock_guard lock(s.mutex);
    const int id = inodeFor(s, path);
    if (id < 0)
        return;
    s.cached.erase(path);
    s.changes.push_back({NameChange::Unlink, folderOf(path), path, {}, id});
    if (tick(s))
        cut(s);
}

void rename(const QString& from, const QString& to)
{
    if (qEnvironmentVariableIsSet("TRESK_SIMDISK_TRACE"))
        fprintf(stderr, "%s %s\n", "rename", qPrintable(from));
    State& s = state();
    std::lock_guard lock(s.mutex);
    const int id = inodeFor(s, from);
    // Takes in a file already at the target, so that its old contents can come back if the rename
    // is lost.
    inodeFor(s, to);
    if (id < 0)
        return;
    s.cached.erase(from);
    s.cached[to] = id;
    s.changes.push_back({NameChange::Rename, folderOf(from), from, to, id});
    if (tick(s))
        cut(s);
}

void link(const QString& from, const QString& to)
{
    if (qEnvironmentVariableIsSet("TRESK_SIMDISK_TRACE"))
        fprintf(stderr, "%s %s\n", "link", qPrintable(to));
    State& s = state();
    std::lock_guard lock(s.mutex);
    const int id = inodeFor(s, from);
    inodeFor(s, to);
    if (id < 0)
        return;
    s.cached[to] = id;
    s.changes.push_back({NameChange::Link, folderOf(to), to, {}, id});
    if (tick(s))
        cut(s);
}

void renameFolder(const QString& from, const QString& to)
{
    if (qEnvironmentVariableIsSet("TRESK_SIMDISK_TRACE"))
        fprintf(stderr, "%s %s\n", "renameFolder", qPrintable(from));
    State& s = state();
    std::lock_guard lock(s.mutex);
    const NameChange c{NameChange::RenameFolder, folderOf(from), from, to, -1};
    // The new paths must be known too, or cut() would neither rewrite nor remove the files under
    // the new name.
    for (const auto& [path, id] : s.cached)
        if (path.startsWith(from + QLatin1Char('/')))
            s.known.insert(to + path.mid(from.size()));
    apply(s.cached, c);
    s.changes.push_back(c);
    if (tick(s))
        cut(s);
}

void syncFolder(const QString& dir)
{
    if (qEnvironmentVariableIsSet("TRESK_SIMDISK_TRACE"))
        fprintf(stderr, "%s %s\n", "syncFolder", qPrintable(dir));
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (tick(s))
        cut(s);
    // Put in the same form as folderOf() gives, because commitFolder() compares folders as plain
    // strings.
    commitFolder(s, QFileInfo(dir + QStringLiteral("/x")).absolutePath());
}

void step()
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (tick(s))
        cut(s);
}

} // namespace simdisk
