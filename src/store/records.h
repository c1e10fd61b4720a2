// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "database.h"
#include "extras.h"
#include "record.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace store {

// A record as the writer read it: which one, and what it held. A write is a conflict when the
// record no longer holds it.
struct RecordAsRead {
    qint64 id = 0;
    // The record's identity (RecordMeta.Uuid) when known: it names the same record in a file a
    // synchroniser renamed over the vault, where its ID may be another. Wins over `id`.
    QByteArray uuid;
    // Each field's stored UTF-8 as read (values[FieldID] unused); nullopt is Null. Bytes, not
    // text: a value another program wrote that is not valid UTF-8 must still compare equal.
    std::array<std::optional<QByteArray>, FieldCount> values{};
    // The extras being changed, as read (nullopt: the record had none of that name).
    std::map<QString, std::optional<QString>> extras;

    // The record as a reader of whole records holds it.
    static RecordAsRead of(const AccountRecord& record);
    ~RecordAsRead();
};

// What an update writes: fields by index (not ID) and extras by name (nullopt removes one).
struct RecordChange {
    std::map<int, Value> fields;
    std::map<QString, std::optional<QString>> extras;
    // The version replaced goes into History. Off only for a write that is not a new version of
    // the record (the next HOTP counter), which would push real versions out of History.
    bool keepHistory = true;
    // A change elsewhere to any field is a conflict, not only to one being changed (a window
    // whose person saw every field).
    bool checkEveryField = false;
};

// The one path by which records, their extras and History are written, and read in bulk. Each
// write is its own transaction, run through writeFollowing (a file replaced before or under it is
// followed and the write runs again); the version a write replaces goes into History in the same
// transaction. A write that finds the record changed or removed since it was read throws
// core::Error of kind Conflict, which names it so that the caller can offer the choice of a change
// made elsewhere. Everything throws core::Error.
class Records {
public:
    // How a write follows a replaced file, before it (true) and after its commit (false). By
    // default the connection reopens; a record set also reads its snapshot again.
    using Follow = std::function<void(bool beforeWrite)>;
    // Called inside the write's attempt, once its transaction committed, with the record's ID.
    using Committed = std::function<void(qint64 id)>;

    explicit Records(Database& db, Follow follow = {});

    // Every row of Info in table order, each with its extras.
    std::vector<AccountRecord> readAll();

    // Adds a record with its extras; returns its ID.
    qint64 insert(const std::array<Value, FieldCount>& values, const Extras& extras = {},
                  const Committed& committed = {});
    // Optimistic: each field being changed must still hold what `asRead` says, each extra being
    // changed likewise; a record that is gone is a conflict too. A change of nothing only checks
    // that the record is still there.
    void update(const RecordAsRead& asRead, const RecordChange& change, const Committed& committed = {});
    // One field, the same way.
    void setField(const RecordAsRead& asRead, int field, const Value& value, const Committed& committed = {});
    // Removes the record if it still holds every field as read; its last version goes into
    // History, so that it can be restored.
    void remove(const RecordAsRead& asRead, const Committed& committed = {});
    // Appends the records (and their extras) in order in one transaction: all of them or none.
    void appendAll(const std::vector<AccountRecord>& records);
    // The same for records handed over one at a time, so that none has to be held once written:
    // `produce` calls the Append it is given for each (and runs again when a replaced file is
    // followed). Returns how many were appended.
    using Append = std::function<void(const AccountRecord&)>;
    qsizetype appendEach(const std::function<void(const Append&)>& produce);
    // A version of its own in History, replaced now by a local choice (values a person typed and
    // chose not to save), so that what was typed is never lost. Nothing on a vault without History.
    void keepInHistory(const QByteArray& uuid, const std::array<Value, FieldCount>& values, const Extras& extras);

    // Makes History entry `historyId` the current version of its record, extras included (a deleted
    // record comes back, stamped later than its deletion); the version it replaces goes into
    // History as replaced by a restore. Returns the record's ID.
    qint64 restore(qint64 historyId);

    // The conflict a write meets, for a caller that finds one itself.
    [[noreturn]] static void conflict(const Database& db);

private:
    void write(const std::function<void()>& once);
    qint64 resolve(const RecordAsRead& asRead) const; // the record's ID now; 0 when it is gone

    Database& m_db;
    Follow m_follow;
};

} // namespace store
