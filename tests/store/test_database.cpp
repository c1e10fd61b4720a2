// SPDX-License-Identifier: GPL-3.0-or-later
// Opening the encrypted database: every way it can fail is a core::Error naming the file.

#include "storetest.h"
#include "testvault.h"

#include "store/database.h"
#include "store/recordset.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <sodium.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace storetest;
using core::Error;
using testing_support::TestVault;

// Exercises store::Database::open and create against temporary vaults, checking the kind of each
// failure, that its text names the file, and in several tests that the file on disk is left as it
// was. A test usually builds a TestVault, spoils one thing (the path, the key, the schema, the
// bytes or the permissions) and captures the thrown core::Error through errorFrom. The permission
// tests go through openAsUser instead, which may run the open in a child process and bring the
// result back over a pipe as an Outcome. File contents are read before the attempt and compared
// after it, so the order of those steps matters.
Q_DECLARE_METATYPE(core::Error::Kind)

namespace {

// Takes the settings by value and puts a new key into that copy, so the caller's own settings keep
// the key they had. Every one of the 32 bytes is `fill`.
store::ConnectionSettings withKey(store::ConnectionSettings c, unsigned char fill)
{
    core::SecureBytes key(32);
    memset(key.data(), fill, 32);
    c.key = std::make_shared<const core::SecureBytes>(std::move(key));
    return c;
}

// Gives the key as 64 lowercase hex digits, for searching error texts. `c.key` must be set and
// hold at least 32 bytes.
QString hexKey(const store::ConnectionSettings& c)
{
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(c.key->data()), 32).toHex());
}

// Error of Database::open, run as an ordinary user: root reads every file whatever its mode.
struct Outcome {
    bool opened = false;
    Error::Kind kind = Error::Kind::General;
    QString text;
};

// When not root, the attempt runs in this process. As root it runs in a forked child that gives up
// its rights, because a process that has dropped root this way cannot take it back for the tests
// that follow. If the pipe cannot be made, the default Outcome has an empty text, which fails the
// caller's check for the path.
Outcome openAsUser(const store::ConnectionSettings& c)
{
    const auto attempt = [&] {
        Outcome o;
        try {
            store::Database::open(c);
            o.opened = true;
        } catch (const Error& e) {
            o.kind = e.kind();
            o.text = e.text();
        }
        return o;
    };
    if (::geteuid() != 0)
        return attempt();
    int fds[2];
    if (::pipe(fds) != 0)
        return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // The group must go first: once the user is no longer root, setgid would be refused. Exit
        // status 2 then leaves the pipe empty, which the parent reports as a failed child.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        const Outcome o = attempt();
        // The message is the opened flag, the kind as a number and the text, parted by single
        // spaces. The text comes last because it may hold spaces itself.
        const QByteArray msg = QByteArray::number(o.opened) + ' ' + QByteArray::number(int(o.kind)) + ' '
                               + o.text.toUtf8();
        const ssize_t n = ::write(fds[1], msg.constData(), size_t(msg.size()));
        ::_exit(n == msg.size() ? 0 : 3);
    }
    ::close(fds[1]);
    QByteArray msg;
    char buf[512];
    ssize_t n;
    // Reads until end of file, which comes only once no process holds the write end; that is why
    // the parent closes its own copy before this loop.
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
        msg.append(buf, int(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const QList<QByteArray> parts = msg.split(' ');
    Outcome o;
    // A child that wrote nothing gives fewer than two parts. The status shown then is the raw one
    // from waitpid, so on Linux an exit with 2 reads as 512.
    if (parts.size() >= 2) {
        o.opened = parts[0] == "1";
        o.kind = Error::Kind(parts[1].toInt());
        // The 2 stands for the two separating spaces. With "0 3 some text" the parts measure 1 and
        // 1, so the text starts at offset 4, with its own spaces kept.
        o.text = QString::fromUtf8(msg.mid(parts[0].size() + parts[1].size() + 2));
    } else {
        o.text = QStringLiteral("child failed with status %1").arg(status);
    }
    return o;
}

} // namespace

// Qt Test runs each private slot as a test, except that a slot ending in _data fills the table of
// rows for the slot of the same name without the ending. Such a pair must be renamed together. A
// failed QVERIFY or QCOMPARE returns from the slot at once, so any cleanup a test depends on has
// to come before its checks.
class TestDatabase : public QObject {
    Q_OBJECT
private slots:
    void opensVaultAndReads();
    void missingFileIsNeverCreated_data();
    void missingFileIsNeverCreated();
    void missingWhileASynchroniserReplacesIt();
    void wrongKey();
    void noKey();
    void tableMissing();
    void notADatabase_data();
    void notADatabase();
    void damagedPageShowsWhenRead();
    void unreadable_data();
    void unreadable();
    void createRefusesExistingFile();
};

void TestDatabase::opensVaultAndReads()
{
    TestVault vault;
    vault.fill(3);
    auto db = store::Database::open(vault.connection());
    QCOMPARE(db->fileName(), vault.databasePath());
    store::Statement count(*db, "SELECT count(*) FROM Info");
    QVERIFY(count.step());
    QCOMPARE(count.integer(0), 3);
    // Rollback journal, extra sync (the journal's deletion is synced too): the file alone is the vault.
    store::Statement mode(*db, "PRAGMA journal_mode");
    QVERIFY(mode.step());
    QCOMPARE(*mode.text(0), QStringLiteral("delete"));
    store::Statement sync(*db, "PRAGMA synchronous");
    QVERIFY(sync.step());
    // SQLite reports this setting as a number: 3 is EXTRA, where FULL would be 2.
    QCOMPARE(sync.integer(0), 3);
    // Statements take bound parameters; a bad statement is an error naming the file.
    const auto err = errorFrom([&] { store::Statement bad(*db, "SELEC nonsense"); });
    QVERIFY(err);
    QVERIFY2(err->text().contains(vault.databasePath()), qPrintable(err->text()));
}

void TestDatabase::missingFileIsNeverCreated_data()
{
    QTest::addColumn<QString>("relative");
    QTest::newRow("file") << "data/Tresk2.db";
    QTest::newRow("folder") << "nowhere/Tresk.db";
}

void TestDatabase::missingFileIsNeverCreated()
{
    QFETCH(QString, relative);
    TestVault vault;
    store::ConnectionSettings c = vault.connection();
    c.databaseFile = QDir(vault.dir()).filePath(relative);
    const auto err = errorFrom([&] { store::Database::open(c); });
    QVERIFY(err);
    QCOMPARE(err->kind(), Error::Kind::NotFound);
    QVERIFY2(err->text().contains(c.databaseFile), qPrintable(err->text()));
    QVERIFY2(err->text().contains("does not exist"), qPrintable(err->text()));
    QVERIFY(!QFileInfo::exists(c.databaseFile));
    // For the "nowhere" row this checks that open did not make the parent folder either. The
    // "data/" row is let through by the second operand, since its folder may well exist.
    QVERIFY(!QFileInfo::exists(QFileInfo(c.databaseFile).absolutePath()) || relative.startsWith("data/"));
}

// Settling a conflict, Syncthing renames the vault to its conflict copy and then its own version
// into place: an open in between waits for the new version instead of failing.
void TestDatabase::missingWhileASynchroniserReplacesIt()
{
    TestVault vault;
    vault.add("kept.example", "e", "a", "p", "n");
    const QString path = vault.databasePath();
    const QString dir = QFileInfo(path).absolutePath();
    const QString incoming = dir + "/.syncthing.Tresk.db.tmp";
    QVERIFY(QFile::copy(path, incoming));
    QVERIFY(QFile::rename(path, dir + "/Tresk.sync-conflict-20261225-101010-ABCDEFG.db"));

    // The synchroniser's second rename comes when the opener, finding no vault, looks beside it.
    const int watch = inotify_init1(IN_CLOEXEC);
    QVERIFY(watch >= 0);
    // The watch is added after the copy and the rename above, so their own activity cannot set it
    // off. It must also exist before the opener starts, or the opener's look into the folder could
    // be missed.
    QVERIFY(inotify_add_watch(watch, QFile::encodeName(dir).constData(), IN_OPEN) >= 0);
    std::atomic<bool> renamed{false};
    std::thread synchroniser([&] {
        pollfd p{watch, POLLIN, 0};
        // Waits at most ten seconds. If nothing in the folder is opened in that time, `renamed`
        // stays false and the test fails instead of hanging.
        if (::poll(&p, 1, 10000) == 1)
            renamed = std::rename(QFile::encodeName(incoming).constData(), QFile::encodeName(path).constData()) == 0;
    });
    std::unique_ptr<store::Database> db;
    const auto err = errorFrom([&] { db = store::Database::open(vault.connection()); });
    // Joined before any check, because a failing check returns and destroying a thread that is
    // still joinable ends the program. The join also makes sure `renamed` has its final value and
    // that `watch` is no longer in use when it is closed.
    synchroniser.join();
    ::close(watch);
    QVERIFY(renamed);
    QVERIFY2(!err, err ? qPrintable(err->text()) : "");
    store::Statement count(*db, "SELECT count(*) FROM Info");
    QVERIFY(count.step());
    QCOMPARE(count.integer(0), 1);

    // Nothing comes: the same error as for any missing vault, after the short wait.
    db.reset();
    // The conflict name differs from the first by one second: QFile::rename refuses to replace an
    // existing file, and the earlier conflict copy is still there.
    QVERIFY(QFile::rename(path, dir + "/Tresk.sync-conflict-20261225-101011-ABCDEFG.db"));
    const auto missing = errorFrom([&] { store::Database::open(vault.connection()); });
    QVERIFY(missing);
    QCOMPARE(missing->kind(), Error::Kind::NotFound);
    QVERIFY(!QFileInfo::exists(path));
}

void TestDatabase::wrongKey()
{
    TestVault vault;
    vault.fill(2);
    const QByteArray before = readBytes(vault.databasePath());
    const store::ConnectionSettings wrong = withKey(vault.connection(), 0x5a);
    const auto err = errorFrom([&] { store::Database::open(wrong); });
    QVERIFY(err);
    QCOMPARE(err->kind(), Error::Kind::WrongKey);
    QVERIFY2(err->text().contains(vault.databasePath()), qPrintable(err->text()));
    QVERIFY2(err->text().contains("password is wrong"), qPrintable(err->text()));
    // Neither the key tried nor the right one may leak into the message. The comparison ignores
    // case because hexKey gives lowercase digits and a message might use capitals.
    QVERIFY(!err->text().contains(hexKey(wrong), Qt::CaseInsensitive));
    QVERIFY(!err->text().contains(hexKey(vault.connection()), Qt::CaseInsensitive));
    QCOMPARE(readBytes(vault.databasePath()), before);
    QVERIFY(!QFileInfo::exists(vault.databasePath() + "-journal"));
}

void TestDatabase::noKey()
{
    TestVault vault;
    store::ConnectionSettings c = vault.connection();
    c.key.reset();
    const auto err = errorFrom([&] { store::Database::open(c); });
    QVERIFY(err);
    QVERIFY2(err->text().contains(vault.databasePath()), qPrintable(err->text()));
}

void TestDatabase::tableMissing()
{
    TestVault vault;
    // The key still fits and the file is still a valid database, so what is tested is the check
    // for the table: the error must be Corrupt, not WrongKey, and must name Info.
    vault.openDatabase()->exec("DROP TABLE Info");
    const auto err = errorFrom([&] { store::Database::open(vault.connection()); });
    QVERIFY(err);
    QCOMPARE(err->kind(), Error::Kind::Corrupt);
    QVERIFY2(err->text().contains(vault.databasePath()), qPrintable(err->text()));
    QVERIFY2(err->text().contains("Info"), qPrintable(err->text()));
}

void TestDatabase::notADatabase_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("plainSqlite"); // an unencrypted SQLite file with an Info table

    QByteArray noise(16384, Qt::Uninitialized);
    randombytes_buf(noise.data(), size_t(noise.size()));
    QTest::newRow("random bytes") << noise << false;
    QTest::newRow("short text") << QByteArray("DomainName,EMail\nexample.com,a@b\n") << false;
    // SQLite itself accepts a file of no length as an empty database, so this row shows that
    // Database::open refuses one all the same.
    QTest::newRow("zero bytes") << QByteArray() << false;
    // The empty content is only a placeholder; the test builds the file through SQLite and then
    // reads its bytes as the content to compare with.
    QTest::newRow("plain SQLite") << QByteArray() << true;
}

void TestDatabase::notADatabase()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, plainSqlite);
    TestVault vault;
    const QString path = vault.databasePath();
    QVERIFY(QFile::remove(path));
    if (plainSqlite) {
        sqlite3* raw = nullptr;
        QCOMPARE(sqlite3_open_v2(QFile::encodeName(path).constData(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                 nullptr),
                 SQLITE_OK);
        QCOMPARE(
            sqlite3_exec(raw, "CREATE TABLE Info (ID INTEGER PRIMARY KEY, DomainName TEXT)", nullptr, nullptr, nullptr),
            SQLITE_OK);
        sqlite3_close(raw);
        content = readBytes(path);
    } else {
        writeBytes(path, content);
    }
    const auto err = errorFrom([&] { store::Database::open(vault.connection()); });
    QVERIFY2(err, "opened something that is not a vault");
    // Either kind will do: when the first page does not decrypt to a database, a wrong key and a
    // foreign file look alike.
    QVERIFY2(err->kind() == Error::Kind::WrongKey || err->kind() == Error::Kind::Corrupt, qPrintable(err->text()));
    QVERIFY2(err->text().contains(path), qPrintable(err->text()));
    // Opening never writes to what it could not read.
    QCOMPARE(readBytes(path), content);
}

void TestDatabase::damagedPageShowsWhenRead()
{
    TestVault vault;
    vault.fill(3000);
    QByteArray bytes = readBytes(vault.databasePath());
    QVERIFY(bytes.size() > 20 * 4096);
    // The middle of a few pages well inside the table: Info's pages and those of the tables beside
    // it (identities, extras, their indexes) alternate as rows are added, so one of a run of pages
    // is surely Info's, wherever the tables made with the schema put the first ones.
    for (int page = 10; page < 26; ++page)
        for (int i = 0; i < 64; ++i)
            bytes[page * 4096 + 1000 + i] = char(bytes[page * 4096 + 1000 + i] ^ 0xff);
    writeBytes(vault.databasePath(), bytes);

    // Opening and reading share one lambda because the damage may go unnoticed until the rows are
    // read; an error from either step satisfies the test.
    const auto err = errorFrom([&] {
        auto db = store::Database::open(vault.connection());
        store::Recordset rs(*db);
        rs.open();
    });
    QVERIFY2(err, "read a damaged table without complaint");
    QVERIFY2(err->kind() == Error::Kind::Corrupt || err->kind() == Error::Kind::WrongKey, qPrintable(err->text()));
    QVERIFY2(err->text().contains(vault.databasePath()), qPrintable(err->text()));
}

void TestDatabase::unreadable_data()
{
    QTest::addColumn<bool>("lockFolder"); // else the file itself has no permissions
    QTest::newRow("file mode 000") << false;
    QTest::newRow("folder not searchable") << true;
}

void TestDatabase::unreadable()
{
    QFETCH(bool, lockFolder);
    TestVault vault;
    const QString path = vault.databasePath();
    const QString folder = QFileInfo(path).absolutePath();
    // Let an ordinary user reach the vault's folder, then take away what the case takes away.
    for (const QString& d : {vault.dir(), folder})
        QVERIFY(::chmod(QFile::encodeName(d).constData(), 0755) == 0);
    QVERIFY(::chmod(QFile::encodeName(lockFolder ? folder : path).constData(), lockFolder ? 0700 : 0) == 0);

    // The modes are put back straight after the attempt and before the first check, since a
    // failing check would return and leave the folder or file locked.
    const Outcome o = openAsUser(vault.connection());
    ::chmod(QFile::encodeName(folder).constData(), 0700);
    ::chmod(QFile::encodeName(path).constData(), 0600);
    QVERIFY2(!o.opened, "opened a file it has no permission for");
    QVERIFY2(o.text.contains(path), qPrintable(o.text));
    QVERIFY2(o.text.contains("permission denied"), qPrintable(o.text));
    // A file in a folder that cannot be searched is easily taken for a missing one, so the error
    // must keep the two apart.
    QVERIFY2(o.kind != Error::Kind::NotFound, qPrintable(o.text));
}

// Creating over an existing vault would lose its records, so the refusal must be BadInput and
// leave every byte in place.
void TestDatabase::createRefusesExistingFile()
{
    TestVault vault;
    vault.fill(1);
    const QByteArray before = readBytes(vault.databasePath());
    const auto err = errorFrom([&] { store::Database::create(vault.connection()); });
    QVERIFY(err);
    QCOMPARE(err->kind(), Error::Kind::BadInput);
    QVERIFY2(err->text().contains(vault.databasePath()), qPrintable(err->text()));
    QCOMPARE(readBytes(vault.databasePath()), before);
}

// Runs the slots under a QCoreApplication, so no display is needed. The moc include after it is
// required because a class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestDatabase)
#include "test_database.moc"
