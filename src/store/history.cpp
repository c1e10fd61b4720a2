// SPDX-License-Identifier: GPL-3.0-or-later
#include "history.h"

#include "database.h"
#include "schema.h"

#include <QDir>

#include <algorithm>

namespace store {

using core::Error;

// Saves the versions of records that a write replaces as History rows, and reads them back. A
// caller takes the present version with storedVersion, hands it to HistoryWriter::keep before
// overwriting the record, and calls prune once its additions are done, since the destructor does
// not prune. The writer reuses its prepared statements and collects in m_touched the records to
// trim. Reading pairs historySelect with historyRow, which must agree on column positions.
QString causeText(Cause cause)
{
    switch (cause) {
    case Cause::Merge: return QStringLiteral("merge");
    case Cause::Local: return QStringLiteral("local");
    case Cause::Restore: return QStringLiteral("restore");
    }
    return QStringLiteral("merge");
}

Cause causeFromText(const QString& text)
{
    if (text == QLatin1String("local"))
        return Cause::Local;
    if (text == QLatin1String("restore"))
        return Cause::Restore;
    return Cause::Merge;
}

// A negative historyMaxVersions becomes 0, which keeps all versions. The limit and the schema are
// read once, here.
HistoryWriter::HistoryWriter(Database& db)
    : m_db(db), m_limit(std::max(0, db.connection().historyMaxVersions)), m_withExtras(db.schema() >= SchemaWithExtras)
{
    // m_insert stays null, and add takes that as the sign that nothing can be kept.
    if (db.schema() < SchemaWithIdentity)
        return; // Info alone: there is no History
    m_insert = std::make_unique<Statement>(
        db, m_withExtras ? "INSERT INTO History (Uuid, Modified, DomainName, EMail, AccountName, Password, "
                           "MoreInformation, Replaced, Extras, Cause) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
                         : "INSERT INTO History (Uuid, Modified, DomainName, EMail, AccountName, Password, "
                           "MoreInformation, Replaced) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    if (m_limit > 0)
        m_newer = std::make_unique<Statement>(db, "SELECT count(*) FROM History WHERE Uuid = ? AND Modified >= ?");
}

// Defined here because destroying the unique_ptr members needs the complete Statement, which the
// header only declares.
HistoryWriter::~HistoryWriter() = default;

bool HistoryWriter::add(const QByteArray& uuid, qint64 modified, const std::array<Value, FieldCount>& values,
                        const Extras& extras, qint64 replaced, Cause cause)
{
    if (!m_insert)
        return false;
    if (m_limit > 0) {
        // Checked before, not only pruned after: a merge would otherwise add and drop the same
        // old versions of the other copy each time, and never be done.
        m_newer->reset();
        m_newer->bindBlob(1, uuid);
        m_newer->bind(2, modified);
        // With a limit of 3 and versions saved at 10, 20 and 30, one from 5 finds three no older
        // and is refused. One from 25 finds only 30 and goes in, and prune later drops 10. Equal
        // times count too, so another from 10 is refused.
        if (m_newer->step() && m_newer->integer(0) >= m_limit)
            return false;
        m_newer->reset();
    }
    m_insert->reset();
    m_insert->bindBlob(1, uuid);
    m_insert->bind(2, modified);
    // The five fields fill parameters 3 to 7, so the order of the field constants must match the
    // column list in the INSERT.
    for (int f = FieldDomainName; f < FieldCount; ++f)
        m_insert->bind(2 + f, values[size_t(f)]);
    m_insert->bind(8, replaced);
    if (m_withExtras) {
        m_insert->bind(9, Value(extrasToJson(extras)));
        m_insert->bind(10, Value(causeText(cause)));
    }
    m_insert->step();
    m_insert->reset();
    if (m_limit > 0)
        m_touched.insert(uuid);
    return true;
}

std::optional<StoredVersion> storedVersion(Database& db, qint64 id)
{
    if (db.schema() < SchemaWithIdentity)
        return std::nullopt;
    // The inner join also gives no row for an Info record without a RecordMeta row, so that reads
    // as not stored.
    Statement cur(db, "SELECT m.Uuid, m.Modified, i.DomainName, i.EMail, i.AccountName, i.Password, "
                      "i.MoreInformation FROM Info i JOIN RecordMeta m ON m.ID = i.ID WHERE i.ID = ?");
    cur.bind(1, id);
    if (!cur.step())
        return std::nullopt;
    StoredVersion v;
    v.uuid = cur.blob(0);
    v.modified = cur.integer(1);
    for (int f = FieldDomainName; f < FieldCount; ++f)
        v.values[size_t(f)] = cur.text(f + 1);
    cur.reset();
    v.extras = RecordExtras(db).all(v.uuid);
    return v;
}

bool HistoryWriter::keep(const StoredVersion& version, Cause cause)
{
    return add(version.uuid, version.modified, version.values, version.extras, nowMs(), cause);
}

void HistoryWriter::prune()
{
    if (m_limit <= 0 || m_touched.isEmpty())
        return;
    // SQLite takes OFFSET only after a LIMIT, and -1 means no limit: the newest ?2 rows are
    // skipped and the rest deleted. With a limit of 3 and times 10, 20, 25 and 30, only 10 goes.
    // Among equal times the higher HistoryID counts as newer.
    Statement drop(m_db, "DELETE FROM History WHERE Uuid = ?1 AND HistoryID IN (SELECT HistoryID FROM History "
                         "WHERE Uuid = ?1 ORDER BY Modified DESC, HistoryID DESC LIMIT -1 OFFSET ?2)");
    for (const QByteArray& uuid : std::as_const(m_touched)) {
        drop.reset();
        drop.bindBlob(1, uuid);
        drop.bind(2, qint64(m_limit));
        drop.step();
    }
    // Cleared so that a later prune visits only records that gained versions since.
    m_touched.clear();
}

// A vault that could not be brought up to date yet has History without Extras and Cause: its rows
// were all kept by merges.
QByteArray historySelect(Database& db)
{
    // The LEFT JOIN keeps versions of deleted records, whose m.ID is NULL. The literals hold
    // columns 10 and 11 in place, so historyRow reads both schemas alike.
    return QByteArray("SELECT h.HistoryID, h.Uuid, h.Modified, h.DomainName, h.EMail, h.AccountName, "
                      "h.Password, h.MoreInformation, h.Replaced, m.ID, ")
           + (db.schema() >= SchemaWithExtras ? "h.Extras, h.Cause" : "'{}', 'merge'")
           + " FROM History h LEFT JOIN RecordMeta m ON m.Uuid = h.Uuid";
}

HistoryEntry historyRow(Statement& s)
{
    HistoryEntry h;
    h.historyId = s.integer(0);
    h.uuid = s.blob(1);
    h.modified = s.integer(2);
    for (int f = FieldDomainName; f < FieldCount; ++f)
        h.values[size_t(f)] = s.text(2 + f);
    h.replaced = s.integer(8);
    // SQLite reads a NULL as the integer 0, which marks a deleted record.
    h.currentId = s.integer(9);
    h.extras = extrasFromJson(s.text(10).value_or(QString()));
    h.cause = causeFromText(s.text(11).value_or(QString()));
    return h;
}

std::vector<HistoryEntry> history(Database& db, qint64 recordId)
{
    std::vector<HistoryEntry> rows;
    // In a vault without History, asking for everything gives an empty list, but asking for one
    // record is an error.
    if (db.schema() < SchemaWithIdentity) {
        if (recordId > 0)
            throw Error(QStringLiteral("There is no history: the database \"%1\" was made by an older version of "
                                       "Tresk and is read-only.")
                            .arg(QDir::toNativeSeparators(db.fileName())),
                        Error::Kind::ReadOnly);
        return rows;
    }
    QByteArray uuid;
    if (recordId > 0) {
        uuid = uuidOf(db, recordId);
        // Without this check an unknown ID would look like a record that has no earlier versions.
        if (uuid.isEmpty())
            throw Error(QStringLiteral("There is no record with ID %1.").arg(recordId), Error::Kind::BadInput);
    }
    const QByteArray select = historySelect(db);
    // The joined text lives only until this declaration ends, so Statement must not need the
    // pointer afterwards. HistoryID orders rows by when they were added, not by Modified.
    Statement s(db, recordId > 0 ? (select + " WHERE h.Uuid = ? ORDER BY h.HistoryID").constData()
                                 : (select + " ORDER BY h.HistoryID").constData());
    if (recordId > 0)
        s.bindBlob(1, uuid);
    while (s.step())
        rows.push_back(historyRow(s));
    return rows;
}

} // namespace store
