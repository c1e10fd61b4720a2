// SPDX-License-Identifier: GPL-3.0-or-later
#include "database.h"

#include "filesystem.h"
#include "schema.h"

#include <QDir>
#include <QFileInfo>
#include <QThread>

#include <sodium.h>
// The codec entry points (sqlite3_rekey) are declared only for codec builds.
#define SQLITE_HAS_CODEC 1
#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace store {

using core::Error;

namespace {

Error::Kind kindOf(int rc)
{
    // The file was replaced or removed under the connection: it can be written, just not by it.
    if (rc == SQLITE_READONLY_DBMOVED)
        return Error::Kind::Replaced;
    switch (rc & 0xff) {
    case SQLITE_NOTADB: return Error::Kind::WrongKey;
    case SQLITE_CORRUPT: return Error::Kind::Corrupt;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return Error::Kind::Busy;
    case SQLITE_READONLY:
    case SQLITE_PERM: return Error::Kind::ReadOnly;
    case SQLITE_FULL: return Error::Kind::DiskFull;
    case SQLITE_CANTOPEN: return Error::Kind::NotFound;
    default: return Error::Kind::General;
    }
}

Database::CarryOver g_carryOver = nullptr;
Database::AfterWrite g_afterWrite = nullptr;
Database::MissingFile g_missingFile = nullptr;

// Keys the connection before anything else reads the file.
void applyKey(sqlite3* db, const core::SecureBytes& key)
{
    // PRAGMA key = "x'<64 hex>'", built in guarded memory so the key never sits in a Qt buffer.
    static constexpr char head[] = "PRAGMA key = \"";
    static constexpr char tail[] = "\";";
    const core::SecureBytes literal = core::rawKeyLiteral(key);
    const size_t literalLen = literal.size() - 1;
    core::SecureBytes sql(sizeof head - 1 + literalLen + sizeof tail);
    char* p = reinterpret_cast<char*>(sql.data());
    memcpy(p, head, sizeof head - 1);
    memcpy(p + sizeof head - 1, literal.data(), literalLen);
    memcpy(p + sizeof head - 1 + literalLen, tail, sizeof tail);
    sqlite3_exec(db, p, nullptr, nullptr, nullptr);
    // cipher_compatibility is a no-op on SQLCipher 3 and lets SQLCipher 4 read the same file.
    sqlite3_exec(db, "PRAGMA cipher_compatibility = 3; PRAGMA cipher_page_size = 4096;", nullptr, nullptr, nullptr);
}

} // namespace

QString Database::describe(int rc)
{
    if (rc == SQLITE_READONLY_DBMOVED)
        return QStringLiteral("another program (a file synchroniser, say) replaced or removed the file after Tresk "
                              "opened it; open it again");
    switch (rc & 0xff) {
    case SQLITE_NOTADB: return QStringLiteral("the database password is wrong, or the file is not a Tresk database");
    case SQLITE_CORRUPT: return QStringLiteral("the file is damaged");
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return QStringLiteral("another program kept the database locked for too long");
    case SQLITE_READONLY: return QStringLiteral("the file or its folder is read-only");
    case SQLITE_PERM:
    case SQLITE_AUTH: return QStringLiteral("permission denied");
    case SQLITE_FULL: return QStringLiteral("the disk is full");
    case SQLITE_IOERR: return QStringLiteral("the disk reported a read or write error");
    case SQLITE_CANTOPEN: return QStringLiteral("the file cannot be opened");
    case SQLITE_NOMEM: return QStringLiteral("there is not enough memory");
    case SQLITE_TOOBIG: return QStringLiteral("a value is too large");
    default: return QString::fromUtf8(sqlite3_errstr(rc));
    }
}

void Database::fail(int rc, const QString& action) const
{
    if ((rc & 0xff) == SQLITE_CANTOPEN && action != QLatin1String("open")) {
        // The file is open already: what could not be opened is the rollback journal, which a
        // write creates beside the database.
        const QString folder = QFileInfo(m_file).absolutePath();
        throw Error(QStringLiteral("Could not %1 the database \"%2\": %3.")
                        .arg(action, QDir::toNativeSeparators(m_file),
                             QFileInfo(folder).isWritable()
                                 ? QStringLiteral("its journal file cannot be created in the folder \"%1\"")
                                       .arg(QDir::toNativeSeparators(folder))
                                 : QStringLiteral("its folder is read-only, so its journal file cannot be created")),
                    Error::Kind::ReadOnly);
    }
    throw Error(QStringLiteral("Could not %1 the database \"%2\": %3.")
                    .arg(action, QDir::toNativeSeparators(m_file), describe(rc)),
                kindOf(rc));
}

sqlite3* Database::connect(const ConnectionSettings& settings, int flags)
{
    const QString shown = QDir::toNativeSeparators(settings.databaseFile);
    if (!settings.key || settings.key->size() != 32)
        throw Error(QStringLiteral("Could not open the database \"%1\": no key was given.").arg(shown));
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(QFile::encodeName(settings.databaseFile).constData(), &db, flags,
                                   settings.vfs.isEmpty() ? nullptr : settings.vfs.constData());
    if (rc != SQLITE_OK) {
        sqlite3_close(db);
        QString cause = describe(rc);
        Error::Kind kind = kindOf(rc);
        if (rc == SQLITE_CANTOPEN) {
            const QFileInfo info(settings.databaseFile);
            if (!info.exists()) {
                cause = QStringLiteral("the file does not exist");
            } else if (!info.isReadable()) {
                cause = QStringLiteral("permission denied");
                kind = Error::Kind::General; // it is there: not a missing vault
            }
        }
        throw Error(QStringLiteral("Could not open the database \"%1\": %2.").arg(shown, cause), kind);
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, settings.busyTimeoutMs);
    applyKey(db, *settings.key);
    return db;
}

namespace {

// A synchroniser settling a conflict renames the vault to its conflict copy, then its own version
// into place: for that moment the vault is missing, with the copy or the new version's temporary
// file beside it, both named after it. A path with nothing of the kind beside it is simply wrong.
bool beingReplaced(const QString& file)
{
    const QFileInfo info(file);
    const QString base = info.completeBaseName();
    if (base.isEmpty())
        return false;
    const QStringList near = info.absoluteDir().entryList(QDir::Files | QDir::Hidden);
    return std::any_of(near.begin(), near.end(), [&](const QString& name) { return name.contains(base); });
}

} // namespace

std::unique_ptr<Database> Database::openUnderPreviousKey(const ConnectionSettings& settings)
{
    for (const core::SecureBytes::Ptr& older : settings.previousKeys) {
        ConnectionSettings then = settings;
        then.key = older;
        then.previousKeys.clear();
        std::unique_ptr<Database> old;
        try {
            old = open(then);
        } catch (const Error& e) {
            if (e.kind() == Error::Kind::WrongKey)
                continue;
            throw;
        }
        // The settings file of a new key came from another device: this file takes it too.
        old->changeKey(*settings.key);
        old.reset();
        ConnectionSettings now = settings;
        now.previousKeys.clear(); // no second round
        auto db = open(now);
        db->m_settings = settings;
        if (g_afterWrite)
            g_afterWrite(*db);
        return db;
    }
    return nullptr;
}

std::unique_ptr<Database> Database::open(const ConnectionSettings& settings)
{
    // Never SQLITE_OPEN_CREATE: a typo in the path must not make an empty vault.
    struct stat st {};
    if (::stat(QFile::encodeName(settings.databaseFile).constData(), &st) != 0 && errno == EACCES)
        throw Error(QStringLiteral("Could not open the database \"%1\": permission denied.")
                        .arg(QDir::toNativeSeparators(settings.databaseFile)));
    if (g_missingFile && !QFileInfo::exists(settings.databaseFile))
        g_missingFile(settings);
    for (int attempt = 1; !QFileInfo(settings.databaseFile).isFile(); ++attempt) {
        if (attempt >= ReplacedRetries || !beingReplaced(settings.databaseFile))
            throw Error(QStringLiteral("Could not open the database \"%1\": the file does not exist.%2")
                            .arg(QDir::toNativeSeparators(settings.databaseFile),
                                 settings.namedIn.isEmpty()
                                     ? QString()
                                     : QStringLiteral(" It is where the settings file \"%1\" says it is "
                                                      "(DatabaseFile); if the vault lies elsewhere on this device, "
                                                      "change DatabaseFile there.")
                                           .arg(QDir::toNativeSeparators(settings.namedIn))),
                        Error::Kind::NotFound);
        waitBeforeRetry(attempt);
    }
    // A journal left by a power cut is rolled back at the first read. When the cut tore the first
    // page, the connection took its key salt from the torn page before the rollback mended it,
    // and sees a wrong key; a fresh connection reads the mended file.
    const bool hotJournal = QFileInfo::exists(settings.databaseFile + QStringLiteral("-journal"));
    std::unique_ptr<Database> db;
    int rc = SQLITE_OK;
    bool hasInfo = false;
    for (int attempt = 0; attempt < (hotJournal ? 2 : 1); ++attempt) {
        db.reset(new Database(settings.databaseFile, connect(settings, SQLITE_OPEN_READWRITE)));
        // A wrong key shows only at the first read.
        sqlite3_stmt* check = nullptr;
        rc = sqlite3_prepare_v2(db->m_db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'Info'",
                                -1, &check, nullptr);
        if (rc == SQLITE_OK)
            rc = sqlite3_step(check);
        hasInfo = rc == SQLITE_ROW && sqlite3_column_int(check, 0) == 1;
        sqlite3_finalize(check);
        if (rc != SQLITE_NOTADB)
            break;
    }
    if (rc != SQLITE_ROW) {
        if ((rc & 0xff) == SQLITE_NOTADB && !settings.previousKeys.empty()) {
            db.reset();
            if (auto moved = openUnderPreviousKey(settings))
                return moved;
        }
        if ((rc & 0xff) == SQLITE_NOTADB)
            // With the settings' own key this is most often a vault re-keyed on another device.
            throw Error(QStringLiteral("Could not open the database \"%1\": %2. If the database was given a new key "
                                       "on another device (tresk-cli passwd --new-database-key), copy that device's "
                                       "settings file tresk.json to this one.")
                            .arg(QDir::toNativeSeparators(settings.databaseFile), describe(rc)),
                        Error::Kind::WrongKey);
        db->fail(rc, QStringLiteral("open"));
    }
    if (!hasInfo)
        throw Error(QStringLiteral("Could not open the database \"%1\": it has no table Info.")
                        .arg(QDir::toNativeSeparators(settings.databaseFile)),
                    Error::Kind::Corrupt);
    // Rollback journal with synchronous EXTRA: a commit is on disk before Update returns, and the
    // file alone (no -wal beside it) is the whole vault, which keeps copying it a backup. FULL is
    // not enough: it deletes the journal without syncing the folder, so a power cut just after a
    // commit can bring the journal back and roll the commit back.
    db->exec("PRAGMA synchronous = EXTRA");
    db->m_settings = settings;
    db->rememberFile();
    db->m_schema = upgradeSchema(*db);
    return db;
}

namespace {

std::optional<struct stat> statOf(const QString& file)
{
    struct stat st {};
    if (::stat(QFile::encodeName(file).constData(), &st) != 0)
        return std::nullopt;
    return st;
}

qint64 modifiedNs(const struct stat& st)
{
    return qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

} // namespace

void Database::rememberFile()
{
    const auto st = statOf(m_file);
    m_known = st.has_value();
    m_device = st ? quint64(st->st_dev) : 0;
    m_inode = st ? quint64(st->st_ino) : 0;
}

bool Database::isOurFile(const struct stat& st) const
{
    return m_known && quint64(st.st_dev) == m_device && quint64(st.st_ino) == m_inode;
}

bool Database::isReplaced() const
{
    const auto st = statOf(m_file);
    // A missing path is not a replacement: the write then fails with its own clear error.
    return m_known && st && !isOurFile(*st);
}

void Database::noteWritten()
{
    const auto st = statOf(m_file);
    m_writtenNs = st && isOurFile(*st) ? modifiedNs(*st) : 0;
}

void Database::keepWriteVisible()
{
    if (m_writtenNs == 0)
        return;
    const auto st = statOf(m_file);
    if (!st || !isOurFile(*st)) {
        m_writtenNs = 0; // another file now: following it carries the write over
        return;
    }
    if (modifiedNs(*st) >= m_writtenNs)
        return;
    // Stamped over after the write: now, so that the synchroniser's scan sees the file changed.
    const timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    if (::utimensat(AT_FDCWD, QFile::encodeName(m_file).constData(), now, 0) == 0)
        if (const auto after = statOf(m_file))
            m_writtenNs = modifiedNs(*after);
}

bool Database::reopenIfReplaced()
{
    keepWriteVisible();
    if (!isReplaced())
        return false;
    std::unique_ptr<Database> fresh = open(m_settings);
    if (m_schema >= SchemaWithIdentity && fresh->m_schema >= SchemaWithIdentity) {
        if (!g_carryOver)
            throw Error(QStringLiteral("Could not follow the new version of the database \"%1\": this program cannot "
                                       "carry its last changes over.")
                            .arg(QDir::toNativeSeparators(m_file)));
        g_carryOver(*fresh, *this);
    }
    std::swap(m_db, fresh->m_db);
    std::swap(m_schema, fresh->m_schema);
    m_device = fresh->m_device;
    m_inode = fresh->m_inode;
    m_known = fresh->m_known;
    m_writtenNs = fresh->m_writtenNs; // the carried-over write, if any
    return true;                      // fresh now closes the old connection
}

void waitBeforeRetry(int attempt)
{
    // A synchroniser renames its new version into place in one step; by the next try it is done.
    QThread::msleep(unsigned(20 * attempt));
}

void writeFollowing(Database& db, const std::function<void()>& write)
{
    writeFollowing(db, write, [&db](bool) { db.reopenIfReplaced(); });
}

void writeFollowing(Database& db, const std::function<void()>& write, const std::function<void(bool)>& follow)
{
    for (int attempt = 1;; ++attempt) {
        follow(true);
        try {
            write();
            // A synchroniser that renamed its version over the file just as the commit landed
            // would leave the commit in the old file: carried over now, not at the next write.
            follow(false);
            return;
        } catch (const Error& e) {
            if ((e.kind() != Error::Kind::Replaced && !db.isReplaced()) || attempt >= ReplacedRetries)
                throw;
        }
        waitBeforeRetry(attempt);
    }
}

void Database::setCarryOver(CarryOver carry)
{
    g_carryOver = carry;
}

void Database::setDeviceFiles(AfterWrite afterWrite, MissingFile missing)
{
    g_afterWrite = afterWrite;
    g_missingFile = missing;
}

void Database::create(const ConnectionSettings& settings)
{
    const QByteArray native = QFile::encodeName(settings.databaseFile);
    // O_EXCL: never take over a file that appeared in the meantime; 0600 from the start.
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        throw Error(QStringLiteral("Could not create the database \"%1\": %2.")
                        .arg(QDir::toNativeSeparators(settings.databaseFile), QString::fromLocal8Bit(strerror(errno))),
                    errno == EEXIST ? Error::Kind::BadInput : Error::Kind::ReadOnly);
    ::fchmod(fd, 0600);
    ::close(fd);
    try {
        Database db(settings.databaseFile, connect(settings, SQLITE_OPEN_READWRITE));
        Transaction tx(db, Transaction::Kind::Deferred);
        db.exec("CREATE TABLE Info (\n"
                "  ID              INTEGER PRIMARY KEY AUTOINCREMENT,\n"
                "  DomainName      TEXT,\n"
                "  EMail           TEXT,\n"
                "  AccountName     TEXT,\n"
                "  Password        TEXT,\n"
                "  MoreInformation TEXT\n"
                ")");
        createSchema(db);
        tx.commit();
    } catch (...) {
        QFile::remove(settings.databaseFile);
        QFile::remove(settings.databaseFile + QStringLiteral("-journal"));
        throw;
    }
    syncDir(QFileInfo(settings.databaseFile).absolutePath());
}

Database::~Database()
{
    // The page cache goes first, through the wiping allocator, while the connection still owns it.
    if (m_db)
        sqlite3_db_release_memory(m_db);
    sqlite3_close_v2(m_db);
}

void Database::exec(const char* sql)
{
    exec(sql, QStringLiteral("use"));
}

void Database::exec(const char* sql, const QString& action)
{
    const int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        fail(sqlite3_extended_errcode(m_db), action);
}

void Database::execQuietly(const char* sql) noexcept
{
    sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr);
}

bool Database::inTransaction() const
{
    return !sqlite3_get_autocommit(m_db);
}

bool Database::isReadOnly() const
{
    return sqlite3_db_readonly(m_db, "main") == 1;
}

void Database::setBusyTimeout(int ms)
{
    sqlite3_busy_timeout(m_db, ms);
}

void Database::changeKey(const core::SecureBytes& key)
{
    const core::SecureBytes literal = core::rawKeyLiteral(key);
    const int rc = sqlite3_rekey(m_db, literal.data(), int(literal.size() - 1));
    if (rc != SQLITE_OK)
        fail(rc, QStringLiteral("change the key of"));
}

Transaction::Transaction(Database& db, Kind kind) : m_db(db), m_changes(db.totalChanges())
{
    m_db.exec(kind == Kind::Immediate ? "BEGIN IMMEDIATE" : "BEGIN");
}

Transaction::~Transaction()
{
    // A failed statement may have ended the transaction already; a failed COMMIT may not have.
    if (!m_done && m_db.inTransaction())
        m_db.execQuietly("ROLLBACK");
}

void Transaction::commit()
{
    m_db.exec("COMMIT");
    m_done = true;
    if (m_db.totalChanges() != m_changes) {
        m_db.noteWritten();
        if (g_afterWrite)
            g_afterWrite(m_db);
    }
}

qint64 insertInfo(Database& db, Statement& insert, const std::array<Value, FieldCount>& values)
{
    insert.reset();
    for (int f = FieldDomainName; f < FieldCount; ++f)
        insert.bind(f, values[size_t(f)]);
    insert.step();
    return db.lastInsertId();
}

qint64 Database::lastInsertId() const
{
    return sqlite3_last_insert_rowid(m_db);
}

int Database::changes() const
{
    return sqlite3_changes(m_db);
}

qint64 Database::totalChanges() const
{
    return sqlite3_total_changes(m_db);
}

qint64 Database::dataVersion()
{
    Statement st(*this, "PRAGMA data_version");
    return st.step() ? st.integer(0) : -1;
}

Statement::Statement(Database& db, const char* sql) : m_db(db)
{
    const int rc = sqlite3_prepare_v2(db.handle(), sql, -1, &m_stmt, nullptr);
    if (rc != SQLITE_OK)
        db.fail(rc, QStringLiteral("read"));
}

Statement::~Statement()
{
    sqlite3_finalize(m_stmt);
}

void Statement::bind(int index, const Value& value)
{
    int rc;
    if (!value)
        rc = sqlite3_bind_null(m_stmt, index);
    else {
        const QByteArray utf8 = value->toUtf8();
        rc = sqlite3_bind_text(m_stmt, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK)
        m_db.fail(rc, QStringLiteral("write to"));
}

void Statement::bind(int index, qint64 value)
{
    const int rc = sqlite3_bind_int64(m_stmt, index, value);
    if (rc != SQLITE_OK)
        m_db.fail(rc, QStringLiteral("write to"));
}

bool Statement::step()
{
    const int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    const bool reading = sqlite3_stmt_readonly(m_stmt);
    sqlite3_reset(m_stmt);
    // A statement that prepared and only reads fails with a bare SQLITE_ERROR when SQLCipher
    // cannot authenticate a page it reaches: a damaged file, not a fault in the statement.
    if (reading && rc == SQLITE_ERROR)
        m_db.fail(SQLITE_CORRUPT, QStringLiteral("read"));
    m_db.fail(rc, reading ? QStringLiteral("read") : QStringLiteral("write to"));
}

void Statement::run(const QString& action)
{
    const int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_DONE || rc == SQLITE_ROW)
        return;
    const int code = sqlite3_extended_errcode(sqlite3_db_handle(m_stmt));
    sqlite3_reset(m_stmt);
    m_db.fail(code, action);
}

void Statement::reset()
{
    sqlite3_reset(m_stmt);
    sqlite3_clear_bindings(m_stmt);
}

Value Statement::text(int column) const
{
    // NULL comes back as a null pointer (an empty text is never one), which spares a call per
    // column: this runs for every field of every row when a record set opens.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column));
    if (!p) {
        if (sqlite3_errcode(sqlite3_db_handle(m_stmt)) == SQLITE_NOMEM)
            m_db.fail(SQLITE_NOMEM, QStringLiteral("read"));
        return std::nullopt;
    }
    return QString::fromUtf8(p, sqlite3_column_bytes(m_stmt, column));
}

qint64 Statement::integer(int column) const
{
    return sqlite3_column_int64(m_stmt, column);
}

QByteArray Statement::blob(int column) const
{
    const auto* p = static_cast<const char*>(sqlite3_column_blob(m_stmt, column));
    return p ? QByteArray(p, sqlite3_column_bytes(m_stmt, column)) : QByteArray();
}

std::optional<QByteArrayView> Statement::textBytes(int column) const
{
    // One call into the statement per column, the text and its length read from the value it
    // gives (each column call takes the connection's mutex): this runs for every field of every
    // row when a record set opens or a merge reads a copy.
    sqlite3_value* v = sqlite3_column_value(m_stmt, column);
    const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
    if (!p) {
        if (sqlite3_errcode(sqlite3_db_handle(m_stmt)) == SQLITE_NOMEM)
            m_db.fail(SQLITE_NOMEM, QStringLiteral("read"));
        return std::nullopt;
    }
    return QByteArrayView(p, sqlite3_value_bytes(v));
}

QByteArrayView Statement::blobBytes(int column) const
{
    const auto* p = static_cast<const char*>(sqlite3_column_blob(m_stmt, column));
    return p ? QByteArrayView(p, sqlite3_column_bytes(m_stmt, column)) : QByteArrayView();
}

int Statement::parameterCount() const
{
    return sqlite3_bind_parameter_count(m_stmt);
}

int Statement::columnCount() const
{
    return sqlite3_column_count(m_stmt);
}

QString Statement::columnName(int column) const
{
    return QString::fromUtf8(sqlite3_column_name(m_stmt, column));
}

void Statement::bindText(int index, QByteArrayView utf8)
{
    const int rc = sqlite3_bind_text(m_stmt, index, utf8.data(), int(utf8.size()), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK)
        m_db.fail(rc, QStringLiteral("write to"));
}

void Statement::bindBlob(int index, const QByteArray& bytes)
{
    const int rc = sqlite3_bind_blob(m_stmt, index, bytes.constData(), int(bytes.size()), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK)
        m_db.fail(rc, QStringLiteral("write to"));
}

} // namespace store
