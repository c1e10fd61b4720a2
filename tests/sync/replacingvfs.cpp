// SPDX-License-Identifier: GPL-3.0-or-later
#include "replacingvfs.h"

#include "passthroughvfs.h"

#include <QFile>
#include <QFileInfo>

#include <sqlite3.h>

#include <cstdio>
#include <mutex>

namespace replacingvfs {

namespace {

// The one armed replacement, shared by all files opened through this VFS and guarded by g_mutex.
// left counts down as fired counts up.
struct Plan {
    QByteArray file;
    Point point = Point::FirstChange;
    int left = 0;
    int fired = 0;
    bool firedThisTransaction = false;
    std::function<void()> replace;
};

// Recursive because replace() runs with the lock held, and database files it opens come back
// through these methods on the same thread.
std::recursive_mutex g_mutex;
Plan g_plan;
bool g_running = false; // the replacement itself opens files through here

sqlite3_vfs* g_real = nullptr;
sqlite3_vfs g_vfs;

using namespace passthroughvfs;

struct File {
    // Must stay the first member: SQLite sees this memory as a sqlite3_file, and the casts between
    // the two rely on it.
    sqlite3_file base;
    sqlite3_file* real;
    const char* name; // a main database file's name (SQLite keeps it while the file is open), else null

    // Compares the paths byte for byte; callers hold g_mutex, as arm() may swap the plan.
    bool watched() const { return name && !g_plan.file.isEmpty() && g_plan.file == name; }
};

void maybeReplace(File* f, Point at)
{
    std::lock_guard lock(g_mutex);
    if (!f->watched() || g_running || g_plan.left <= 0 || g_plan.point != at || g_plan.firedThisTransaction)
        return;
    // Counted before the call, so fired() already includes a replacement that is running. With
    // times = 2, the first two transactions that reach the point are hit once each, and the third
    // finds left at 0.
    g_plan.firedThisTransaction = true;
    --g_plan.left;
    ++g_plan.fired;
    g_running = true;
    g_plan.replace();
    g_running = false;
}

int xWrite(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off)
{
    // With a rollback journal, changed pages normally stay in SQLite's cache until commit, so the
    // first write to the main file marks that moment.
    maybeReplace(reinterpret_cast<File*>(f), Point::Commit);
    return real(f)->pMethods->xWrite(real(f), buf, n, off);
}
int xUnlockFile(sqlite3_file* f, int level)
{
    // A transaction is over when the file's lock drops back to shared or none.
    if (level <= SQLITE_LOCK_SHARED) {
        std::lock_guard lock(g_mutex);
        if (reinterpret_cast<File*>(f)->watched())
            g_plan.firedThisTransaction = false;
    }
    return xUnlock(f, level);
}
int xFileControlFile(sqlite3_file* f, int op, void* arg)
{
    // SQLite asks this before it opens the rollback journal, ahead of the first change. Replacing
    // before the question is passed on lets the real VFS answer with the new file in place.
    if (op == SQLITE_FCNTL_HAS_MOVED)
        maybeReplace(reinterpret_cast<File*>(f), Point::FirstChange);
    return xFileControl(f, op, arg);
}

const sqlite3_io_methods g_methods = [] {
    sqlite3_io_methods m = handedOnMethods();
    m.xWrite = xWrite;
    m.xUnlock = xUnlockFile;
    m.xFileControl = xFileControlFile;
    return m;
}();

int vOpen(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags)
{
    File* f = reinterpret_cast<File*>(file);
    // Journals and temporary files get null, so their writes never count as a commit.
    f->name = (flags & SQLITE_OPEN_MAIN_DB) ? name : nullptr;
    return openReal(g_real, name, f, flags, outFlags, &g_methods);
}

} // namespace

void install()
{
    static std::once_flag once;
    std::call_once(once, [] {
        g_real = prepare<File>(g_vfs, "tresk-replacing", vOpen);
        // The 1 makes this the default VFS, used by connections that name none. SQLite keeps the
        // pointer, hence the static g_vfs.
        sqlite3_vfs_register(&g_vfs, 1);
    });
}

void arm(const QString& databaseFile, Point point, int times, std::function<void()> replace)
{
    std::lock_guard lock(g_mutex);
    // A new plan discards the old one, including its fired count; disarm() keeps that count
    // readable.
    g_plan = Plan{
        QFile::encodeName(QFileInfo(databaseFile).absoluteFilePath()), point, times, 0, false, std::move(replace)};
}

void disarm()
{
    std::lock_guard lock(g_mutex);
    g_plan.left = 0;
}

int fired()
{
    std::lock_guard lock(g_mutex);
    return g_plan.fired;
}

void replaceWithCopy(const QString& databaseFile, const std::function<void(const QString&)>& change)
{
    // In the same folder, since rename() cannot cross file systems and within one swaps the name
    // in a single step. Connections already open keep the old file.
    const QString tmp = QFileInfo(databaseFile).absolutePath() + QStringLiteral("/.syncthing.replacing.tmp");
    // QFile::copy does not overwrite, so a leftover from an earlier run would make it fail.
    QFile::remove(tmp);
    if (!QFile::copy(databaseFile, tmp))
        qFatal("could not copy the database to replace it");
    if (change)
        change(tmp);
    if (std::rename(QFile::encodeName(tmp).constData(), QFile::encodeName(databaseFile).constData()) != 0)
        qFatal("could not rename the copy over the database");
}

} // namespace replacingvfs
