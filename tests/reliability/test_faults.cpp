// SPDX-License-Identifier: GPL-3.0-or-later
// Full disks, failing drives and read-only files. A failed write is a core::Error naming the file
// and the cause, the record set keeps what was typed (the same Update works once the disk is
// back), and the file holds exactly what it held before.

#include "faultvfs.h"
#include "files.h"
#include "helperprocess.h"
#include "testvault.h"

#include "store/recordset.h"
#include "store/schema.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <grp.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace reliability;
using faultvfs::Call;
using faultvfs::Target;
using testing_support::chownTree;
using testing_support::Nobody;
using Kind = core::Error::Kind;

Q_DECLARE_METATYPE(faultvfs::Target)
Q_DECLARE_METATYPE(faultvfs::Call)
Q_DECLARE_METATYPE(core::Error::Kind)

namespace {

QByteArray fileHash(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256);
}

} // namespace

class TestFaults : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { faultvfs::install(); }

    void failedWriteKeepsValuesAndFile_data();
    void failedWriteKeepsValuesAndFile();

    void readOnlyFailsAtFirstWrite_data();
    void readOnlyFailsAtFirstWrite();
    void olderVaultUpgradeIsOneTransaction_data();
    void olderVaultUpgradeIsOneTransaction();
};

void TestFaults::failedWriteKeepsValuesAndFile_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<faultvfs::Target>("target");
    QTest::addColumn<faultvfs::Call>("call");
    QTest::addColumn<int>("rc");
    QTest::addColumn<int>("skip");
    QTest::addColumn<core::Error::Kind>("kind");
    QTest::addColumn<QString>("cause");

    const QString full = QStringLiteral("the disk is full");
    const QString ioerr = QStringLiteral("the disk reported a read or write error");
    struct Fault {
        const char* name;
        Target target;
        Call call;
        int rc;
        int skip;
        Kind kind;
        QString cause;
    };
    const Fault faults[] = {
        {"journal full at once", Target::Journal, Call::Write, SQLITE_FULL, 0, Kind::DiskFull, full},
        {"journal full on its second write", Target::Journal, Call::Write, SQLITE_FULL, 1, Kind::DiskFull, full},
        {"journal sync fails", Target::Journal, Call::Sync, SQLITE_IOERR_FSYNC, 0, Kind::General, ioerr},
        {"database full", Target::MainFile, Call::Write, SQLITE_FULL, 0, Kind::DiskFull, full},
        {"database write error", Target::MainFile, Call::Write, SQLITE_IOERR_WRITE, 0, Kind::General, ioerr},
        {"database sync fails", Target::MainFile, Call::Sync, SQLITE_IOERR_FSYNC, 0, Kind::General, ioerr},
    };
    for (const char* op : {"add", "change", "delete"})
        for (const Fault& f : faults)
            QTest::addRow("%s, %s", op, f.name)
                << QString::fromLatin1(op) << f.target << f.call << f.rc << f.skip << f.kind << f.cause;
}

void TestFaults::failedWriteKeepsValuesAndFile()
{
    QFETCH(QString, operation);
    QFETCH(faultvfs::Target, target);
    QFETCH(faultvfs::Call, call);
    QFETCH(int, rc);
    QFETCH(int, skip);
    QFETCH(core::Error::Kind, kind);
    QFETCH(QString, cause);

    testing_support::TestVault vault;
    vault.fill(40);
    const auto before = vault.rows();
    const QByteArray hashBefore = fileHash(vault.databasePath());

    store::ConnectionSettings conn = vault.connection();
    conn.vfs = faultvfs::Name;
    auto db = store::Database::open(conn);
    store::Recordset rs(*db);
    rs.open();

    // Long values so that the write spans several pages of the file and of the journal.
    const QString typed = QStringLiteral("typed by the user ").repeated(300);
    const int row = 7;
    if (operation == QLatin1String("add")) {
        rs.addNew();
        rs.setValue(store::FieldDomainName, QStringLiteral("new.example"));
        rs.setValue(store::FieldPassword, typed);
    } else {
        rs.moveTo(row);
        if (operation == QLatin1String("change"))
            rs.setValue(store::FieldPassword, typed);
    }
    auto write = [&] {
        if (operation == QLatin1String("delete"))
            rs.deleteRecord();
        else
            rs.update();
    };

    faultvfs::arm(target, call, rc, skip);
    bool failed = false;
    try {
        write();
    } catch (const core::Error& e) {
        failed = true;
        QCOMPARE(e.kind(), kind);
        QVERIFY2(e.text().contains(QDir::toNativeSeparators(vault.databasePath())), qPrintable(e.text()));
        QVERIFY2(e.text().contains(cause), qPrintable(e.text()));
    }
    const int injected = faultvfs::failures();
    faultvfs::disarm();
    if (injected == 0) {
        // This operation never makes that call (a delete need not grow the file): nothing to prove.
        QVERIFY(!failed);
        QSKIP("the operation does not reach the failing call");
    }
    QVERIFY2(failed, "a failed write was reported as a success");

    // What was typed is still pending; the row to delete is still there.
    if (operation == QLatin1String("delete")) {
        QCOMPARE(rs.currentRow(), row);
        QVERIFY(!rs.isDeleted(row));
        QCOMPARE(rs.liveCount(), 40);
    } else {
        QVERIFY(rs.isEditing());
        QCOMPARE(rs.value(store::FieldPassword), store::Value(typed));
    }

    // Another connection (through the plain VFS) sees exactly what was there before.
    {
        auto other = vault.openDatabase();
        QCOMPARE(integrityCheck(*other), QStringLiteral("ok"));
    }
    QCOMPARE(vault.rows(), before);
    if (target == Target::Journal)
        QCOMPARE(fileHash(vault.databasePath()), hashBefore); // the file itself was never touched

    // With room on the disk again, the same command saves what was typed.
    write();
    const auto after = vault.rows();
    if (operation == QLatin1String("add")) {
        QCOMPARE(after.size(), before.size() + 1);
        QCOMPARE(after.back().values[store::FieldPassword], store::Value(typed));
    } else if (operation == QLatin1String("change")) {
        QCOMPARE(after[size_t(row)].values[store::FieldPassword], store::Value(typed));
    } else {
        QCOMPARE(after.size(), before.size() - 1);
    }
    auto check = vault.openDatabase();
    QCOMPARE(integrityCheck(*check), QStringLiteral("ok"));
}

// A vault made before records had identities gains them in one transaction on its first open with
// write access. A full disk then leaves the file as it was, and the vault still opens and reads.
void TestFaults::olderVaultUpgradeIsOneTransaction_data()
{
    QTest::addColumn<faultvfs::Target>("target");
    QTest::addColumn<int>("skip");
    QTest::addColumn<int>("from"); // the older vault's schema version

    // The journal grows first, so on a full disk it is what fails. (This VFS fails every later
    // write of the file too, which a full disk would not: the rollback rewrites pages in place.)
    for (int from : {0, 1}) {
        QTest::addRow("from %d, journal full at once", from) << Target::Journal << 0 << from;
        QTest::addRow("from %d, journal full on its second write", from) << Target::Journal << 1 << from;
        QTest::addRow("from %d, journal full on its fifth write", from) << Target::Journal << 4 << from;
    }
}

void TestFaults::olderVaultUpgradeIsOneTransaction()
{
    QFETCH(faultvfs::Target, target);
    QFETCH(int, skip);
    QFETCH(int, from);

    testing_support::TestVault vault;
    vault.fill(200);
    const auto before = vault.rows(); // read before it is made old: any later open upgrades it
    {
        auto db = vault.openDatabase();
        if (from == 0)
            db->exec("BEGIN; DROP TRIGGER InfoInserted; DROP TRIGGER InfoUpdated; DROP TRIGGER InfoDeleted;"
                     "DROP TABLE RecordMeta; DROP TABLE Tombstone; DROP TABLE History; DROP TABLE RecordExtra;"
                     "PRAGMA user_version = 0; COMMIT");
        else
            db->exec("BEGIN; DROP TABLE RecordExtra; DROP TABLE History;"
                     "CREATE TABLE History (HistoryID INTEGER PRIMARY KEY AUTOINCREMENT, Uuid BLOB NOT NULL, "
                     "Modified INTEGER NOT NULL, DomainName TEXT, EMail TEXT, AccountName TEXT, Password TEXT, "
                     "MoreInformation TEXT, Replaced INTEGER NOT NULL);"
                     "CREATE INDEX HistoryByUuid ON History (Uuid);"
                     "DROP TRIGGER InfoDeleted; CREATE TRIGGER InfoDeleted AFTER DELETE ON Info BEGIN "
                     "INSERT OR REPLACE INTO Tombstone (Uuid, Deleted) SELECT Uuid, Modified + 1 FROM RecordMeta "
                     "WHERE ID = OLD.ID; DELETE FROM RecordMeta WHERE ID = OLD.ID; END;"
                     "PRAGMA user_version = 1; COMMIT");
    }
    store::ConnectionSettings conn = vault.connection();
    conn.vfs = faultvfs::Name;

    faultvfs::arm(target, Call::Write, SQLITE_FULL, skip);
    std::unique_ptr<store::Database> db;
    try {
        db = store::Database::open(conn);
    } catch (const core::Error& e) {
        faultvfs::disarm();
        QFAIL(qPrintable(e.text()));
    }
    const int injected = faultvfs::failures();
    faultvfs::disarm();
    QVERIFY(injected > 0);
    QCOMPARE(db->schema(), from);
    store::Recordset rs(*db);
    rs.open();
    QCOMPARE(rs.liveCount(), 200);
    QCOMPARE(integrityCheck(*db), QStringLiteral("ok"));
    {
        // Nothing of the upgrade is in the file.
        store::Statement tables(*db, "SELECT count(*) FROM sqlite_master WHERE name IN "
                                     "('RecordMeta', 'Tombstone', 'History', 'InfoInserted', 'RecordExtra')");
        QVERIFY(tables.step());
        QCOMPARE(tables.integer(0), from == 0 ? 0 : 4);
        store::Statement columns(*db, "SELECT count(*) FROM sqlite_master WHERE name = 'History' "
                                      "AND sql LIKE '%Cause%'");
        QVERIFY(columns.step());
        QCOMPARE(columns.integer(0), 0);
    }
    db.reset();

    // With room on the disk again the upgrade is made whole.
    auto again = store::Database::open(conn);
    QCOMPARE(again->schema(), store::SchemaCurrent);
    store::Statement ids(*again, "SELECT count(DISTINCT m.Uuid) FROM Info i JOIN RecordMeta m ON m.ID = i.ID");
    QVERIFY(ids.step());
    QCOMPARE(ids.integer(0), 200);
    QCOMPARE(vault.rows(), before);
}

// Root ignores permission bits, so the writer runs as "nobody" when the suite runs as root; as any
// other user the bits work as they are.
void TestFaults::readOnlyFailsAtFirstWrite_data()
{
    QTest::addColumn<int>("fileMode");
    QTest::addColumn<int>("folderMode");
    QTest::addColumn<bool>("writes");
    QTest::newRow("writable (control)") << 0600 << 0700 << true;
    QTest::newRow("read-only file") << 0400 << 0700 << false;
    QTest::newRow("read-only folder") << 0600 << 0500 << false;
    QTest::newRow("both read-only") << 0400 << 0500 << false;
}

void TestFaults::readOnlyFailsAtFirstWrite()
{
    QFETCH(int, fileMode);
    QFETCH(int, folderMode);
    QFETCH(bool, writes);

    testing_support::TestVault vault;
    vault.fill(5);
    const QString dbPath = vault.databasePath();
    const QString dataDir = QFileInfo(dbPath).absolutePath();
    const bool root = ::geteuid() == 0;
    if (root) {
        chownTree(vault.dir(), Nobody);
        QVERIFY(::chmod(QFile::encodeName(vault.dir()).constData(), 0755) == 0);
    }
    QVERIFY(::chmod(QFile::encodeName(dbPath).constData(), mode_t(fileMode)) == 0);
    QVERIFY(::chmod(QFile::encodeName(dataDir).constData(), mode_t(folderMode)) == 0);
    const QByteArray hashBefore = fileHash(dbPath);

    // As root the helper runs as nobody, who may not be able to enter the build folder.
    QTemporaryDir bin;
    const QString helper = root ? testing_support::runnableByAll(helperPath(), bin.path()) : helperPath();
    QVERIFY(!helper.isEmpty());
    QProcess p;
    if (root)
        p.setChildProcessModifier([] {
            if (::setgroups(0, nullptr) != 0 || ::setgid(Nobody) != 0 || ::setuid(Nobody) != 0)
                ::_exit(99);
        });
    p.start(helper, {QStringLiteral("try-write"), vault.settingsPath()});
    QVERIFY2(p.waitForFinished(60000), qPrintable(p.errorString()));
    const QList<QByteArray> lines = p.readAllStandardOutput().trimmed().split('\n');
    ::chmod(QFile::encodeName(dataDir).constData(), 0700);
    ::chmod(QFile::encodeName(dbPath).constData(), 0600);
    if (root)
        chownTree(vault.dir(), 0);

    QVERIFY2(lines.size() >= 3, qPrintable(QString::fromUtf8(lines.join('\n'))));
    QCOMPARE(lines[0], QByteArray("OPENED")); // not at start
    QCOMPARE(lines[1], QByteArray("READ 5")); // reading works
    if (writes) {
        QCOMPARE(lines[2], QByteArray("WROTE"));
        return;
    }
    const QString error = QString::fromUtf8(lines[2]);
    QVERIFY2(error.startsWith(QStringLiteral("ERROR %1 ").arg(int(Kind::ReadOnly))), qPrintable(error));
    QVERIFY2(error.contains(QDir::toNativeSeparators(dbPath)), qPrintable(error));
    QVERIFY2(error.contains(QStringLiteral("read-only")), qPrintable(error));
    QCOMPARE(fileHash(dbPath), hashBefore);
    QCOMPARE(vault.rows().size(), size_t(5));
}

QTEST_GUILESS_MAIN(TestFaults)
#include "test_faults.moc"
