// SPDX-License-Identifier: GPL-3.0-or-later
#include "vault.h"

#include "core/error.h"
#include "database.h"
#include "filesystem.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdlib.h>

namespace store {

using core::Error;

namespace {

QString shown(const QString& path)
{
    return QDir::toNativeSeparators(path);
}

QString systemError(int err)
{
    return QString::fromLocal8Bit(strerror(err));
}

// The folders on the way to dir that do not exist yet, so that a failed set-up can take away
// what it made and nothing else.
QStringList missingFolders(const QString& dir)
{
    QStringList out;
    QString d = QDir::cleanPath(QDir(dir).absolutePath());
    while (!QFileInfo::exists(d)) {
        out << d;
        const QString parent = QFileInfo(d).absolutePath();
        if (parent == d)
            break;
        d = parent;
    }
    return out;
}

void removeEmptyFolders(QStringList folders)
{
    // Deepest first; rmdir leaves a folder that something else has put a file into.
    std::sort(folders.begin(), folders.end(), [](const QString& a, const QString& b) { return a.size() > b.size(); });
    for (const QString& f : folders)
        QDir().rmdir(f);
}

qint64 countRows(Database& db, const char* sql)
{
    Statement count(db, sql);
    count.step();
    return count.integer(0);
}

// Whether the settings' key, as `answer` unlocks it, opens the database: nothing when the answer
// opens neither slot, false when the database refuses the key.
std::optional<bool> keyOpens(const Settings& s, const QString& settingsPath, const QString& answer)
{
    const Unlocked u = s.unlock(answer, settingsPath);
    if (!u.connection)
        return std::nullopt;
    return opensWith(*u.connection);
}

} // namespace

QString storedDatabasePath(const QString& settingsPath, const QString& databasePath)
{
    // Inside the home folder, relative to the settings file's folder (where a relative path is
    // read from): the copy of the settings file then finds the vault on a device whose home
    // folder has another name, at the same place inside it.
    const QString home = QDir::cleanPath(QDir::homePath()) + QLatin1Char('/');
    const QString settingsDir = QFileInfo(settingsPath).absolutePath();
    if (QDir::cleanPath(QDir::homePath()) == QLatin1String("/") || !databasePath.startsWith(home)
        || !(settingsDir + QLatin1Char('/')).startsWith(home))
        return databasePath;
    return QDir(settingsDir).relativeFilePath(databasePath);
}

void createVault(const QString& settingsPath, const QString& databasePath, const QString& programPassword,
                 const QString& secretSheetPassword, const KdfParams& kdfIn)
{
    if (programPassword.isEmpty() || secretSheetPassword.isEmpty())
        throw Error(QStringLiteral("A password may not be empty."), Error::Kind::BadInput);
    if (programPassword == secretSheetPassword)
        throw Error(QStringLiteral("The program password and the recovery password must differ."),
                    Error::Kind::BadInput);
    const QString dbPath = QDir::cleanPath(QFileInfo(databasePath).absoluteFilePath());
    if (QFileInfo::exists(settingsPath))
        throw Error(QStringLiteral("The settings file \"%1\" already exists; Tresk does not overwrite it.")
                        .arg(QDir::toNativeSeparators(settingsPath)),
                    Error::Kind::BadInput);
    if (QFileInfo::exists(dbPath))
        throw Error(QStringLiteral("The database \"%1\" already exists; Tresk does not overwrite it.")
                        .arg(QDir::toNativeSeparators(dbPath)),
                    Error::Kind::BadInput);

    ConnectionSettings conn;
    conn.databaseFile = dbPath;
    conn.key = std::make_shared<const core::SecureBytes>(randomDatabaseKey());

    const QStringList newFolders = missingFolders(QFileInfo(dbPath).absolutePath())
                                   + missingFolders(QFileInfo(settingsPath).absolutePath());
    bool madeDatabase = false;
    try {
        makePrivateDir(QFileInfo(dbPath).absolutePath());
        Database::create(conn);
        madeDatabase = true;

        Settings s;
        // In the default place the settings name no file, so that the same settings file opens
        // the vault on a device whose home folder is elsewhere.
        if (dbPath != QDir::cleanPath(Settings::defaultDatabasePath()))
            s.databaseFile = storedDatabasePath(settingsPath, dbPath);
        s.kdf = kdfIn;
        sealSlots(s, *conn.key, programPassword, secretSheetPassword);
        s.save(settingsPath);
    } catch (...) {
        if (madeDatabase) {
            QFile::remove(dbPath);
            QFile::remove(dbPath + QStringLiteral("-journal"));
        }
        removeEmptyFolders(newFolders);
        throw;
    }
}

std::optional<QString> settleInterruptedChange(const QString& settingsPath, const QString& answer)
{
    const QString pending = pendingSettingsPath(settingsPath);
    if (!QFileInfo::exists(pending))
        return std::nullopt;
    auto tryLoad = [](const QString& path) -> std::optional<Settings> {
        try {
            return Settings::load(path);
        } catch (const Error&) {
            return std::nullopt;
        }
    };
    const std::optional<Settings> current = tryLoad(settingsPath);
    const std::optional<Settings> staged = tryLoad(pending);
    FileSystem& fs = FileSystem::current();
    const QString dir = QFileInfo(settingsPath).absolutePath();
    const QString name = QFileInfo(settingsPath).fileName();
    const QString stagedName = QFileInfo(pending).fileName();

    auto undo = [&]() -> QString {
        if (const int err = fs.remove(pending))
            throw Error(QStringLiteral("An interrupted password change left \"%1\", which could not be removed: %2.")
                            .arg(QDir::toNativeSeparators(pending), QString::fromLocal8Bit(strerror(err))),
                        Error::Kind::ReadOnly);
        fs.syncFolder(dir);
        return QStringLiteral("An interrupted password change was undone: the database still had its old key, so "
                              "\"%1\" was removed and the earlier passwords stay.")
            .arg(stagedName);
    };
    auto finish = [&]() -> QString {
        if (const int err = fs.rename(pending, settingsPath))
            throw Error(QStringLiteral("An interrupted password change left \"%1\", which opens the database, but it "
                                       "could not be renamed to \"%2\": %3.")
                            .arg(QDir::toNativeSeparators(pending), QDir::toNativeSeparators(settingsPath),
                                 QString::fromLocal8Bit(strerror(err))),
                        Error::Kind::ReadOnly);
        fs.syncFolder(dir);
        return QStringLiteral("An interrupted password change was finished: the database already had its new key, "
                              "so \"%1\" became \"%2\" and the new passwords apply.")
            .arg(stagedName, name);
    };

    // The staged file is written whole before the database's key changes, and the key changes in
    // one transaction: the database opens with exactly one of the two keys. So a key the database
    // refuses proves the other file right, even when the answer opens only one of them.
    const std::optional<bool> currentOpens = current ? keyOpens(*current, settingsPath, answer) : std::nullopt;
    if (currentOpens == true)
        return undo();
    const std::optional<bool> stagedOpens = staged ? keyOpens(*staged, settingsPath, answer) : std::nullopt;
    if (stagedOpens == true)
        return finish();
    if (currentOpens == false && stagedOpens == false)
        return std::nullopt; // neither key: the trouble is elsewhere, and both files stay
    if (currentOpens == false && staged)
        return finish();
    if (stagedOpens == false && current)
        return undo();
    return std::nullopt;
}

void rekey(Database& db, const core::SecureBytes& key)
{
    db.changeKey(key);
}

bool opensWith(const ConnectionSettings& connection)
{
    // The key itself, never one kept from before it (opening under one of those re-keys the file).
    ConnectionSettings exact = connection;
    exact.previousKeys.clear();
    try {
        auto db = Database::open(exact);
        countRows(*db, "SELECT count(*) FROM Info");
        return true;
    } catch (const Error& e) {
        if (e.kind() == Error::Kind::WrongKey)
            return false;
        throw;
    }
}

ConnectionSettings changePasswords(const QString& settingsPath, const Settings& current, const Unlocked& unlocked,
                                   const PasswordChange& change)
{
    if (unlocked.access != Unlocked::Access::SecretSheet || !unlocked.sheet || !unlocked.connection)
        throw Error(QStringLiteral("Changing passwords needs the recovery password."), Error::Kind::BadInput);
    const SheetPasswords& sheet = *unlocked.sheet;
    const QString program = change.programPassword.value_or(sheet.programPassword);
    const QString recovery = change.recoveryPassword.value_or(sheet.secretSheetPassword);
    if (program.isEmpty() || recovery.isEmpty())
        throw Error(QStringLiteral("A password may not be empty."), Error::Kind::BadInput);
    if (program == recovery)
        throw Error(QStringLiteral("The program password and the recovery password must differ."),
                    Error::Kind::BadInput);

    const ConnectionSettings oldConnection = *unlocked.connection;
    ConnectionSettings newConnection = oldConnection;
    if (change.newDatabaseKey) {
        newConnection.key = std::make_shared<const core::SecureBytes>(randomDatabaseKey());
        // Other devices go on saving under the old key until they have the new settings file.
        newConnection.previousKeys.insert(newConnection.previousKeys.begin(), oldConnection.key);
        if (newConnection.previousKeys.size() > MaxPreviousKeys)
            newConnection.previousKeys.resize(MaxPreviousKeys);
    } else if (change.dropPreviousKeys) {
        newConnection.previousKeys.clear();
    }
    Settings next;
    next.databaseFile = current.databaseFile;
    next.kdf = current.kdf; // never lower the stored cost
    next.preferences = current.preferences;
    sealSlots(next, *newConnection.key, program, recovery, newConnection.previousKeys);

    if (!change.newDatabaseKey) {
        next.save(settingsPath, true); // atomic
        return newConnection;
    }

    // The new settings wait beside the old ones until the database has its new key; only then
    // does a rename make them current. A crash in between leaves them in `pending`, which the next
    // unlock by either program settles (settleInterruptedChange).
    const QString pending = pendingSettingsPath(settingsPath);
    FileSystem& fs = FileSystem::current();
    {
        std::unique_ptr<Database> db;
        try {
            db = Database::open(oldConnection);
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
        rekeyed = opensWith(newConnection);
    } catch (const Error& e) {
        throw Error(QStringLiteral("Could not check the database's new key (%1). If the program password no longer "
                                   "opens it, the settings in \"%2\" do.")
                        .arg(e.text(), shown(pending)),
                    e.kind());
    }
    if (!rekeyed) {
        fs.remove(pending);
        throw Error(QStringLiteral("The database \"%1\" could not be given a new key (it may be busy, or the disk "
                                   "full); nothing was changed.")
                        .arg(shown(oldConnection.databaseFile)),
                    Error::Kind::General);
    }

    if (const int err = fs.rename(pending, settingsPath)) {
        const QString why = systemError(err);
        // Put the old key back so that the old settings open the database again.
        try {
            auto db = Database::open(newConnection);
            rekey(*db, *oldConnection.key);
        } catch (const Error&) {
        }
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
    syncDir(QFileInfo(settingsPath).absolutePath());
    return newConnection;
}

QString backupVault(const QString& settingsPath, const QByteArray& settingsBytes, const ConnectionSettings& connection,
                    const QString& dir)
{
    makePrivateDir(dir);
    const QString base = QDir(dir).absoluteFilePath(
        QStringLiteral("tresk-backup-") + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss")));
    QString target = base;
    for (int n = 2; QFileInfo::exists(target); ++n)
        target = base + QLatin1Char('-') + QString::number(n);

    // Built under a hidden name and renamed at the end, so a failed backup leaves nothing that
    // looks like one.
    QByteArray work = QFile::encodeName(QDir(dir).absoluteFilePath(QStringLiteral(".tresk-backup-XXXXXX")));
    if (!::mkdtemp(work.data())) // mode 0700
        throw Error(QStringLiteral("Could not make a folder in \"%1\": %2.").arg(shown(dir), systemError(errno)),
                    Error::Kind::ReadOnly);
    const QString workDir = QFile::decodeName(work);
    const QString databaseCopy = workDir + QLatin1Char('/') + QFileInfo(connection.databaseFile).fileName();
    const QString settingsCopy = workDir + QLatin1Char('/') + QFileInfo(settingsPath).fileName();
    FileSystem& fs = FileSystem::current();

    try {
        // An empty file that only the owner may read, for SQLCipher to fill.
        if (const int err = fs.writeNew(databaseCopy, QByteArray()))
            throw Error(
                QStringLiteral("The file \"%1\" could not be created: %2.").arg(shown(databaseCopy), systemError(err)),
                Error::Kind::ReadOnly);
        qint64 rows = 0;
        {
            auto db = Database::open(connection);
            {
                // The copy keeps the same raw key and page size, so the same settings open it.
                const core::SecureBytes literal = core::rawKeyLiteral(*connection.key);
                Statement attach(*db, "ATTACH DATABASE ? AS backup KEY ?");
                attach.bindText(1, databaseCopy.toUtf8());
                attach.bindText(
                    2, QByteArrayView(reinterpret_cast<const char*>(literal.data()), qsizetype(literal.size() - 1)));
                attach.run(QStringLiteral("copy"));
            }
            try {
                db->exec("PRAGMA backup.cipher_page_size = 4096", QStringLiteral("copy"));
                // One read transaction: the copy is the table as it stood at one moment, even while
                // Tresk keeps writing.
                Transaction read(*db, Transaction::Kind::Deferred);
                rows = countRows(*db, "SELECT count(*) FROM main.Info");
                {
                    Statement exportAll(*db, "SELECT sqlcipher_export('backup')");
                    exportAll.step();
                }
                // sqlcipher_export copies the tables (RecordExtra and all) but not the schema version.
                db->exec("PRAGMA backup.user_version = " + QByteArray::number(db->schema()), QStringLiteral("copy"));
                read.commit();
            } catch (...) {
                db->execQuietly("ROLLBACK");
                db->execQuietly("DETACH DATABASE backup");
                throw;
            }
            db->exec("DETACH DATABASE backup", QStringLiteral("copy"));
        }

        // The copy must open as the original does and hold what was counted.
        ConnectionSettings copy = connection;
        copy.databaseFile = databaseCopy;
        {
            auto check = Database::open(copy);
            if (countRows(*check, "SELECT count(*) FROM Info") != rows)
                throw Error(QStringLiteral("The copy of the database does not hold every record."),
                            Error::Kind::Corrupt);
        }

        QFile current(settingsPath);
        if (!current.open(QIODevice::ReadOnly) || current.readAll() != settingsBytes)
            throw Error(QStringLiteral("The settings file \"%1\" changed while the backup was taken (were the "
                                       "passwords changed?); run the backup again.")
                            .arg(shown(settingsPath)),
                        Error::Kind::Conflict);
        // The folder is new and hidden: a plain write and a sync are enough, the rename below
        // is what makes the backup appear.
        int err = fs.writeNew(settingsCopy, settingsBytes);
        if (err == 0)
            err = fs.sync(settingsCopy);
        if (err != 0)
            throw Error(
                QStringLiteral("The file \"%1\" could not be written: %2.").arg(shown(settingsCopy), systemError(err)),
                Error::Kind::ReadOnly);
        syncDir(workDir);

        if (const int renameErr = fs.rename(workDir, target))
            throw Error(QStringLiteral("Could not name the backup folder \"%1\": %2.")
                            .arg(shown(target), systemError(renameErr)),
                        Error::Kind::ReadOnly);
        syncDir(dir);
    } catch (...) {
        QDir(workDir).removeRecursively();
        throw;
    }
    return target;
}

} // namespace store
