#pragma once

#include "database.h"
#include "record.h"

#include <QObject>

#include <map>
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

    // Reads every row of Info in table order. Throws store::Error.
    void open();
    void close();
    int state() const { return m_open ? adStateOpen : adStateClosed; }

    bool isBOF() const;
    bool isEOF() const;
    // Moves throw store::Error when the set is closed, when there is nowhere to move (MoveNext at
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

    // The snapshot, for views: deleted rows stay in it, flagged.
    int rowCount() const { return int(m_rows.size()); }
    const AccountRecord& row(int i) const { return m_rows[size_t(i)].record; }
    bool isDeleted(int i) const { return m_rows[size_t(i)].deleted; }
    int liveCount() const { return m_live; }

    // Fields of the current record.
    int fieldCount() const { return FieldCount; }
    QString fieldName(int index) const; // throws for an index out of range
    int fieldIndex(const QString& name) const; // throws for an unknown name
    Value value(int field) const;              // throws without a current record
    Value value(const QString& name) const { return value(fieldIndex(name)); }

    // Pending values; ID cannot be written.
    void setValue(int field, const Value& value);
    bool isEditing() const { return m_adding || !m_pending.empty(); }
    bool isAdding() const { return m_adding; }
    bool hasPendingValues() const { return !m_pending.empty(); }

    void addNew();
    // INSERT for a new row (its ID comes back from the database), an optimistic UPDATE otherwise.
    // On failure every pending value stays as it was.
    void update();
    void cancelUpdate();
    // Removes the current row; a row changed or removed by another connection is a conflict.
    void deleteRecord(int affect = adAffectCurrent);

    // Reads Info again, keeping the current record (by identity), a pending new row and pending
    // values. A record with pending values keeps the values it was read with, so that saving it
    // still checks against what the edit started from. Throws store::Error.
    void refresh();
    // When the database file was replaced under the connection (a file synchroniser renamed a new
    // version over it): reopens the new file and refreshes. Update and Delete call it first.
    // Returns whether it reopened. Throws store::Error.
    bool followReplacedFile();

signals:
    void currentChanged();        // another record is current, or the current one changed
    void rowInserted(int row);    // a new row was written and appended to the snapshot
    void rowChanged(int row);     // a row's stored values changed (Update) or it was deleted
    void aboutToReset();          // about to be opened or closed: views drop what they hold
    void reset();                 // opened or closed: everything changed

private:
    struct Row {
        AccountRecord record;
        bool deleted = false;
    };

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

    Database& m_db;
    std::vector<Row> m_rows;
    int m_live = 0;
    int m_pos = -1;                // -1 BOF, rows.size() EOF
    bool m_open = false;
    bool m_adding = false;
    int m_posBeforeAdd = -1;
    std::map<int, Value> m_pending; // field → pending value
};

} // namespace store
