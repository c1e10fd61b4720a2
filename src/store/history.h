// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "extras.h"
#include "record.h"

#include <QByteArray>
#include <QSet>
#include <QString>

#include <array>
#include <memory>
#include <optional>
#include <vector>

namespace store {

class Database;
class Statement;

// What replaced a version kept in History.
enum class Cause {
    Merge,   // a newer version from another copy of the vault
    Local,   // an Update or a Delete on this device (the window, tresk-cli)
    Restore, // tresk-cli restore brought back an older version
};

// 'merge', 'local', 'restore': the words History's Cause column holds.
QString causeText(Cause cause);
// An unknown word (a newer program's) reads as a merge, what every older row was.
Cause causeFromText(const QString& text);

// A record's version as Info, RecordMeta and RecordExtra hold it now.
struct StoredVersion {
    QByteArray uuid;
    qint64 modified = 0;
    std::array<Value, FieldCount> values{}; // values[FieldID] unused
    Extras extras;
    bool sameContent(const StoredVersion& o) const { return values == o.values && extras == o.extras; }
};
// Info row `id` as stored, or nothing when it is not there or has no identity (an older vault).
std::optional<StoredVersion> storedVersion(Database& db, qint64 id);

// Writes History. Every version a write replaces goes in before the write, in the same
// transaction, and each record keeps at most the connection's historyMaxVersions (0 keeps all),
// the versions saved longest ago dropped first. On a vault from before History had its Extras
// and Cause (schema.h) the rows go in without them. Throws core::Error.
class HistoryWriter {
public:
    explicit HistoryWriter(Database& db);
    ~HistoryWriter();
    HistoryWriter(const HistoryWriter&) = delete;
    HistoryWriter& operator=(const HistoryWriter&) = delete;

    // Adds one version, unless the record already keeps as many as the limit allows that were
    // saved no earlier (it would be the first to go). Returns whether it was added.
    bool add(const QByteArray& uuid, qint64 modified, const std::array<Value, FieldCount>& values, const Extras& extras,
             qint64 replaced, Cause cause);
    // Keeps a version read with storedVersion, replaced now by `cause`.
    bool keep(const StoredVersion& version, Cause cause);
    // Drops, for every record that gained a version here, the oldest beyond the limit.
    void prune();

    int limit() const { return m_limit; }

private:
    Database& m_db;
    int m_limit;
    bool m_withExtras;
    std::unique_ptr<Statement> m_insert, m_newer;
    QSet<QByteArray> m_touched;
};

// One version kept in History.
struct HistoryEntry {
    qint64 historyId = 0;
    QByteArray uuid;
    qint64 modified = 0;                    // when this version was saved, ms since 1970
    qint64 replaced = 0;                    // when it was replaced
    std::array<Value, FieldCount> values{}; // values[FieldID] unused
    Extras extras;                          // the version's extras (store/extras.h)
    Cause cause = Cause::Merge;             // what replaced it
    qint64 currentId = 0;                   // the Info ID of the record now, 0 when it is deleted
};

// History, oldest first; with recordId > 0 only that record's versions. An unknown recordId is
// an error.
std::vector<HistoryEntry> history(Database& db, qint64 recordId = 0);

// The SELECT of History rows that historyRow reads (add a WHERE and an ORDER BY), and one row of it.
QByteArray historySelect(Database& db);
HistoryEntry historyRow(Statement& s);

} // namespace store
