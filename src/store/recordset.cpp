// SPDX-License-Identifier: GPL-3.0-or-later
#include "recordset.h"

#include "history.h"
#include "records.h"
#include "schema.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QScopeGuard>

#include <algorithm>
#include <limits>

namespace store {

using core::Error;

Recordset::Recordset(Database& db, QObject* parent) : QObject(parent), m_db(db) {}

namespace {

} // namespace

void Recordset::storePending(Row& row, bool fresh)
{
    // Copied out first: the stored bytes live in the vector about to grow.
    std::array<std::optional<QByteArray>, FieldCount> texts;
    for (int f = FieldDomainName; f < FieldCount; ++f) {
        const auto it = m_pending.find(f);
        if (it != m_pending.end()) {
            if (it->second)
                texts[size_t(f)] = it->second->toUtf8();
        } else if (!fresh && !row.isNull(f)) {
            texts[size_t(f)] = m_rows.bytes(row, f)->toByteArray();
        }
    }
    Row stored = row;
    const auto wipeTexts = qScopeGuard([&] {
        for (auto& text : texts)
            if (text)
                core::wipe(*text);
    });
    m_rows.store(
        stored,
        [&](int f) -> std::optional<QByteArrayView> {
            const auto& text = texts[size_t(f)];
            return text ? std::optional<QByteArrayView>(*text) : std::nullopt;
        },
        m_db);
    row = stored;
}

void Recordset::clearPending()
{
    for (auto& entry : m_pending)
        if (entry.second)
            core::wipe(*entry.second);
    m_pending.clear();
    // An extra (a one-time-password setting) is as secret as a password.
    for (PendingExtras* extras : {&m_pendingExtras, &m_extrasAsRead}) {
        for (auto& entry : *extras)
            if (entry.second)
                core::wipe(*entry.second);
        extras->clear();
    }
    m_pendingUuid.clear();
    m_currentGone = false;
}

void Recordset::readSnapshot(RecordSnapshot& snapshot, qint64& version)
{
    // Before the read: a commit between the two shows as a change, never the other way round.
    version = m_db.dataVersion();
    snapshot.read(m_db);
}

void Recordset::open()
{
    RecordSnapshot rows;
    qint64 version = -1;
    readSnapshot(rows, version);
    m_dataVersion = version;
    finishOpen(std::move(rows));
}

bool Recordset::openCopyOf(Recordset& source)
{
    const qint64 version = m_db.dataVersion();
    if (!source.m_open || source.m_db.fileName() != m_db.fileName() || source.m_db.isReplaced()
        || source.m_db.dataVersion() != source.m_dataVersion || source.m_db.totalChanges() != source.m_totalChanges) {
        open();
        return false;
    }
    RecordSnapshot rows = source.m_rows.liveCopy();
    m_dataVersion = version;
    finishOpen(std::move(rows));
    return true;
}

void Recordset::finishOpen(RecordSnapshot rows)
{
    m_totalChanges = m_db.totalChanges();
    emit aboutToReset();
    m_rows = std::move(rows);
    m_live = m_rows.size();
    m_pos = m_rows.empty() ? -1 : 0;
    m_open = true;
    m_adding = false;
    clearPending();
    emit reset();
    emit currentChanged();
}

void Recordset::close()
{
    if (!m_open)
        return;
    emit aboutToReset();
    m_open = false;
    m_rows.clear();
    m_live = 0;
    m_pos = -1;
    m_adding = false;
    clearPending();
    emit reset();
    emit currentChanged();
}

void Recordset::rememberIdentity()
{
    // Kept for when the record is deleted elsewhere before it is saved; a value being typed is
    // never refused for it (another program may hold the file locked just now).
    if (!m_adding && m_pendingUuid.isEmpty() && currentRow() >= 0 && m_db.schema() >= SchemaWithIdentity) {
        try {
            m_pendingUuid = uuidOf(m_db, m_rows[m_pos].id);
        } catch (const Error&) {
        }
    }
}

void Recordset::requireOpen() const
{
    if (!m_open)
        throw Error(QStringLiteral("The record set is closed."), Error::Kind::NoRecord);
}

void Recordset::requireCurrentRow(const char* what) const
{
    requireOpen();
    if (m_pos < 0 || m_pos >= rowCount())
        throw Error(QStringLiteral("Could not %1: there is no current record.").arg(QLatin1String(what)),
                    Error::Kind::NoRecord);
    if (m_rows[m_pos].deleted)
        throw Error(QStringLiteral("Could not %1: the current record has been deleted.").arg(QLatin1String(what)),
                    Error::Kind::NoRecord);
}

bool Recordset::isBOF() const
{
    if (!m_open)
        return true;
    if (m_adding)
        return false;
    return m_pos < 0 || (m_live == 0 && m_pos >= rowCount());
}

bool Recordset::isEOF() const
{
    if (!m_open)
        return true;
    if (m_adding)
        return false;
    return m_pos >= rowCount() || (m_live == 0 && m_pos < 0);
}

int Recordset::nextLive(int from) const
{
    for (int i = from + 1; i < rowCount(); ++i)
        if (!m_rows[i].deleted)
            return i;
    return rowCount();
}

int Recordset::previousLive(int from) const
{
    for (int i = std::min(from, rowCount()) - 1; i >= 0; --i)
        if (!m_rows[i].deleted)
            return i;
    return -1;
}

void Recordset::setPosition(int pos)
{
    if (pos != m_pos)
        m_currentGone = false;
    m_pos = pos;
    emit currentChanged();
}

void Recordset::settlePending()
{
    if (m_adding && !hasPendingValues())
        cancelUpdate(); // nothing was typed into it: there is nothing to keep
    else if (m_currentGone && !m_adding && isEditing())
        Records::conflict(m_db); // a move never brings back behind the person's back a record deleted elsewhere
    else if (isEditing())
        update();
}

void Recordset::moveFirst()
{
    requireOpen();
    settlePending();
    setPosition(nextLive(-1));
}

void Recordset::moveLast()
{
    requireOpen();
    settlePending();
    setPosition(previousLive(rowCount()));
}

void Recordset::moveNext()
{
    requireOpen();
    if (isEOF())
        throw Error(QStringLiteral("There is no next record: the position is already past the last record."),
                    Error::Kind::NoRecord);
    settlePending();
    setPosition(nextLive(m_pos));
}

void Recordset::movePrevious()
{
    requireOpen();
    if (isBOF())
        throw Error(QStringLiteral("There is no previous record: the position is already before the first record."),
                    Error::Kind::NoRecord);
    settlePending();
    setPosition(previousLive(m_pos));
}

void Recordset::moveTo(int row)
{
    requireOpen();
    if (row < 0 || row >= rowCount() || m_rows[row].deleted)
        throw Error(QStringLiteral("There is no such record."), Error::Kind::NoRecord);
    settlePending();
    setPosition(row);
}

int Recordset::currentRow() const
{
    if (!m_open || m_adding || m_pos < 0 || m_pos >= rowCount() || m_rows[m_pos].deleted)
        return -1;
    return m_pos;
}

bool Recordset::hasCurrent() const
{
    return m_adding || currentRow() >= 0;
}

QString Recordset::fieldName(int index) const
{
    if (index < 0 || index >= FieldCount)
        throw Error(QStringLiteral("There is no field number %1.").arg(index), Error::Kind::BadInput);
    return fieldNames()[index];
}

int Recordset::fieldIndex(const QString& name) const
{
    // Field names are matched without regard to letter case, as the table's own names are.
    for (int i = 0; i < FieldCount; ++i)
        if (fieldNames()[i].compare(name, Qt::CaseInsensitive) == 0)
            return i;
    throw Error(QStringLiteral("There is no field named \"%1\".").arg(name), Error::Kind::BadInput);
}

AccountRecord Recordset::row(int i) const
{
    AccountRecord r;
    r.id = m_rows[i].id;
    for (int f = FieldDomainName; f < FieldCount; ++f)
        r.values[size_t(f)] = rowValue(i, f);
    return r;
}

std::optional<QByteArrayView> Recordset::rowBytes(int row, int field) const
{
    return m_rows.bytes(m_rows[row], field);
}

Value Recordset::rowValue(int row, int field) const
{
    if (field == FieldID)
        return QString::number(m_rows[row].id);
    const std::optional<QByteArrayView> bytes = rowBytes(row, field);
    if (!bytes)
        return std::nullopt;
    return QString::fromUtf8(*bytes);
}

void Recordset::bindStored(Statement& stmt, int index, const Row& row, int field) const
{
    // The bytes as read, not a decoded copy: a text another program wrote that is not valid
    // UTF-8 would not survive the round trip, and the row would look changed by someone else.
    if (const std::optional<QByteArrayView> bytes = m_rows.bytes(row, field))
        stmt.bindText(index, *bytes);
    else
        stmt.bind(index, Value());
}

Value Recordset::value(int field) const
{
    fieldName(field); // range check
    requireOpen();
    if (m_adding) {
        const auto it = m_pending.find(field);
        return it == m_pending.end() ? std::nullopt : it->second;
    }
    requireCurrentRow("read the field");
    const auto it = m_pending.find(field);
    if (it != m_pending.end())
        return it->second;
    return rowValue(m_pos, field);
}

void Recordset::setValue(int field, const Value& value)
{
    fieldName(field);
    if (field == FieldID)
        throw Error(QStringLiteral("The record number is given by the database and cannot be changed."),
                    Error::Kind::BadInput);
    requireOpen();
    if (!m_adding)
        requireCurrentRow("change the field");
    rememberIdentity();
    m_pending[field] = value;
}

std::optional<QString> Recordset::extra(const QString& name) const
{
    requireOpen();
    if (const auto it = m_pendingExtras.find(name); it != m_pendingExtras.end())
        return it->second;
    if (m_adding)
        return std::nullopt;
    requireCurrentRow("read the record's extra values");
    return RecordExtras(m_db).get(uuidOf(m_db, m_rows[m_pos].id), name);
}

std::optional<QString> Recordset::storedExtra(const QString& name) const
{
    requireOpen();
    if (m_adding || currentRow() < 0)
        return std::nullopt;
    return RecordExtras(m_db).get(uuidOf(m_db, m_rows[size_t(m_pos)].id), name);
}

void Recordset::setExtra(const QString& name, const std::optional<QString>& value)
{
    if (name.isEmpty())
        throw Error(QStringLiteral("An extra value needs a name."), Error::Kind::BadInput);
    requireOpen();
    if (!m_adding) {
        requireCurrentRow("change the record");
        if (!m_extrasAsRead.count(name))
            m_extrasAsRead[name] = RecordExtras(m_db).get(uuidOf(m_db, m_rows[m_pos].id), name);
        rememberIdentity();
    }
    m_pendingExtras[name] = value;
}

void Recordset::addNew()
{
    requireOpen();
    settlePending();
    m_posBeforeAdd = m_pos;
    clearPending();
    m_adding = true;
    emit currentChanged();
}

Records Recordset::records()
{
    // A write that follows a replaced file reads the snapshot again, the current record as it
    // was shown before the write and as it is after.
    return Records(m_db, [this](bool beforeWrite) { followReplaced(beforeWrite); });
}

RecordAsRead Recordset::currentAsRead() const
{
    const Row& row = m_rows[m_pos];
    RecordAsRead r;
    r.id = row.id;
    r.uuid = m_pendingUuid;
    if (r.uuid.isEmpty() && m_db.schema() >= SchemaWithIdentity)
        r.uuid = uuidOf(m_db, row.id);
    for (int f = FieldDomainName; f < FieldCount; ++f)
        if (const std::optional<QByteArrayView> bytes = rowBytes(m_pos, f))
            r.values[size_t(f)] = bytes->toByteArray();
    r.extras = m_extrasAsRead;
    return r;
}

void Recordset::update()
{
    requireOpen();
    try {
        updateFollowing();
    } catch (const Error& e) {
        // Saving again, or cancelling, works on what the file holds now.
        if (e.kind() == Error::Kind::Conflict && !m_adding && currentRow() >= 0)
            rereadCurrentRow();
        throw;
    }
}

void Recordset::updateFollowing()
{
    const bool gone = !m_adding && m_currentGone && currentRow() >= 0;
    if (m_adding || gone) {
        // A new row; or one deleted elsewhere and saved here all the same, which comes back as a
        // new record with every value it shows.
        std::array<Value, FieldCount> values{};
        for (int f = FieldDomainName; f < FieldCount; ++f) {
            const auto it = m_pending.find(f);
            values[size_t(f)] = it != m_pending.end() ? it->second : gone ? rowValue(m_pos, f) : Value();
        }
        Extras extras;
        for (const auto& [name, value] : m_pendingExtras)
            if (value)
                extras[name] = *value;
        records().insert(values, extras, [this](qint64 id) {
            const bool added = m_adding;
            if (added) {
                Row r;
                r.id = id;
                storePending(r, /*fresh=*/true);
                m_rows.append(r);
                ++m_live;
                m_adding = false;
                m_pos = rowCount() - 1;
            } else {
                Row& row = m_rows[m_pos];
                row.id = id;
                storePending(row, /*fresh=*/false);
            }
            m_totalChanges = m_db.totalChanges();
            clearPending();
            if (added)
                emit rowInserted(m_pos);
            else
                emit rowChanged(m_pos);
            emit currentChanged();
        });
        return;
    }
    if (!hasPendingValues()) {
        followReplaced(true);
        followReplaced(false);
        return;
    }
    requireCurrentRow("save the record");
    RecordChange change;
    change.fields = m_pending;
    change.extras = m_pendingExtras;
    change.checkEveryField = m_conflictOnAnyField;
    records().update(currentAsRead(), change, [this](qint64) {
        storePending(m_rows[m_pos], /*fresh=*/false);
        m_totalChanges = m_db.totalChanges();
        clearPending();
        emit rowChanged(m_pos);
        emit currentChanged();
    });
}

void Recordset::rereadCurrentRow()
{
    Row& row = m_rows[m_pos];
    // By identity: the same record may have another ID in a file a synchroniser brought.
    qint64 id = row.id;
    if (!m_pendingUuid.isEmpty())
        id = idOf(m_db, m_pendingUuid);
    Statement select(m_db,
                     "SELECT ID, DomainName, EMail, AccountName, Password, MoreInformation FROM Info WHERE ID = ?");
    select.bind(1, id);
    if (id <= 0 || !select.step()) {
        m_currentGone = true; // saving it again brings it back; cancelling lets it go
        emit rowChanged(m_pos);
        return;
    }
    Row fresh = row;
    fresh.id = select.integer(0);
    m_rows.store(
        fresh, [&](int f) { return select.textBytes(f); }, m_db);
    row = fresh;
    m_currentGone = false;
    if (!m_extrasAsRead.empty()) {
        const QByteArray uuid = m_pendingUuid.isEmpty() ? uuidOf(m_db, row.id) : m_pendingUuid;
        RecordExtras extras(m_db);
        for (auto& [name, asRead] : m_extrasAsRead)
            asRead = extras.get(uuid, name);
    }
    emit rowChanged(m_pos);
}

void Recordset::cancelUpdate()
{
    requireOpen();
    const bool gone = m_currentGone && !m_adding && currentRow() >= 0;
    clearPending();
    if (m_adding) {
        m_adding = false;
        m_pos = m_posBeforeAdd;
    } else if (gone) {
        // Deleted elsewhere: nothing of it is stored any more, so it leaves the snapshot.
        m_rows[m_pos].deleted = true;
        --m_live;
        emit rowChanged(m_pos);
        m_pos = nextLive(m_pos);
        if (m_pos >= rowCount())
            m_pos = previousLive(m_pos) >= 0 ? previousLive(m_pos) : m_pos;
    }
    emit currentChanged();
}

void Recordset::discardIntoHistory()
{
    requireOpen();
    if (!m_adding && currentRow() >= 0 && hasPendingValues() && m_db.schema() >= SchemaWithIdentity) {
        QByteArray uuid = m_pendingUuid;
        if (uuid.isEmpty())
            uuid = uuidOf(m_db, m_rows[m_pos].id);
        if (uuid.isEmpty())
            throw Error(QStringLiteral("Could not keep the typed values in History: the record is no longer in the "
                                       "database \"%1\". Save them with \"Keep Mine\", or copy them elsewhere first.")
                            .arg(QDir::toNativeSeparators(m_db.fileName())),
                        Error::Kind::NoRecord);
        std::array<Value, FieldCount> values{};
        for (int f = FieldDomainName; f < FieldCount; ++f) {
            const auto it = m_pending.find(f);
            values[size_t(f)] = it != m_pending.end() ? it->second : rowValue(m_pos, f);
        }
        Extras extras = m_db.schema() >= SchemaWithExtras ? RecordExtras(m_db).all(uuid) : Extras();
        for (const auto& [name, value] : m_pendingExtras) {
            if (value)
                extras[name] = *value;
            else
                extras.erase(name);
        }
        records().keepInHistory(uuid, values, extras);
        m_totalChanges = m_db.totalChanges();
    }
    cancelUpdate();
}

void Recordset::deleteRecord(int affect)
{
    if (affect != adAffectCurrent)
        throw Error(QStringLiteral("Only the current record can be deleted."), Error::Kind::BadInput);
    if (m_adding)
        throw Error(QStringLiteral("Could not delete the record: it has not been saved yet."), Error::Kind::NoRecord);
    requireCurrentRow("delete the record");
    try {
        records().remove(currentAsRead(), [this](qint64) {
            m_totalChanges = m_db.totalChanges();
            clearPending();
            m_rows[m_pos].deleted = true;
            --m_live;
            emit rowChanged(m_pos);
            emit currentChanged();
        });
    } catch (const Error& e) {
        if (e.kind() == Error::Kind::Conflict)
            rereadCurrentRow(); // deleting again deletes what is stored now
        throw;
    }
}

struct Recordset::Kept {
    QByteArray current;   // identity of the current row
    QByteArray beforeAdd; // identity of the row current before AddNew
    int pos = -1;
    int posBeforeAdd = -1;
    bool eof = false;
    bool adding = false;
    bool gone = false;
    std::map<int, Value> pending;
    PendingExtras pendingExtras;
    PendingExtras extrasAsRead;
    QByteArray pendingUuid;
    std::optional<AccountRecord> asRead; // the current row as read, while values are pending
};

Recordset::Kept Recordset::keep(bool currentAsRead) const
{
    Kept k;
    const auto identity = [this](int row) {
        return row >= 0 && row < rowCount() ? uuidOf(m_db, m_rows[row].id) : QByteArray();
    };
    k.pos = m_pos;
    k.eof = m_pos >= rowCount();
    k.posBeforeAdd = m_posBeforeAdd;
    k.adding = m_adding;
    k.gone = m_currentGone;
    k.pending = m_pending;
    k.pendingExtras = m_pendingExtras;
    k.extrasAsRead = m_extrasAsRead;
    k.pendingUuid = m_pendingUuid;
    k.current = m_adding ? QByteArray() : !m_pendingUuid.isEmpty() ? m_pendingUuid : identity(m_pos);
    k.beforeAdd = m_adding ? identity(m_posBeforeAdd) : QByteArray();
    if (!m_adding && (currentAsRead || m_held || hasPendingValues() || m_currentGone) && currentRow() >= 0)
        k.asRead = row(m_pos);
    return k;
}

void Recordset::reread(const Kept& k)
{
    // Read completely before anything is shown: views and bound boxes see the old snapshot or
    // the new one with the pending values in place, never a moment without them.
    RecordSnapshot rows;
    qint64 version = -1;
    readSnapshot(rows, version);
    emit aboutToReset();
    m_rows = std::move(rows);
    m_live = m_rows.size();
    m_dataVersion = version;
    m_totalChanges = m_db.totalChanges();
    m_adding = false;
    clearPending();
    const auto find = [this](const QByteArray& uuid) {
        const qint64 id = uuid.isEmpty() ? 0 : idOf(m_db, uuid);
        for (int i = 0; id > 0 && i < rowCount(); ++i)
            if (m_rows[i].id == id)
                return i;
        return -1;
    };
    // Where a record that is gone was, the next live row takes its place; the last one gone,
    // the one before it (a record, rather than the empty place past the end).
    const auto near = [this](int pos, bool eof) {
        if (eof)
            return rowCount();
        if (pos < 0)
            return -1;
        const int next = nextLive(std::min(pos, rowCount()) - 1);
        const int before = previousLive(std::min(pos, rowCount()));
        return next < rowCount() || before < 0 ? next : before;
    };
    bool sameCurrent = true;
    if (k.adding) {
        const int before = find(k.beforeAdd);
        m_posBeforeAdd = before >= 0 ? before : near(k.posBeforeAdd, false);
        m_adding = true;
    } else {
        int pos = find(k.current);
        // The values as read go into the snapshot as a row's stored values.
        const auto storeAsRead = [this, &k](Row& r) {
            std::array<std::optional<QByteArray>, FieldCount> texts;
            for (int f = FieldDomainName; f < FieldCount; ++f)
                if (const Value& v = k.asRead->values[size_t(f)])
                    texts[size_t(f)] = v->toUtf8();
            m_rows.store(
                r,
                [&](int f) -> std::optional<QByteArrayView> {
                    const auto& text = texts[size_t(f)];
                    return text ? std::optional<QByteArrayView>(*text) : std::nullopt;
                },
                m_db);
            for (auto& text : texts)
                if (text)
                    core::wipe(*text);
        };
        if (pos >= 0 && k.asRead) {
            storeAsRead(m_rows[pos]);
            m_currentGone = k.gone;
        } else if (pos < 0 && k.asRead) {
            // Deleted on the other side while being edited here: it stays current as it was read,
            // so the typed values stay on screen and saving it is the usual conflict. Under an ID
            // that another record took meanwhile it gets one that no record has.
            Row gone;
            gone.id = k.asRead->id;
            for (const Row& r : m_rows.rows())
                if (r.id == gone.id)
                    gone.id = -1;
            storeAsRead(gone);
            pos = std::clamp(k.pos, 0, rowCount());
            m_rows.insert(pos, gone);
            ++m_live;
            m_currentGone = k.gone;
        } else if (pos < 0) {
            pos = near(k.pos, k.eof);
            sameCurrent = k.current.isEmpty() && pos == k.pos;
        }
        m_pos = pos;
    }
    m_pending = k.pending;
    m_pendingExtras = k.pendingExtras;
    m_extrasAsRead = k.extrasAsRead;
    m_pendingUuid = k.pendingUuid;
    emit reset();
    if (sameCurrent)
        emit currentReread();
    else
        emit currentChanged();
}

void Recordset::refresh()
{
    requireOpen();
    reread(keep(false));
}

bool Recordset::followReplacedFile()
{
    return followReplaced(false);
}

bool Recordset::writtenElsewhere()
{
    return m_open && m_db.dataVersion() != m_dataVersion;
}

bool Recordset::followReplaced(bool currentAsRead)
{
    if (!m_open)
        return false;
    m_db.keepWriteVisible();
    if (!m_db.isReplaced())
        return false;
    const Kept k = keep(currentAsRead); // identities as the old file knows them
    if (!m_db.reopenIfReplaced())
        return false;
    reread(k);
    return true;
}

} // namespace store
