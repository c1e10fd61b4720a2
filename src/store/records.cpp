// SPDX-License-Identifier: GPL-3.0-or-later
#include "records.h"

#include "core/secure.h"
#include "history.h"
#include "schema.h"

#include <QDateTime>
#include <QDir>

#include <algorithm>
#include <vector>

namespace store {

using core::Error;

// Reads, adds, changes, deletes and restores account records, keeping the Info row, its extras and
// its history in step. Changes are handed to write() as a function that opens a Transaction, does
// the work and commits, and that must bear being run again from the start. update and remove
// compare the stored row with a RecordAsRead, the bytes the caller last saw, and throw a Conflict
// when it no longer matches. A version that is deleted, or replaced where history is asked for,
// goes into History within the same transaction. Committed callbacks run after the commit.
RecordAsRead RecordAsRead::of(const AccountRecord& record)
{
    RecordAsRead r;
    r.id = record.id;
    // Null columns stay null, distinct from empty text. `uuid` and `extras` are not filled in
    // here: without a uuid resolve() goes by the row ID, and without extras update() has none to
    // compare.
    for (int f = FieldDomainName; f < FieldCount; ++f)
        if (const Value& v = record.values[size_t(f)])
            r.values[size_t(f)] = v->toUtf8();
    return r;
}

RecordAsRead::~RecordAsRead()
{
    // As secret as the record: the password is among them.
    for (auto& v : values)
        if (v)
            core::wipe(*v);
    for (auto& [name, v] : extras)
        if (v)
            core::wipe(*v);
}

Records::Records(Database& db, Follow follow) : m_db(db), m_follow(std::move(follow))
{
    // Tests the member, as the parameter has been moved from. The default follows a replaced file
    // by reopening it; it holds a reference, so `db` must outlive this object.
    if (!m_follow)
        m_follow = [&db](bool) { db.reopenIfReplaced(); };
}

// Does not return: callers go on to use the row ID straight after the test that leads here.
void Records::conflict(const Database& db)
{
    throw Error(QStringLiteral("Could not save the record in the database \"%1\": another program changed or "
                               "deleted it after Tresk read it.")
                    .arg(QDir::toNativeSeparators(db.fileName())),
                Error::Kind::Conflict);
}

namespace {

[[noreturn]] void deleteConflict(const Database& db)
{
    throw Error(QStringLiteral("Could not delete the record from the database \"%1\": another program changed "
                               "or deleted it after Tresk read it.")
                    .arg(QDir::toNativeSeparators(db.fileName())),
                Error::Kind::Conflict);
}

// The bytes are bound as they were read, with no detour through QString, which would replace
// invalid UTF-8 and make an unchanged column look changed. Null is bound as NULL and matches a
// NULL column through IS.
void bindAsRead(Statement& stmt, int index, const std::optional<QByteArray>& bytes)
{
    if (bytes)
        stmt.bindText(index, *bytes);
    else
        stmt.bind(index, Value());
}

} // namespace

// `once` may run more than once, so whatever it sets outside itself must be assigned or reset on
// each run.
void Records::write(const std::function<void()>& once)
{
    writeFollowing(m_db, once, m_follow);
}

// The identity comes first because another copy of the vault may number its rows differently.
// Callers take a result of 0 or less to mean that the record is gone.
qint64 Records::resolve(const RecordAsRead& asRead) const
{
    if (!asRead.uuid.isEmpty())
        return idOf(m_db, asRead.uuid);
    return asRead.id;
}

std::vector<AccountRecord> Records::readAll()
{
    std::vector<AccountRecord> out;
    // Few records have extras: one read of them all, matched to the rows by identity.
    std::map<QByteArray, Extras> extras = RecordExtras(m_db).everyRecord();
    // Extras are keyed by Uuid and Info rows by ID; this map joins the two. When no record has
    // extras, RecordMeta is not read at all.
    std::map<qint64, QByteArray> uuids;
    if (!extras.empty()) {
        Statement ids(m_db, "SELECT ID, Uuid FROM RecordMeta");
        while (ids.step())
            uuids[ids.integer(0)] = ids.blob(1);
    }
    Statement select(m_db, SelectInfo);
    while (select.step()) {
        AccountRecord r;
        r.id = select.integer(FieldID);
        // Field numbers serve as column numbers, so SelectInfo must list its columns in the order
        // of the enum, ID first.
        for (int f = FieldDomainName; f < FieldCount; ++f)
            r.values[size_t(f)] = select.text(f);
        if (const auto u = uuids.find(r.id); u != uuids.end())
            if (const auto e = extras.find(u->second); e != extras.end())
                r.extras = std::move(e->second);
        out.push_back(std::move(r));
    }
    return out;
}

qint64 Records::insert(const std::array<Value, FieldCount>& values, const Extras& extras, const Committed& committed)
{
    qint64 id = 0;
    write([&] {
        Transaction tx(m_db);
        Statement insert(m_db, InsertInfo);
        // Assigned on each try, so the ID returned is that of the row which was committed.
        id = insertInfo(m_db, insert, values);
        if (!extras.empty()) {
            RecordExtras stored(m_db);
            // The identity can be looked up only once the row exists, and is needed only for
            // extras.
            const QByteArray uuid = uuidOf(m_db, id);
            for (const auto& [name, value] : extras)
                stored.set(uuid, name, value);
        }
        tx.commit();
        if (committed)
            committed(id);
    });
    return id;
}

// Changes fields, extras or both in one transaction. Throws Conflict when the record is gone or
// when something compared differs from what was read; nothing has been committed by then.
void Records::update(const RecordAsRead& asRead, const RecordChange& change, const Committed& committed)
{
    const QStringList& names = fieldNames();
    write([&] {
        Transaction tx(m_db);
        const qint64 id = resolve(asRead);
        if (id <= 0)
            conflict(m_db);
        // Must be read before the UPDATE, which overwrites it. It stays empty when no history is
        // asked for.
        const std::optional<StoredVersion> before = change.keepHistory ? storedVersion(m_db, id)
                                                                       : std::optional<StoredVersion>();
        if (!change.fields.empty()) {
            // Optimistic: the row must still hold, in every column being changed (or in every
            // column, when asked), what was read.
            QByteArray sql = "UPDATE Info SET ";
            QByteArray where = " WHERE ID = ?";
            bool first = true;
            for (const auto& entry : change.fields) {
                // Refuses the ID column and numbers outside the enum before they are used as an
                // index. Column names go into the SQL from the fixed list; values are only ever
                // bound.
                if (entry.first <= FieldID || entry.first >= FieldCount)
                    throw Error(QStringLiteral("There is no field number %1 to change.").arg(entry.first),
                                Error::Kind::BadInput);
                const QByteArray col = names[entry.first].toLatin1();
                sql += (first ? "" : ", ") + col + " = ?";
                first = false;
            }
            // With checkEveryField off, a change of Password alone gives "UPDATE Info SET Password
            // = ? WHERE ID = ? AND Password IS ?", so it still succeeds if another program has
            // changed EMail meanwhile.
            std::vector<int> checked;
            for (int f = FieldDomainName; f < FieldCount; ++f)
                if (change.checkEveryField || change.fields.count(f))
                    checked.push_back(f);
            // IS rather than =, for in SQL NULL = NULL is not true and a column read as null would
            // always look like a conflict.
            for (int f : checked)
                where += " AND " + names[f].toLatin1() + " IS ?";
            sql += where;
            Statement stmt(m_db, sql.constData());
            int i = 1;
            // The binding order follows the SQL text: new values, the ID, then the values read.
            // With two fields changed, 1 and 2 are new, 3 is the ID, 4 and 5 are old.
            for (const auto& entry : change.fields)
                stmt.bind(i++, entry.second);
            stmt.bind(i++, id);
            for (int f : checked)
                bindAsRead(stmt, i++, asRead.values[size_t(f)]);
            stmt.step();
            // No row touched means the row is gone or a compared column differs. SQLite also
            // counts a row set to the value it already had, so saving an unchanged value is no
            // conflict.
            if (m_db.changes() == 0)
                conflict(m_db);
        } else {
            // With extras alone to change there is no UPDATE to reveal a missing row, so its
            // presence is asked for.
            Statement exists(m_db, "SELECT 1 FROM Info WHERE ID = ?");
            exists.bind(1, id);
            if (!exists.step())
                conflict(m_db);
        }
        if (!change.extras.empty()) {
            const QByteArray uuid = before ? before->uuid : uuidOf(m_db, id);
            // Likewise each extra being changed must still be what it was when it was read.
            RecordExtras extras(m_db);
            // Goes through the extras held in `asRead`, so a name the caller did not record there
            // is not compared.
            for (const auto& [name, value] : asRead.extras)
                if (extras.get(uuid, name) != value)
                    conflict(m_db);
            // A null value removes the extra.
            for (const auto& [name, value] : change.extras) {
                if (value)
                    extras.set(uuid, name, *value);
                else
                    extras.remove(uuid, name);
            }
        }
        if (before) {
            // Read again after both the columns and the extras were written, so a change in either
            // counts, while saving the same content adds no entry.
            const std::optional<StoredVersion> after = storedVersion(m_db, id);
            if (after && !after->sameContent(*before)) {
                HistoryWriter history(m_db);
                history.keep(*before, Cause::Local);
                history.prune();
            }
        }
        tx.commit();
        if (committed)
            committed(id);
    });
}

// Goes through update() with a single field; the other settings stay at the defaults of
// RecordChange.
void Records::setField(const RecordAsRead& asRead, int field, const Value& value, const Committed& committed)
{
    RecordChange change;
    change.fields[field] = value;
    update(asRead, change, committed);
}

// Deletes the record only if all five text columns still hold what was read, where update() may
// compare just the changed ones. Extras are not compared.
void Records::remove(const RecordAsRead& asRead, const Committed& committed)
{
    write([&] {
        Transaction tx(m_db);
        const qint64 id = resolve(asRead);
        if (id <= 0)
            deleteConflict(m_db);
        // Read before the DELETE, after which there is no row left to read.
        const std::optional<StoredVersion> before = storedVersion(m_db, id);
        Statement stmt(m_db, "DELETE FROM Info WHERE ID = ? AND DomainName IS ? AND EMail IS ? AND AccountName IS ? "
                             "AND Password IS ? AND MoreInformation IS ?");
        stmt.bind(1, id);
        // Parameter 1 is the ID, so each field sits one place after its number: DomainName, field
        // 1, is parameter 2.
        for (int f = FieldDomainName; f < FieldCount; ++f)
            bindAsRead(stmt, f + 1, asRead.values[size_t(f)]);
        stmt.step();
        if (m_db.changes() == 0)
            deleteConflict(m_db);
        if (before) {
            // Its last version, so that restore can bring it back.
            HistoryWriter history(m_db);
            history.keep(*before, Cause::Local);
            history.prune();
        }
        tx.commit();
        if (committed)
            committed(id);
    });
}

// One transaction for the whole list: a failure at one record commits none of them.
void Records::appendAll(const std::vector<AccountRecord>& records)
{
    write([&] {
        Transaction tx(m_db);
        Statement insert(m_db, InsertInfo);
        RecordExtras extras(m_db);
        for (const AccountRecord& r : records) {
            const qint64 id = insertInfo(m_db, insert, r.values);
            if (!r.extras.empty())
                extras.replace(uuidOf(m_db, id), r.extras);
        }
        tx.commit();
    });
}

// Like appendAll, but the records come one at a time from `produce`, so they need not all be in
// memory. A new try calls `produce` again, so it must be able to start from its first record.
qsizetype Records::appendEach(const std::function<void(const Append&)>& produce)
{
    qsizetype count = 0;
    write([&] {
        // Without this a second try would add to the first: 10 records would be reported as 20.
        count = 0;
        Transaction tx(m_db);
        Statement insert(m_db, InsertInfo);
        RecordExtras extras(m_db);
        produce([&](const AccountRecord& r) {
            const qint64 id = insertInfo(m_db, insert, r.values);
            if (!r.extras.empty())
                extras.replace(uuidOf(m_db, id), r.extras);
            ++count;
        });
        tx.commit();
    });
    return count;
}

void Records::keepInHistory(const QByteArray& uuid, const std::array<Value, FieldCount>& values, const Extras& extras)
{
    // Such a vault has no identities to file history under. The call quietly does nothing, while
    // restore() throws in the same case.
    if (m_db.schema() < SchemaWithIdentity)
        return;
    // Taken once outside write(), so repeated tries carry the same time, which serves both as the
    // version's own and as the time of the entry.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    write([&] {
        Transaction tx(m_db);
        HistoryWriter history(m_db);
        history.add(uuid, now, values, extras, now, Cause::Local);
        history.prune();
        tx.commit();
    });
}

// Puts a version from History back. A record that still exists is overwritten, its current version
// being kept first; a deleted one is inserted again under its old identity. Returns the row ID,
// which for a deleted record may not be the one it used to have.
qint64 Records::restore(qint64 historyId)
{
    if (m_db.schema() < SchemaWithIdentity)
        throw Error(QStringLiteral("Could not restore into the vault \"%1\": it was made by an older version of Tresk "
                                   "and is read-only, so its records have no identities yet. Open it once where it can "
                                   "be written.")
                        .arg(QDir::toNativeSeparators(m_db.fileName())),
                    Error::Kind::ReadOnly);
    const auto noEntry = [historyId] {
        return Error(QStringLiteral("There is no history entry %1.").arg(historyId), Error::Kind::BadInput);
    };
    // A file a synchroniser renamed over the vault may number its History otherwise: each try finds
    // the entry again by its record and the time it was saved.
    QByteArray uuid;
    qint64 modified = 0;
    {
        // Done before write(), while the open file is still the one the caller's number came from.
        Statement s(m_db, "SELECT Uuid, Modified FROM History WHERE HistoryID = ?");
        s.bind(1, historyId);
        if (!s.step())
            throw noEntry();
        uuid = s.blob(0);
        modified = s.integer(1);
    }
    qint64 id = 0;
    write([&] {
        Transaction tx(m_db);
        const QByteArray select = historySelect(m_db);
        Statement s(m_db, (select
                           + " WHERE h.HistoryID = ?1 OR (h.Uuid = ?2 AND h.Modified = ?3) ORDER BY "
                             "h.HistoryID = ?1 DESC, h.HistoryID DESC LIMIT 1")
                              .constData());
        s.bind(1, historyId);
        s.bindBlob(2, uuid);
        s.bind(3, modified);
        if (!s.step())
            throw noEntry();
        const HistoryEntry h = historyRow(s);
        // The row has been taken into `h`, so the read can end before the tables are written.
        s.reset();
        HistoryWriter history(m_db);
        RecordExtras extras(m_db);
        const qint64 now = nowMs();
        id = idOf(m_db, h.uuid);
        if (id > 0) {
            const std::optional<StoredVersion> current = storedVersion(m_db, id);
            // When the record already equals the chosen version nothing is written to it, and its
            // ID is still returned.
            if (current && (current->values != h.values || current->extras != h.extras)) {
                // Kept unless that very version is in History already.
                bool kept = false;
                Statement same(m_db, (select + " WHERE h.Uuid = ? AND h.Modified = ?").constData());
                same.bindBlob(1, h.uuid);
                same.bind(2, current->modified);
                // Equal times do not prove equal content, so the values and extras of each entry
                // with that time are compared until one matches.
                while (!kept && same.step()) {
                    const HistoryEntry k = historyRow(same);
                    kept = k.values == current->values && k.extras == current->extras;
                }
                same.reset();
                if (!kept)
                    history.add(h.uuid, current->modified, current->values, current->extras, now, Cause::Restore);
                // The triggers stamp it: the restored version is the newest.
                Statement update(m_db, "UPDATE Info SET DomainName = ?, EMail = ?, AccountName = ?, Password = ?, "
                                       "MoreInformation = ? WHERE ID = ?");
                // Here the ID comes last, so field numbers 1 to 5 are the parameter numbers
                // themselves and the ID is the sixth.
                for (int f = FieldDomainName; f < FieldCount; ++f)
                    update.bind(f, h.values[size_t(f)]);
                update.bind(6, id);
                update.step();
                extras.replace(h.uuid, h.extras);
            }
        } else {
            // Back from the dead: later than its deletion even when that was stamped ahead of this
            // clock, or a copy that still holds the tombstone would delete it again.
            qint64 at = now;
            {
                Statement tomb(m_db, "SELECT Deleted FROM Tombstone WHERE Uuid = ?");
                tomb.bindBlob(1, h.uuid);
                // With the clock at 1000 and a deletion stamped 1500 the record gets 1501; a
                // deletion stamped 900 leaves it at 1000.
                if (tomb.step())
                    at = std::max(at, tomb.integer(0) + 1);
            }
            Statement insert(m_db, InsertInfo);
            id = insertInfo(m_db, insert, h.values);
            // Only after its time has been read above. Left in place, the tombstone would go on
            // marking a living record as deleted.
            Statement untomb(m_db, "DELETE FROM Tombstone WHERE Uuid = ?");
            untomb.bindBlob(1, h.uuid);
            untomb.step();
            // Gives the new row the record's old identity, so that its history belongs to it
            // again. An UPDATE creates nothing: it relies on the insert having left a RecordMeta
            // row for this ID.
            Statement meta(m_db, "UPDATE RecordMeta SET Uuid = ?, Modified = ? WHERE ID = ?");
            meta.bindBlob(1, h.uuid);
            meta.bind(2, at);
            meta.bind(3, id);
            meta.step();
            // After the identity is in place, as the extras are stored under it. Without extras
            // the time set above still stands and needs no second stamp.
            if (!h.extras.empty()) {
                extras.replace(h.uuid, h.extras);
                Statement stamp(m_db, "UPDATE RecordMeta SET Modified = ? WHERE ID = ?");
                stamp.bind(1, at); // the version's own time, not the triggers'
                stamp.bind(2, id);
                stamp.step();
            }
        }
        // Runs for both cases and before the commit, so an entry added above is already counted.
        history.prune();
        tx.commit();
    });
    return id;
}

} // namespace store
