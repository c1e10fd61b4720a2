/*
 * Changes a vault's passwords or database key, and takes backups, so that a settings file and the
 * database it opens stay a matching pair. A password change seals new settings first. If the key
 * changes too, those settings wait in a pending file while the database is rekeyed and tested, and
 * a rename makes them current. A backup exports the encrypted database into a hidden folder,
 * checks that copy, adds the settings and then renames the folder. Both report failure by
 * throwing, and undo what they can first.
 */
#include "vaultops.h"

#include "store/database.h"
#include "store/error.h"
#include "store/filesystem.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

// The codec entry points (sqlite3_rekey) are declared only for codec builds.
#define SQLITE_HAS_CODEC 1
#include <sqlite3.h>
#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cli {

using store::Error;

namespace {

constexpr size_t KeyBytes = 32;

// Used for paths in messages; file calls get the unconverted path.
QString shown(const QString& path)
{
    return QDir::toNativeSeparators(path);
}

QString systemError(int err)
{
    return QString::fromLocal8Bit(strerror(err));
}

// Whatever goes in here comes back as plain text, so a caller with secrets in the object must wipe
// the result, as sealedSettings does.
QByteArray compactJson(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// Both slots sealed afresh under a new salt, as createVault seals them.
store::Settings sealedSettings(const store::Settings& current, const QString& databaseHex, const QString& program,
                               const QString& recovery)
{
    // The new salt changes both derived keys, so both slots have to be sealed again even when only
    // one password changes.
    store::Settings next;
    next.databaseFile = current.databaseFile;
    next.kdf = current.kdf; // never lower the stored cost
    next.kdf.salt.resize(crypto_pwhash_SALTBYTES);
    randombytes_buf(next.kdf.salt.data(), size_t(next.kdf.salt.size()));

    // The program slot carries the database key alone, while the recovery slot also carries both
    // passwords. That is why only a recovery unlock can supply the password that a change leaves
    // unset.
    QByteArray programPlain = compactJson(QJsonObject{{QStringLiteral("DatabasePassword"), databaseHex}});
    QByteArray secretPlain = compactJson(QJsonObject{{QStringLiteral("DatabasePassword"), databaseHex},
                                                     {QLatin1String(store::ProgramSlotName), program},
                                                     {QLatin1String(store::SecretSlotName), recovery}});
    try {
        {
            // Each derived key lives in its own block, so it is gone before the next one is made.
            const store::SecureBytes k = store::deriveKey(program, next.kdf);
            next.programSlot = store::sealSlot(store::ProgramSlotName, programPlain, k);
        }
        {
            const store::SecureBytes k = store::deriveKey(recovery, next.kdf);
            next.secretSlot = store::sealSlot(store::SecretSlotName, secretPlain, k);
        }
    } catch (...) {
        // The plain texts hold the key and passwords, so they are wiped on this path as well as
        // after success.
        store::wipe(programPlain);
        store::wipe(secretPlain);
        throw;
    }
    store::wipe(programPlain);
    store::wipe(secretPlain);
    return next;
}

// Creates an empty file that only the owner may read; refuses an existing one.
void createPrivateFile(const QString& path)
{
    // O_EXCL makes an existing name, even a symbolic link, an error. The umask can only take bits
    // away from 0600, and the fchmod below sets the mode exactly.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        throw Error(QStringLiteral("The file \"%1\" could not be created: %2.").arg(shown(path), systemError(errno)),
                    Error::Kind::ReadOnly);
    ::fchmod(fd, 0600);
    ::close(fd);
}

void writePrivateFile(const QString& path, const QByteArray& bytes)
{
    // QSaveFile writes to a temporary file that takes the final name in commit(). Permissions are
    // narrowed before the first byte goes in, and fsync comes before the commit so that the name
    // never points at unwritten data. If a step fails, the chain stops short of commit() and the
    // temporary file is dropped.
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly) || !f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        || f.write(bytes) != bytes.size() || !f.flush() || ::fsync(f.handle()) != 0 || !f.commit())
        throw Error(QStringLiteral("The file \"%1\" could not be written: %2.").arg(shown(path), f.errorString()),
                    Error::Kind::ReadOnly);
}

// Expects a query such as count(*), which gives one row even for an empty table; only its first
// column is read.
qint64 countRows(store::Database& db, const char* sql)
{
    store::Statement count(db, sql);
    count.step();
    return count.integer(0);
}

void execOrFail(store::Database& db, const char* sql, const QString& action)
{
    // Rows are discarded because no callback is passed, so this suits only statements run for
    // their effect.
    const int rc = sqlite3_exec(db.handle(), sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        db.fail(sqlite3_extended_errcode(db.handle()), action);
}

} // namespace

void rekey(store::Database& db, const store::SecureBytes& key)
{
    const store::SecureBytes literal = store::rawKeyLiteral(key);
    // The length leaves out the literal's last byte, as the ATTACH in backupVault does. SQLITE_OK
    // is not taken as proof of the new key: changePasswords follows up with opensWith.
    const int rc = sqlite3_rekey(db.handle(), literal.data(), int(literal.size() - 1));
    if (rc != SQLITE_OK)
        db.fail(rc, QStringLiteral("change the key of"));
}

bool opensWith(const store::ConnectionSettings& connection)
{
    try {
        auto db = store::Database::open(connection);
        // SQLCipher does not test a key until a page is read, so the count forces a read.
        countRows(*db, "SELECT count(*) FROM Info");
        return true;
    } catch (const Error& e) {
        if (e.kind() == Error::Kind::WrongKey)
            return false;
        // A busy or damaged file says nothing about the key, so callers get the exception instead
        // of a false answer.
        throw;
    }
}

void changePasswords(const QString& settingsPath, const store::Settings& current, const store::Unlocked& unlocked,
                     const PasswordChange& change)
{
    if (unlocked.access != store::Unlocked::Access::SecretSheet || !unlocked.sheet || !unlocked.connection)
        throw Error(QStringLiteral("Changing passwords needs the recovery password."), Error::Kind::BadInput);
    const store::SheetPasswords& sheet = *unlocked.sheet;
    const QString program = change.programPassword.value_or(sheet.programPassword);
    const QString recovery = change.recoveryPassword.value_or(sheet.secretSheetPassword);
    // Checked after the kept values are filled in, so setting only the program password to the
    // current recovery password is refused below as well. With one salt for both slots, equal
    // passwords would also derive equal keys.
    if (program.isEmpty() || recovery.isEmpty())
        throw Error(QStringLiteral("A password may not be empty."), Error::Kind::BadInput);
    if (program == recovery)
        throw Error(QStringLiteral("The program password and the recovery password must differ."),
                    Error::Kind::BadInput);

    const store::ConnectionSettings oldConnection = *unlocked.connection;
    // Only the key pointer is replaced in this copy. oldConnection keeps the old key, which the
    // rollback after a failed rename needs.
    store::ConnectionSettings newConnection = oldConnection;
    if (change.newDatabaseKey) {
        store::SecureBytes fresh(KeyBytes);
        randombytes_buf(fresh.data(), KeyBytes);
        newConnection.key = std::make_shared<const store::SecureBytes>(std::move(fresh));
    }
    // Without a new key this is the current one, so the resealed slots still open the untouched
    // database.
    QString hex = store::hexUpper(*newConnection.key);
    store::Settings next;
    try {
        next = sealedSettings(current, hex, program, recovery);
    } catch (...) {
        store::wipe(hex);
        throw;
    }
    store::wipe(hex);

    if (!change.newDatabaseKey) {
        next.save(settingsPath, true); // atomic
        return;
    }

    // The new settings wait beside the old ones until the database has its new key; only then
    // does a rename make them current. A crash in between leaves them in `pending`, which the next
    // unlock by either program settles (settleInterruptedChange).
    const QString pending = store::pendingSettingsPath(settingsPath);
    store::FileSystem& fs = store::FileSystem::current();
    {
        // This block closes the rekeying connection before opensWith tests the result through
        // another one.
        std::unique_ptr<store::Database> db;
        try {
            db = store::Database::open(oldConnection);
        } catch (const Error& e) {
            if (e.kind() == Error::Kind::WrongKey && QFileInfo::exists(pending))
                throw Error(QStringLiteral("The database does not open with the current settings; an earlier password "
                                           "change was interrupted, and \"%1\" holds the settings that open it: move "
                                           "that file to \"%2\".")
                                .arg(shown(pending), shown(settingsPath)),
                            e.kind());
            throw;
        }
        // The old key still opens the database, so a pending file left by an earlier run is stale.
        fs.remove(pending);
        // Must come before the rekey. Until this save the new key exists only in memory, and a
        // crash after the rekey would leave a database that no settings file opens.
        next.save(pending, true);
        try {
            db->reopenIfReplaced(); // a synchroniser's new version is what gets the new key
            rekey(*db, *newConnection.key);
        } catch (...) {
            fs.remove(pending);
            throw;
        }
    }
    bool rekeyed = false;
    try {
        // An exception here leaves it unknown which key the database has, so the pending file is
        // kept: it may hold the only settings that work.
        rekeyed = opensWith(newConnection);
    } catch (const Error& e) {
        throw Error(QStringLiteral("Could not check the database's new key (%1). If the program password no longer "
                                   "opens it, the settings in \"%2\" do.")
                        .arg(e.text(), shown(pending)),
                    e.kind());
    }
    // A wrong-key answer means the rekey did not take effect, so the old settings still match and
    // the pending file can go.
    if (!rekeyed) {
        fs.remove(pending);
        throw Error(QStringLiteral("The database \"%1\" could not be given a new key (it may be busy, or the disk "
                                   "full); nothing was changed.")
                        .arg(shown(oldConnection.databaseFile)),
                    Error::Kind::General);
    }

    // Zero means success, and anything else is an errno value. From the rekey until this rename,
    // the current settings do not open the database.
    if (const int err = fs.rename(pending, settingsPath)) {
        const QString why = systemError(err);
        // Put the old key back so that the old settings open the database again.
        try {
            auto db = store::Database::open(newConnection);
            rekey(*db, *oldConnection.key);
        } catch (const Error&) {
        }
        // Errors from the rekey back are swallowed because this test decides. The pending file is
        // removed only once the old key is shown to work; if the test throws, the file stays.
        if (opensWith(oldConnection)) {
            fs.remove(pending);
            throw Error(QStringLiteral("The settings file \"%1\" could not be replaced (%2); nothing was changed.")
                            .arg(shown(settingsPath), why),
                        Error::Kind::ReadOnly);
        }
        throw Error(QStringLiteral("The settings file \"%1\" could not be replaced (%2). The database now opens only "
                                   "with the settings in \"%3\": move that file to \"%1\".")
                        .arg(shown(settingsPath), why, shown(pending)),
                    Error::Kind::ReadOnly);
    }
    store::syncDir(QFileInfo(settingsPath).absolutePath());
}

QString backupVault(const QString& settingsPath, const QByteArray& settingsBytes,
                    const store::ConnectionSettings& connection, const QString& dir)
{
    store::makePrivateDir(dir);
    const QString base = QDir(dir).absoluteFilePath(
        QStringLiteral("tresk-backup-") + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss")));
    // Names have one-second resolution. A second backup within the same second gets "-2" at the
    // end, a third "-3".
    QString target = base;
    for (int n = 2; QFileInfo::exists(target); ++n)
        target = base + QLatin1Char('-') + QString::number(n);

    // Built under a hidden name and renamed at the end, so a failed backup leaves nothing that
    // looks like one.
    QByteArray work = QFile::encodeName(QDir(dir).absoluteFilePath(QStringLiteral(".tresk-backup-XXXXXX")));
    // mkdtemp replaces the six X characters inside `work` itself, so the folder's path can be read
    // from it only after this call.
    if (!::mkdtemp(work.data())) // mode 0700
        throw Error(QStringLiteral("Could not make a folder in \"%1\": %2.").arg(shown(dir), systemError(errno)),
                    Error::Kind::ReadOnly);
    const QString workDir = QFile::decodeName(work);
    const QString databaseCopy = workDir + QLatin1Char('/') + QFileInfo(connection.databaseFile).fileName();
    const QString settingsCopy = workDir + QLatin1Char('/') + QFileInfo(settingsPath).fileName();

    try {
        // Made before ATTACH so that SQLite finds an empty file with mode 0600, which it treats as
        // a new database, rather than creating one under the umask.
        createPrivateFile(databaseCopy);
        qint64 rows = 0;
        {
            auto db = store::Database::open(connection);
            sqlite3* h = db->handle();
            {
                // The copy keeps the same raw key and page size, so the same settings open it.
                const store::SecureBytes literal = store::rawKeyLiteral(*connection.key);
                const QByteArray path = databaseCopy.toUtf8();
                sqlite3_stmt* attach = nullptr;
                // Path and key are bound as parameters, so a quote in a folder name needs no
                // escaping. SQLite refuses ATTACH inside a transaction, hence its place before
                // BEGIN.
                int rc = sqlite3_prepare_v2(h, "ATTACH DATABASE ? AS backup KEY ?", -1, &attach, nullptr);
                if (rc == SQLITE_OK)
                    rc = sqlite3_bind_text(attach, 1, path.constData(), int(path.size()), SQLITE_TRANSIENT);
                if (rc == SQLITE_OK)
                    rc = sqlite3_bind_text(attach, 2, reinterpret_cast<const char*>(literal.data()),
                                           int(literal.size() - 1), SQLITE_TRANSIENT);
                if (rc == SQLITE_OK)
                    rc = sqlite3_step(attach) == SQLITE_DONE ? SQLITE_OK : sqlite3_extended_errcode(h);
                // Runs on failure too: finalizing a null statement does nothing, and rc already
                // holds the error.
                sqlite3_finalize(attach);
                if (rc != SQLITE_OK)
                    db->fail(rc, QStringLiteral("copy"));
            }
            try {
                // The page size has to be set before anything is written to the attached file.
                execOrFail(*db, "PRAGMA backup.cipher_page_size = 4096", QStringLiteral("copy"));
                // One read transaction: the copy is the table as it stood at one moment, even while
                // Tresk keeps writing.
                execOrFail(*db, "BEGIN", QStringLiteral("copy"));
                // A plain BEGIN takes no lock; this first read fixes the snapshot. The export
                // reads the same one, so the count can be compared with the copy later.
                rows = countRows(*db, "SELECT count(*) FROM main.Info");
                {
                    // The block finalizes the statement before COMMIT.
                    store::Statement exportAll(*db, "SELECT sqlcipher_export('backup')");
                    exportAll.step();
                }
                // sqlcipher_export copies the tables (RecordExtra and all) but not the schema version.
                const QByteArray version = "PRAGMA backup.user_version = " + QByteArray::number(db->schema());
                execOrFail(*db, version.constData(), QStringLiteral("copy"));
                execOrFail(*db, "COMMIT", QStringLiteral("copy"));
            } catch (...) {
                // Autocommit is off only while a transaction is open, so ROLLBACK is skipped if
                // BEGIN failed. It precedes DETACH, which cannot run inside a transaction. Their
                // results are ignored so that the first error is the one reported.
                if (!sqlite3_get_autocommit(h))
                    sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr);
                sqlite3_exec(h, "DETACH DATABASE backup", nullptr, nullptr, nullptr);
                throw;
            }
            execOrFail(*db, "DETACH DATABASE backup", QStringLiteral("copy"));
        }

        // The copy must open as the original does and hold what was counted.
        store::ConnectionSettings copy = connection;
        // Only the path differs, so this open also proves that the original key works on the copy.
        copy.databaseFile = databaseCopy;
        {
            auto check = store::Database::open(copy);
            if (countRows(*check, "SELECT count(*) FROM Info") != rows)
                throw Error(QStringLiteral("The copy of the database does not hold every record."), Error::Kind::Corrupt);
        }

        QFile current(settingsPath);
        // A password change during the export could leave settings that do not match the copied
        // key. Comparing with the bytes read earlier catches that.
        if (!current.open(QIODevice::ReadOnly) || current.readAll() != settingsBytes)
            throw Error(QStringLiteral("The settings file \"%1\" changed while the backup was taken (were the "
                                       "passwords changed?); run the backup again.")
                            .arg(shown(settingsPath)),
                        Error::Kind::Conflict);
        writePrivateFile(settingsCopy, settingsBytes);
        store::syncDir(workDir);

        // The hidden folder lies in the same directory as the target, so this is a rename within
        // one file system and the backup appears whole.
        if (::rename(work.constData(), QFile::encodeName(target).constData()) != 0)
            throw Error(QStringLiteral("Could not name the backup folder \"%1\": %2.")
                            .arg(shown(target), systemError(errno)),
                        Error::Kind::ReadOnly);
        store::syncDir(dir);
    } catch (...) {
        QDir(workDir).removeRecursively();
        throw;
    }
    return target;
}

} // namespace cli
