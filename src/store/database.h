// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "core/error.h"
#include "record.h"
#include "settings.h"

#include <QByteArrayView>
#include <QString>

#include <functional>
#include <memory>
#include <sys/stat.h>

struct sqlite3;
struct sqlite3_stmt;

namespace store {

class Database;

// A prepared statement; finalised on destruction.
class Statement {
public:
    Statement(Database& db, const char* sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    void bind(int index, const Value& value); // 1-based
    void bind(int index, qint64 value);
    void bindBlob(int index, const QByteArray& bytes);
    // Text as UTF-8 bytes, bound as they are (a text another program wrote that is not valid
    // UTF-8 survives the round trip).
    void bindText(int index, QByteArrayView utf8);
    bool step(); // true while a row is available; throws on failure
    // Steps a statement that returns no rows; a failure says "Could not <action> the database".
    void run(const QString& action);
    void reset();
    Value text(int column) const;
    qint64 integer(int column) const;
    QByteArray blob(int column) const;
    // The column's UTF-8 as the statement holds it, valid until the next step; nothing for NULL.
    std::optional<QByteArrayView> textBytes(int column) const;
    // The column's bytes as the statement holds it, valid until the next step.
    QByteArrayView blobBytes(int column) const;
    int parameterCount() const;
    int columnCount() const;
    QString columnName(int column) const;

private:
    Database& m_db;
    sqlite3_stmt* m_stmt = nullptr;
};

// One connection to the encrypted database file.
class Database {
public:
    // Opens an existing vault database and checks the key and the Info table. Never creates a file.
    // A file under one of settings.previousKeys (a new key came with a settings file from another
    // device) is given the current key first.
    static std::unique_ptr<Database> open(const ConnectionSettings& settings);
    // Creates a new database file with an empty Info table; refuses an existing file.
    static void create(const ConnectionSettings& settings);

    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    const QString& fileName() const { return m_file; }
    // What this connection was opened with; another copy of the vault opens with the same key.
    const ConnectionSettings& connection() const { return m_settings; }
    // PRAGMA user_version as found (or made) at opening; see schema.h.
    int schema() const { return m_schema; }

    void exec(const char* sql);
    // The same; a failure says "Could not <action> the database".
    void exec(const char* sql, const QString& action);
    // For clean-up on a failure path (ROLLBACK, DETACH): runs `sql` and ignores what it says.
    void execQuietly(const char* sql) noexcept;
    // Whether a transaction is open on this connection.
    bool inTransaction() const;
    // Whether the file opened read-only (a read-only file or folder).
    bool isReadOnly() const;
    // How long a statement waits for another connection's lock.
    void setBusyTimeout(int ms);
    // SQLCipher's rekey: re-encrypts the whole file under `key` in a write transaction of its own.
    void changeKey(const core::SecureBytes& key);
    qint64 lastInsertId() const;
    int changes() const;
    // Rows this connection has written since it opened, triggers' included.
    qint64 totalChanges() const;
    // PRAGMA data_version: changes when another connection commits to the file.
    qint64 dataVersion();

    // Turns an SQLite result code into a core::Error naming the file. `action` completes
    // "Could not … the database".
    [[noreturn]] void fail(int rc, const QString& action) const;

    static QString describe(int rc);

    // Whether the path now names another file than the one this connection has open (a file
    // synchroniser wrote a new version and renamed it over the old). One stat().
    bool isReplaced() const;
    // When the file was replaced: opens the new file (upgrading its schema), carries into it what
    // only the old file holds (see merge.h), and makes this object its connection. Statements of
    // the old connection must be finished. Returns whether it reopened. Throws core::Error; the
    // old connection stays when the new file cannot be opened.
    bool reopenIfReplaced();

    // Syncthing stamps a file it has just renamed into place with the other device's time. A
    // write that lands between its rename and its stamp keeps the old time and the same size,
    // and Syncthing's scan then never sees it: the next version from the other device would
    // replace it without a conflict copy. A write's commit notes the time it left on the file;
    // when the file's time is older later on, it was stamped over, and is set to now so that the
    // scan sees the write. One stat() (reopenIfReplaced and Recordset's following call it).
    void noteWritten();
    void keepWriteVisible();

    // What reopenIfReplaced does with the old file before it closes it: carry into the new file
    // what only the old one holds. Merging is the sync library's business, which installs this
    // (syncing::followReplacedFiles); until it has, following a replaced file is refused rather
    // than losing the old file's last writes.
    using CarryOver = void (*)(Database& fresh, Database& old);
    static void setCarryOver(CarryOver carry);

    // In a synchronised folder each device shares a file of its own beside the database (the sync
    // library's business, which installs these): after a commit that wrote something it copies
    // the database into that file, and when the database is missing it may make it from the
    // other devices' files. Neither may throw.
    using AfterWrite = void (*)(Database& db);
    using MissingFile = void (*)(const ConnectionSettings& settings);
    static void setDeviceFiles(AfterWrite afterWrite, MissingFile missing);

private:
    friend class Statement;
    sqlite3* handle() { return m_db; }
    Database(QString file, sqlite3* db) : m_file(std::move(file)), m_db(db) {}
    static sqlite3* connect(const ConnectionSettings& settings, int flags);
    static std::unique_ptr<Database> openUnderPreviousKey(const ConnectionSettings& settings);
    void rememberFile();
    bool isOurFile(const struct stat& st) const; // the file this connection has open

    QString m_file;
    sqlite3* m_db = nullptr;
    ConnectionSettings m_settings;
    int m_schema = 0;
    quint64 m_device = 0;
    quint64 m_inode = 0;
    bool m_known = false;   // device and inode were read
    qint64 m_writtenNs = 0; // the file's modification time after this connection's last write
};

// How often a write that found its file replaced under it (a synchroniser's new version renamed
// over it, before the transaction or at its commit) follows the new file and runs again before
// the failure stands; and the short wait before each new try.
inline constexpr int ReplacedRetries = 5;
void waitBeforeRetry(int attempt);
// Runs `write` (its own transaction on `db`) on the file as it is now: follows a file replaced
// before it, and when the write finds the file replaced under it, follows the new one and runs
// it again, up to ReplacedRetries times; a commit that landed in the file just replaced is carried
// into the new one. The last failure is thrown as it was.
void writeFollowing(Database& db, const std::function<void()>& write);
// The same, following with `follow` instead of reopening the connection: it is called before each
// attempt (true) and after the write (false), and must reopen the connection when the file was
// replaced (a record set also reads its snapshot again).
void writeFollowing(Database& db, const std::function<void()>& write, const std::function<void(bool)>& follow);

// BEGIN … COMMIT, rolled back when anything in between throws (or the COMMIT fails). Every write
// of more than one statement, and every read that must see one moment, takes one.
class Transaction {
public:
    enum class Kind {
        Immediate, // BEGIN IMMEDIATE: takes the write lock now, so a write never fails half-way on it
        Deferred,  // BEGIN: a consistent read, or a write to a file no one else has yet
    };
    explicit Transaction(Database& db, Kind kind = Kind::Immediate);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();

private:
    Database& m_db;
    qint64 m_changes = 0; // the connection's changes before the transaction
    bool m_done = false;
};

// Adds one row to Info from `values` (values[FieldID] unused) and returns its ID. `insert` must be
// a statement made from InsertInfo, reused for many rows.
inline constexpr char InsertInfo[] =
    "INSERT INTO Info (DomainName, EMail, AccountName, Password, MoreInformation) VALUES (?, ?, ?, ?, ?)";
qint64 insertInfo(Database& db, Statement& insert, const std::array<Value, FieldCount>& values);

// Everything Info holds, in table order, as the record sets read it.
inline constexpr char SelectInfo[] = "SELECT ID, DomainName, EMail, AccountName, Password, MoreInformation FROM Info";

} // namespace store
