#pragma once

#include "error.h"
#include "record.h"
#include "settings.h"

#include <QString>

#include <memory>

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
    bool step();   // true while a row is available; throws on failure
    void reset();
    Value text(int column) const;
    qint64 integer(int column) const;
    QByteArray blob(int column) const;
    sqlite3_stmt* handle() { return m_stmt; }

private:
    Database& m_db;
    sqlite3_stmt* m_stmt = nullptr;
};

// One connection to the encrypted database file.
class Database {
public:
    // Opens an existing vault database and checks the key and the Info table. Never creates a file.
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
    sqlite3* handle() { return m_db; }

    void exec(const char* sql);
    qint64 lastInsertId() const;
    int changes() const;
    // Rows this connection has written since it opened, triggers' included.
    qint64 totalChanges() const;
    // PRAGMA data_version: changes when another connection commits to the file.
    qint64 dataVersion();

    // Turns an SQLite result code into a store::Error naming the file. `action` completes
    // "Could not … the database".
    [[noreturn]] void fail(int rc, const QString& action) const;

    static QString describe(int rc);

    // Whether the path now names another file than the one this connection has open (a file
    // synchroniser wrote a new version and renamed it over the old). One stat().
    bool isReplaced() const;
    // When the file was replaced: opens the new file (upgrading its schema), carries into it what
    // only the old file holds (see merge.h), and makes this object its connection. Statements of
    // the old connection must be finished. Returns whether it reopened. Throws store::Error; the
    // old connection stays when the new file cannot be opened.
    bool reopenIfReplaced();

private:
    Database(QString file, sqlite3* db) : m_file(std::move(file)), m_db(db) {}
    static sqlite3* connect(const ConnectionSettings& settings, int flags);
    void rememberFile();

    QString m_file;
    sqlite3* m_db = nullptr;
    ConnectionSettings m_settings;
    int m_schema = 0;
    quint64 m_device = 0;
    quint64 m_inode = 0;
    bool m_known = false; // device and inode were read
};

// Everything Info holds, in table order, as the record sets read it.
inline constexpr char SelectInfo[] =
    "SELECT ID, DomainName, EMail, AccountName, Password, MoreInformation FROM Info";

} // namespace store
