// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "core/secure.h"
#include "database.h"
#include "extras.h"
#include "record.h"
#include "records.h"
#include "recordsnapshot.h"

#include <QByteArrayView>
#include <QObject>

#include <array>
#include <map>
#include <optional>
#include <vector>

namespace store {

// A static snapshot of Info with a current position and pending values, the way the windows
// expect a client-side record set with optimistic locking to behave.
//
// Position: before the first row (BOF), on a row, or past the last row (EOF); an empty set is
// both. A pending new row (AddNew) is current until Update or CancelUpdate.
class Recordset : public QObject {
    Q_OBJECT
public:
    enum State {
        adStateClosed = 0, // nothing read
        adStateOpen = 1,   // snapshot read
    };
    static constexpr int adAffectCurrent = 1;

    explicit Recordset(Database& db, QObject* parent = nullptr);

    // Reads every row of Info in table order. Throws core::Error.
    void open();
    // Opens with a copy of `source`'s snapshot when the file still holds exactly what it read
    // (nothing else has written since, through any connection), else reads as open() does. The
    // same rows, values and order a read would give; rows the source deleted are left out.
    // Returns whether it copied.
    bool openCopyOf(Recordset& source);
    void close();
    int state() const { return m_open ? adStateOpen : adStateClosed; }

    bool isBOF() const;
    bool isEOF() const;
    // Moves throw core::Error when the set is closed, when there is nowhere to move (MoveNext at
    // EOF, MovePrevious at BOF), or when pending values cannot be written first.
    void moveFirst();
    void moveLast();
    void moveNext();
    void movePrevious();
    // Makes snapshot row `row` current (a grid pick); a deleted row cannot be picked.
    void moveTo(int row);

    // Snapshot index of the current row, or -1 when there is none (BOF, EOF, pending new row).
    int currentRow() const;
    bool hasCurrent() const; // a row or the pending new row is current and not deleted

    // The snapshot, for views: deleted rows stay in it, flagged. It keeps each value as the bytes
    // SQLite gave and makes a QString only when one is read.
    int rowCount() const { return m_rows.size(); }
    AccountRecord row(int i) const;
    bool isDeleted(int i) const { return m_rows[size_t(i)].deleted; }
    int liveCount() const { return m_live; }
    // One stored value of snapshot row `row` (ID as its decimal text), without pending values.
    Value rowValue(int row, int field) const;
    qint64 rowId(int row) const { return m_rows[size_t(row)].id; }
    // The stored UTF-8 bytes of text field `field` (not ID) of snapshot row `row`, or nullopt for
    // Null. Valid until the snapshot next changes (open, close, Update, AddNew).
    std::optional<QByteArrayView> rowBytes(int row, int field) const;

    // Fields of the current record.
    int fieldCount() const { return FieldCount; }
    QString fieldName(int index) const;        // throws for an index out of range
    int fieldIndex(const QString& name) const; // throws for an unknown name
    Value value(int field) const;              // throws without a current record
    Value value(const QString& name) const { return value(fieldIndex(name)); }

    // Pending values; ID cannot be written.
    void setValue(int field, const Value& value);
    bool isEditing() const { return m_adding || hasPendingValues(); }
    bool isAdding() const { return m_adding; }
    // Pending field values or pending extras.
    bool hasPendingValues() const { return !m_pending.empty() || !m_pendingExtras.empty(); }
    // By default update() meets a conflict only where another program changed a field being
    // saved; on, a change elsewhere to any field is one (a window whose person saw the old value).
    void setConflictOnAnyField(bool on) { m_conflictOnAnyField = on; }

    // The current record's extra `name` (extras.h, e.g. ExtraOtp): the pending value when there is
    // one, else the stored one; nullopt when it has none. Throws without a current record.
    std::optional<QString> extra(const QString& name) const;
    // The same as the file holds it now, whatever is pending.
    std::optional<QString> storedExtra(const QString& name) const;
    // A pending extra beside the pending fields, written by Update in the same transaction and
    // dropped by CancelUpdate; nullopt removes it. Saving it is a conflict when another program
    // changed that extra after this set first read it.
    void setExtra(const QString& name, const std::optional<QString>& value);
    // The pending extras by name (nullopt: to be removed), for keeping them across a lock.
    using PendingExtras = std::map<QString, std::optional<QString>>;
    const PendingExtras& pendingExtras() const { return m_pendingExtras; }

    void addNew();
    // INSERT for a new row (its ID comes back from the database), an optimistic UPDATE otherwise.
    // On failure every pending value stays as it was.
    // The version an Update or a Delete replaces goes into History in the same transaction.
    void update();
    void cancelUpdate();
    // Removes the current row; a row changed or removed by another connection is a conflict.
    void deleteRecord(int affect = adAffectCurrent);

    // Reads Info again, keeping the current record (by identity), a pending new row and pending
    // values. A record with pending values keeps the values it was read with, so that saving it
    // still checks against what the edit started from. Throws core::Error.
    void refresh();
    // While held (a window's edit mode), the current record keeps the values it was read with
    // through refreshes, pending values or not: what is saved is checked against what the boxes
    // show, never against a version no one saw.
    void setHeld(bool held) { m_held = held; }
    bool isHeld() const { return m_held; }

    // After a conflict: whether the current record is no longer in the file (deleted elsewhere).
    bool currentIsGone() const { return m_currentGone; }
    // Drops the pending values as cancelUpdate does, first keeping them in History as a version
    // of their own (replaced by a local choice), so that what was typed is never lost.
    void discardIntoHistory();
    // When the database file was replaced under the connection (a file synchroniser renamed a new
    // version over it): reopens the new file and refreshes. Update and Delete call it first.
    // Returns whether it reopened. Throws core::Error.
    bool followReplacedFile();
    // Whether another connection committed to the file since the snapshot was read (PRAGMA
    // data_version); this set's own writes do not count. Throws core::Error.
    bool writtenElsewhere();

signals:
    void currentChanged();     // another record is current, or the current one changed
    void rowInserted(int row); // a new row was written and appended to the snapshot
    void rowChanged(int row);  // a row's stored values changed (Update) or it was deleted
    void aboutToReset();       // about to be opened or closed: views drop what they hold
    void reset();              // opened or closed: everything changed
    // Read again (refresh, a merge, a followed file) with the same record current: its stored
    // values may differ, but what a person is typing into it must stay as it is.
    void currentReread();

private:
    using Row = RecordSnapshot::Row;
    void storePending(Row& row, bool fresh); // the row's values with the pending ones in place
    void bindStored(Statement& stmt, int index, const Row& row, int field) const;

    void requireOpen() const;
    void requireCurrentRow(const char* what) const;
    void settlePending(); // before a move: write pending values, drop an untouched new row
    int nextLive(int from) const;
    int previousLive(int from) const;
    void setPosition(int pos);
    struct Kept;
    Kept keep(bool currentAsRead) const;
    void reread(const Kept& kept);
    bool followReplaced(bool currentAsRead);
    // Reads the file into a new snapshot without touching this one.
    void readSnapshot(RecordSnapshot& snapshot, qint64& version);
    // After a conflict: the current row's snapshot becomes what the file holds now.
    void rereadCurrentRow();
    // Every write goes through the records API, following a replaced file as this set does.
    Records records();
    RecordAsRead currentAsRead() const; // the current row as read, its pending extras as first read
    void updateFollowing();
    bool m_held = false;
    bool m_currentGone = false;
    bool m_conflictOnAnyField = false;
    QByteArray m_pendingUuid; // identity of the record the pending values belong to
    void rememberIdentity();

    Database& m_db;
    RecordSnapshot m_rows;
    int m_live = 0;
    int m_pos = -1; // -1 BOF, rows.size() EOF
    bool m_open = false;
    bool m_adding = false;
    int m_posBeforeAdd = -1;
    std::map<int, Value> m_pending; // field → pending value
    PendingExtras m_pendingExtras;  // name → pending value (nullopt: remove)
    PendingExtras m_extrasAsRead;   // name → the stored value when it was first set
    // What the file was when the snapshot was read, kept up to date by this set's own writes.
    qint64 m_dataVersion = -1;
    qint64 m_totalChanges = -1;
    void finishOpen(RecordSnapshot rows);
    void clearPending(); // wipes the typed values no one else holds
};

} // namespace store
