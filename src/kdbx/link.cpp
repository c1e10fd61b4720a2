// SPDX-License-Identifier: GPL-3.0-or-later
#include "kdbx/link.h"

#include "core/error.h"
#include "kdbx/crypto.h"
#include "kdbx/file.h"
#include "kdbx/mapping.h"
#include "store/database.h"
#include "store/extras.h"
#include "store/filesystem.h"
#include "store/history.h"
#include "store/schema.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtEndian>

#include <cstring>
#include <functional>
#include <set>

namespace kdbx {

using core::Error;
using store::AccountRecord;

namespace {

// The two extras a sync handles itself: the two-factor setting, merged like a field, and the
// entry's kept text, which is the base of the next merge.
const QString OtpName = QString::fromLatin1(store::ExtraOtp);
const QString KdbxName = QString::fromLatin1(ExtraKdbx);

// The CHECK on Id allows a single row, so a vault has at most one link. Only saveLink creates the
// table; the other functions ask hasTable first, so looking for a link does not change the vault.
void ensureTable(store::Database& db)
{
    db.exec("CREATE TABLE IF NOT EXISTS KdbxLink (Id INTEGER PRIMARY KEY CHECK (Id = 1), Path TEXT NOT NULL, "
            "KeyFile TEXT, Password TEXT, Synced TEXT NOT NULL)");
}

bool hasTable(store::Database& db)
{
    store::Statement s(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'KdbxLink'");
    return s.step();
}

// What tells an entry changed since the last sync: its modification time and its strings and
// attachments. Not its text: a program that saves the file again writes it in its own way.
qint64 entryModifiedMs(const Node& entry);

// Takes an entry with its attachments inlined, so that their content counts and not their index in
// the file's pool. Sorting makes the order of the strings irrelevant. Hashes are stored in the
// link and compared at the next sync, so a change to this format would make every synced entry
// look changed in the file.
QByteArray entryHash(const Node& inlined)
{
    QStringList parts{QString::number(entryModifiedMs(inlined))};
    for (const Node& c : inlined.children)
        if (c.name == QLatin1String("String") || c.name == QLatin1String("Binary"))
            parts << c.childText(u"Key") + QLatin1Char('\x1f') + c.childText(u"Value");
    parts.sort();
    return sha256(parts.join(QLatin1Char('\x1e')).toUtf8());
}

// The fields a sync compares: the five and the two-factor setting.
struct Fields {
    std::array<store::Value, store::FieldCount> values{};
    std::optional<QString> otp;
    bool operator==(const Fields&) const = default;
};

// A missing value becomes an empty one, so that the two compare equal and do not count as a
// change. The two-factor setting stays optional: having none differs from having an empty one.
Fields fieldsOfRecord(const AccountRecord& r)
{
    Fields f;
    for (int i = store::FieldDomainName; i < store::FieldCount; ++i)
        f.values[size_t(i)] = r.values[size_t(i)].value_or(QString());
    if (const auto otp = r.extras.find(OtpName); otp != r.extras.end())
        f.otp = otp->second;
    return f;
}

// KDBX 4 times are seconds since the year 1 in base64; KDBX 3 wrote ISO text.
qint64 entryModifiedMs(const Node& entry)
{
    // Counting from the year 1 puts 1970-01-01 at 62135596800 seconds, which comes out as 0 ms
    // here.
    static const QDateTime epoch(QDate(1, 1, 1), QTime(0, 0), Qt::UTC);
    const Node* times = entry.child(u"Times");
    const QString t = times ? times->childText(u"LastModificationTime") : QString();
    const QDateTime iso = QDateTime::fromString(t, Qt::ISODate);
    if (iso.isValid())
        return iso.toMSecsSinceEpoch();
    // Text that is neither ISO nor 8 bytes of base64 gives 0, as does a missing time. Such an
    // entry counts as the oldest possible and loses a conflict to any record with a modification
    // time of 0 or later.
    const QByteArray b = QByteArray::fromBase64(t.toLatin1());
    if (b.size() != 8)
        return 0;
    return epoch.addSecs(qFromLittleEndian<qint64>(b.constData())).toMSecsSinceEpoch();
}

struct VaultRecord {
    AccountRecord record;
    QByteArray uuid; // RecordMeta.Uuid
    qint64 modified = 0;
};

std::vector<VaultRecord> readVault(store::Database& db)
{
    std::vector<VaultRecord> out;
    // The columns are ordered so that a field's constant is also its column number, which the loop
    // below relies on. The join leaves out a record without a RecordMeta row.
    store::Statement s(db, "SELECT i.ID, i.DomainName, i.EMail, i.AccountName, i.Password, i.MoreInformation, "
                           "m.Uuid, m.Modified FROM Info i JOIN RecordMeta m ON m.ID = i.ID ORDER BY i.ID");
    while (s.step()) {
        VaultRecord v;
        v.record.id = s.integer(0);
        for (int f = store::FieldDomainName; f < store::FieldCount; ++f)
            v.record.values[size_t(f)] = s.text(f);
        v.uuid = s.blob(6);
        v.modified = s.integer(7);
        out.push_back(std::move(v));
    }
    const auto extras = store::RecordExtras(db).everyRecord();
    for (VaultRecord& v : out)
        if (const auto it = extras.find(v.uuid); it != extras.end())
            v.record.extras = it->second;
    return out;
}

QString entryUuid(const Node& entry)
{
    return entry.childText(u"UUID");
}

// Entries outside the recycle bin by UUID, with the own parts of the groups above them.
struct FileEntry {
    // Points into the file's document, so it holds only while that entry stays where it is in the
    // tree.
    const Node* entry;
    QStringList groups;
};

void collect(const Node& group, const QString& bin, QStringList& path, std::map<QString, FileEntry>& out)
{
    // Leaves before anything is put on the path, so the whole bin with its subgroups is skipped
    // and the path stays balanced for the caller.
    if (!bin.isEmpty() && group.childText(u"UUID") == bin)
        return;
    // The group without its entries and subgroups: enough to describe the place of an entry
    // without copying the tree below it.
    Node own(group.name);
    own.attributes = group.attributes;
    for (const Node& c : group.children)
        if (c.name != QLatin1String("Group") && c.name != QLatin1String("Entry"))
            own.children.push_back(c);
    path << elementToText(own);
    for (const Node& c : group.children) {
        if (c.name == QLatin1String("Entry"))
            out[entryUuid(c)] = FileEntry{&c, path};
        else if (c.name == QLatin1String("Group"))
            collect(c, bin, path, out);
    }
    path.removeLast();
}

// Empty when the file has no Meta or its bin is switched off; no group is then treated as a bin. A
// missing RecycleBinEnabled counts as True.
QString recycleBin(const File& f)
{
    const Node* meta = f.document.child(u"Meta");
    if (!meta
        || meta->childText(u"RecycleBinEnabled", QStringLiteral("True"))
                   .compare(QLatin1String("False"), Qt::CaseInsensitive)
               == 0)
        return {};
    return meta->childText(u"RecycleBinUUID");
}

// The reverse of the base64 branch in entryModifiedMs: whole seconds since the year 1, 8 bytes
// little-endian.
QString nowKdbx4()
{
    static const QDateTime epoch(QDate(1, 1, 1), QTime(0, 0), Qt::UTC);
    QByteArray b(8, Qt::Uninitialized);
    qToLittleEndian<qint64>(epoch.secsTo(QDateTime::currentDateTimeUtc()), b.data());
    return QString::fromLatin1(b.toBase64());
}

// The entries of the file's tree replaced, removed, and added to its top group.
void rewrite(Node& group, const std::map<QString, Node>& replaced, const std::set<QString>& removed)
{
    auto& kids = group.children;
    for (auto it = kids.begin(); it != kids.end();) {
        if (it->name == QLatin1String("Entry")) {
            const QString u = entryUuid(*it);
            if (removed.count(u)) {
                // erase returns the next element, so the step at the end of the loop must be
                // skipped or that element would be missed. Removal comes before replacement for a
                // UUID that is in both.
                it = kids.erase(it);
                continue;
            }
            if (const auto r = replaced.find(u); r != replaced.end())
                *it = r->second;
        } else if (it->name == QLatin1String("Group")) {
            rewrite(*it, replaced, removed);
        }
        ++it;
    }
}

void setRecord(store::Database& db, const VaultRecord& v, const Fields& f)
{
    store::Statement s(db, "UPDATE Info SET DomainName = ?, EMail = ?, AccountName = ?, Password = ?, "
                           "MoreInformation = ? WHERE ID = ?");
    // The placeholders are numbered like the fields, and the record's ID takes the one after the
    // last field, FieldCount.
    for (int i = store::FieldDomainName; i < store::FieldCount; ++i)
        s.bind(i, f.values[size_t(i)]);
    s.bind(store::FieldCount, v.record.id);
    s.run(QStringLiteral("update a record in"));
}

// Works on a copy of the record's extras, so those a sync knows nothing of are carried through. A
// two-factor setting gone from the merge is erased rather than left as it was.
store::Extras extrasWith(store::Extras extras, const Fields& f, const QString& kept)
{
    if (f.otp)
        extras[OtpName] = *f.otp;
    else
        extras.erase(OtpName);
    extras[KdbxName] = kept;
    return extras;
}

} // namespace

std::optional<Link> loadLink(store::Database& db)
{
    if (!hasTable(db))
        return std::nullopt;
    store::Statement s(db, "SELECT Path, KeyFile, Password, Synced FROM KdbxLink WHERE Id = 1");
    if (!s.step())
        return std::nullopt;
    Link l;
    l.path = s.text(0).value_or(QString());
    l.keyFile = s.text(1).value_or(QString());
    // NULL means a link without a password, while an empty text is an empty password. The two give
    // different composite keys, so they are kept apart here and in saveLink.
    l.hasPassword = s.text(2).has_value();
    l.password = s.text(2).value_or(QString());
    // Text that is no JSON object gives an empty map; every entry then counts as never synced, and
    // the next sync deletes nothing on either side.
    const QJsonObject synced = QJsonDocument::fromJson(s.text(3).value_or(QString()).toUtf8()).object();
    for (auto it = synced.begin(); it != synced.end(); ++it)
        l.synced[it.key()] = QByteArray::fromBase64(it.value().toString().toLatin1());
    return l;
}

void saveLink(store::Database& db, const Link& link)
{
    ensureTable(db);
    QJsonObject synced;
    for (const auto& [uuid, hash] : link.synced)
        synced.insert(uuid, QString::fromLatin1(hash.toBase64()));
    store::Statement s(db,
                       "INSERT OR REPLACE INTO KdbxLink (Id, Path, KeyFile, Password, Synced) VALUES (1, ?, ?, ?, ?)");
    s.bind(1, link.path);
    s.bind(2, link.keyFile.isEmpty() ? store::Value() : store::Value(link.keyFile));
    s.bind(3, link.hasPassword ? store::Value(link.password) : store::Value());
    s.bind(4, QString::fromUtf8(QJsonDocument(synced).toJson(QJsonDocument::Compact)));
    s.run(QStringLiteral("save the KeePass link in"));
}

void removeLink(store::Database& db)
{
    if (hasTable(db))
        db.exec("DELETE FROM KdbxLink");
}

Key linkKey(const Link& link)
{
    Key key;
    if (link.hasPassword)
        key.password = link.password;
    if (!link.keyFile.isEmpty()) {
        QFile f(link.keyFile);
        if (!QFileInfo(link.keyFile).isFile() || !f.open(QIODevice::ReadOnly))
            throw Error(QStringLiteral("The key file \"%1\" of the linked KeePass file cannot be read.")
                            .arg(QDir::toNativeSeparators(link.keyFile)),
                        Error::Kind::NotFound);
        key.keyFile = keyFileKey(f.read(64 << 20));
    }
    return key;
}

// For "a.kdbx" it looks for "a.kdbx.lock" and then ".a.kdbx.lock" in the same folder, and returns
// the first that exists, or an empty string.
QString lockFileOf(const QString& path)
{
    const QFileInfo info(path);
    for (const QString& name :
         {info.fileName() + QStringLiteral(".lock"), QLatin1Char('.') + info.fileName() + QStringLiteral(".lock")}) {
        const QString lock = info.dir().filePath(name);
        if (QFileInfo::exists(lock))
            return lock;
    }
    return {};
}

// A three-way merge. For each record the kept entry is the base; the record and the entry now in
// the file are the two sides. link.synced tells whether an entry was in this file at the last sync
// and with what content, which separates a deletion from an entry that is new. The first loop goes
// over the vault's records and the second over the entries no record claimed. Both only collect
// the replaced, added and removed entries; the tree's entries are rewritten after them, then the
// file is written, and the vault is committed last.
SyncResult syncLinked(store::Database& db, Link& link)
{
    const auto refuseLocked = [&] {
        const QString lock = lockFileOf(link.path);
        if (!lock.isEmpty())
            throw Error(QStringLiteral("The KeePass file \"%1\" is being written by another program (its lock file "
                                       "\"%2\" is there); nothing was synced. Try again when it is done, or delete "
                                       "the lock file if no program is using the file.")
                            .arg(QDir::toNativeSeparators(link.path), QDir::toNativeSeparators(lock)),
                        Error::Kind::Busy);
    };
    refuseLocked();
    QFile in(link.path);
    if (!QFileInfo(link.path).isFile() || !in.open(QIODevice::ReadOnly))
        throw Error(
            QStringLiteral("The linked KeePass file \"%1\" cannot be read.").arg(QDir::toNativeSeparators(link.path)),
            Error::Kind::NotFound);
    const Key key = linkKey(link);
    File file;
    try {
        file = readFile(in.readAll(), key);
    } catch (const Error& e) {
        throw Error(QStringLiteral("\"%1\": %2 Nothing was synced.").arg(QDir::toNativeSeparators(link.path), e.text()),
                    e.kind());
    }
    std::map<QString, FileEntry> inFile;
    QStringList path;
    Node* root = file.document.child(u"Root");
    Node* top = root ? root->child(u"Group") : nullptr;
    if (!top)
        throw Error(QStringLiteral("The linked KeePass file \"%1\" has no entries' group; nothing was synced.")
                        .arg(QDir::toNativeSeparators(link.path)),
                    Error::Kind::Corrupt);
    const QString bin = recycleBin(file);
    collect(*top, bin, path, inFile);
    // Entries in the recycle bin, so that a record changed here comes out of it rather than twice.
    std::set<QString> binned;
    if (!bin.isEmpty()) {
        // Being in the bin is handed down, so entries in the bin's subgroups count too.
        std::function<void(const Node&, bool)> walk = [&](const Node& g, bool inBin) {
            inBin = inBin || g.childText(u"UUID") == bin;
            for (const Node& c : g.children)
                if (c.name == QLatin1String("Entry") && inBin)
                    binned.insert(entryUuid(c));
                else if (c.name == QLatin1String("Group"))
                    walk(c, inBin);
        };
        walk(*top, false);
    }
    QStringList topPath;
    {
        Node own(top->name);
        for (const Node& c : top->children)
            if (c.name != QLatin1String("Group") && c.name != QLatin1String("Entry"))
                own.children.push_back(c);
        topPath << elementToText(own);
    }

    store::Transaction tx(db);
    std::vector<VaultRecord> vault = readVault(db);
    SyncResult result;
    std::map<QString, Node> replaced; // entries of the file changed from the vault
    std::set<QString> removed;
    std::vector<Node> added;
    std::map<QString, QByteArray> synced;
    std::set<QString> seenInVault;
    store::HistoryWriter history(db);
    store::RecordExtras extras(db);
    std::map<QByteArray, size_t> seenBinaries;
    // The key is the protection flag followed by the data, so equal bytes with different
    // protection stay apart. Of equal attachments emplace keeps the first index.
    for (size_t i = 0; i < file.binaries.size(); ++i)
        seenBinaries.emplace(char(file.binaries[i].protectedInMemory ? 1 : 0) + file.binaries[i].data, i);

    // Must run before the record is deleted or updated, since it reads the version still stored in
    // the vault.
    const auto keepInHistory = [&](const VaultRecord& v) {
        if (const auto stored = store::storedVersion(db, v.record.id))
            history.keep(*stored, store::Cause::Merge);
    };
    // The entry for the file (its attachments into the file's pool) and the record's extra for it.
    const auto toFile = [&](Node entry, const QStringList& groups, QString& kept) {
        // The kept text and the hash are taken while the attachments are still inlined. Taken
        // after poolEntry, the hash would not match the one the next sync computes from an inlined
        // entry, and the entry would look changed.
        kept = keptEntryText(entry, groups);
        synced[entryUuid(entry)] = entryHash(entry);
        poolEntry(entry, file.binaries, seenBinaries);
        return entry;
    };

    for (VaultRecord& v : vault) {
        // The entry as the last sync left it. A record without one has never been synced.
        const std::optional<Node> base = keptEntry(v.record);
        const Fields mine = fieldsOfRecord(v.record);
        QString kept;
        if (!base) {
            // New in the vault: a new entry in the file's top group.
            AccountRecord r = v.record;
            added.push_back(toFile(updatedEntry(r, nullptr), topPath, kept));
            extras.set(v.uuid, KdbxName, kept);
            ++result.toFile;
            continue;
        }
        const QString u = entryUuid(*base);
        seenInVault.insert(u);
        const Fields was = fieldsOfRecord(entryFields(*base));
        const bool vaultChanged = mine != was;
        const auto f = inFile.find(u);
        // False for every entry when the link is new, so a record the file lacks is added there
        // rather than deleted here.
        const bool wasSynced = link.synced.count(u) > 0;
        if (f == inFile.end()) {
            if (wasSynced && !vaultChanged) {
                // Deleted in the file (or moved to its recycle bin) and not changed here since.
                keepInHistory(v);
                store::Statement del(db, "DELETE FROM Info WHERE ID = ?");
                del.bind(1, v.record.id);
                del.run(QStringLiteral("delete a record in"));
                ++result.deletedInVault;
                continue;
            }
            // Changed here, or never in this file: the file gets it (out of the bin, if it was there).
            if (binned.count(u))
                removed.insert(u);
            added.push_back(toFile(updatedEntry(v.record, &*base), topPath, kept));
            extras.set(v.uuid, KdbxName, kept);
            ++result.toFile;
            continue;
        }
        const Node current = inlinedEntry(*f->second.entry, file.binaries);
        const bool fileChanged = !wasSynced || link.synced.at(u) != entryHash(current);
        if (!vaultChanged && !fileChanged) {
            // The new map replaces the old one at the end, so an untouched entry must be carried
            // over. Without its hash the next sync would take it as never synced.
            synced[u] = link.synced.at(u);
            continue;
        }
        const Fields theirs = fieldsOfRecord(entryFields(current));
        // Starting from the file's side means that a field changed only there needs no step of its
        // own, and that a record unchanged in the vault takes the entry's fields whole.
        Fields merged = theirs;
        if (vaultChanged) {
            // Field by field: a value changed on one side only is taken; changed on both, the
            // newer side's wins and the other's version is kept in History.
            const bool mineNewer = v.modified >= entryModifiedMs(current);
            bool conflict = false;
            for (int i = store::FieldDomainName; i < store::FieldCount; ++i) {
                const auto& m = mine.values[size_t(i)];
                const auto& t = theirs.values[size_t(i)];
                const auto& b = was.values[size_t(i)];
                // With base "a", vault "b" and file "a", "b" is taken whatever the times. With "c"
                // in the file, "b" is taken only if the vault is newer; otherwise "c" stays.
                if (m != b && (t == b || mineNewer))
                    merged.values[size_t(i)] = m;
                // The same edit on both sides is no conflict: base "a" with "b" in both leaves
                // this false.
                conflict = conflict || (m != b && t != b && m != t);
            }
            if (mine.otp != was.otp && (theirs.otp == was.otp || mineNewer))
                merged.otp = mine.otp;
            conflict = conflict || (mine.otp != was.otp && theirs.otp != was.otp && mine.otp != theirs.otp);
            if (conflict)
                ++result.bothChanged;
            // What the file's side loses to the newer vault goes to History: changed on both sides,
            // both values are kept.
            bool theirsLost = false;
            // With base "a", a newer vault "b" and file "c", the merge has "b" and "c" is lost, so
            // the file's version is added to History under its own modification time. If the file
            // is newer nothing of it is lost, and the vault's version is kept further down
            // instead.
            for (int i = store::FieldDomainName; i < store::FieldCount; ++i)
                theirsLost = theirsLost
                             || (theirs.values[size_t(i)] != was.values[size_t(i)]
                                 && merged.values[size_t(i)] != theirs.values[size_t(i)]);
            theirsLost = theirsLost || (theirs.otp != was.otp && merged.otp != theirs.otp);
            if (theirsLost) {
                store::Extras theirExtras;
                if (theirs.otp)
                    theirExtras[OtpName] = *theirs.otp;
                history.add(v.uuid, entryModifiedMs(current), theirs.values, theirExtras, store::nowMs(),
                            store::Cause::Merge);
            }
        }
        AccountRecord mergedRecord;
        mergedRecord.values = merged.values;
        if (merged.otp)
            mergedRecord.extras[OtpName] = *merged.otp;
        checkEntryLimits(mergedRecord, current);
        Node entry = updatedEntry(mergedRecord, &current);
        // An entry that already holds the merged values is left alone, so a change made only in
        // the file does not by itself cause the file to be written again.
        const bool entryChanged = !(entry == current);
        if (entryChanged) {
            replaced[u] = toFile(entry, f->second.groups, kept);
            ++result.toFile;
        } else {
            kept = keptEntryText(current, f->second.groups);
            synced[u] = entryHash(current);
        }
        // The row is updated only when the merge differs from it, and its old version is kept
        // first.
        if (merged != mine) {
            keepInHistory(v);
            setRecord(db, v, merged);
            ++result.toVault;
        }
        // Done even when no field changed: the kept text must follow the file's entry, or the next
        // merge would start from an outdated base.
        extras.replace(v.uuid, extrasWith(v.record.extras, merged, kept));
    }

    // Entries the vault has no record of: new in the file, or deleted here.
    store::Statement insert(db, store::InsertInfo);
    for (const auto& [u, fe] : inFile) {
        if (seenInVault.count(u))
            continue;
        const Node current = inlinedEntry(*fe.entry, file.binaries);
        // Only an entry with the very content of the last sync is deleted. One edited in the file
        // after its record was deleted here comes back to the vault as a new record below.
        if (link.synced.count(u) && link.synced.at(u) == entryHash(current)) {
            // Deleted here and not changed in the file since: deleted there too.
            removed.insert(u);
            Node& deleted = root->ensure(QStringLiteral("DeletedObjects"));
            Node d(QStringLiteral("DeletedObject"));
            d.children.emplace_back(QStringLiteral("UUID"), u);
            d.children.emplace_back(QStringLiteral("DeletionTime"), nowKdbx4());
            deleted.children.push_back(std::move(d));
            ++result.deletedInFile;
            continue;
        }
        AccountRecord r = entryFields(current);
        checkEntryLimits(r, current);
        // The row has to exist first, because the extras are stored under the UUID looked up by
        // its new ID. The kept text among them lets the next sync recognise the record instead of
        // adding it to the file again.
        const qint64 id = store::insertInfo(db, insert, r.values);
        r.extras[KdbxName] = keptEntryText(current, fe.groups);
        extras.replace(store::uuidOf(db, id), r.extras);
        synced[u] = entryHash(current);
        ++result.toVault;
    }
    history.prune();

    // With nothing to change the file is not written at all, though the vault's side and the
    // hashes are still saved.
    const bool fileChanges = !replaced.empty() || !removed.empty() || !added.empty();
    if (fileChanges) {
        // Before the added entries go in: an entry brought out of the bin has its UUID in removed
        // and in added, and the other order would erase the new copy too.
        rewrite(*top, replaced, removed);
        for (Node& e : added)
            top->children.push_back(std::move(e));
        // Never lowered: a 3.1 file is written as 4.0, a 4.1 file stays 4.1.
        const QByteArray bytes = writeFile(file, key);
        // Checked a second time because another program may have started writing while this sync
        // read, merged and encrypted.
        refuseLocked();
        const int rc = store::writeFileAtomically(link.path, bytes);
        if (rc != 0)
            throw Error(QStringLiteral("Could not write the linked KeePass file \"%1\": %2; nothing was synced.")
                            .arg(QDir::toNativeSeparators(link.path), QString::fromLocal8Bit(strerror(rc))),
                        rc == ENOSPC ? Error::Kind::DiskFull : Error::Kind::ReadOnly);
        result.fileWritten = true;
    }
    // Only the UUIDs seen in this sync remain, so deleted entries drop out.
    link.synced = synced;
    saveLink(db, link);
    // Committed only after the file was written: a failed write throws before this point, so the
    // vault does not record hashes and kept texts for a file that never got them.
    tx.commit();
    // Entries sent to the file count as well, since each of them also stores a new kept text with
    // its record.
    result.vaultChanged = result.toVault || result.deletedInVault || result.toFile;
    return result;
}

// Nothing means that the vault has no link; a sync that found no changes still returns a result.
std::optional<SyncResult> syncIfLinked(store::Database& db)
{
    std::optional<Link> link = loadLink(db);
    if (!link)
        return std::nullopt;
    return syncLinked(db, *link);
}

} // namespace kdbx
