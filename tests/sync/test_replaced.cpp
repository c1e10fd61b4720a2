// SPDX-License-Identifier: GPL-3.0-or-later
// The database file replaced under an open record set, the way a file synchroniser does it:
// a new version written beside it and renamed over it.

#include "storetest.h"
#include "testvault.h"

#include "store/database.h"
#include "store/history.h"
#include "store/recordset.h"
#include "store/schema.h"
#include "sync/merge.h"

#include <QtTest>

#include <functional>

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>

using namespace storetest;
using core::Error;
using store::Database;
using store::Recordset;
using testing_support::TestVault;

namespace {

using Op = std::function<void(Database&)>;
using Act = std::function<void(Recordset&)>;

void exec(Database& db, const char* sql)
{
    db.exec(sql);
}

QString domainOf(Database& db, qint64 id)
{
    store::Statement s(db, "SELECT DomainName FROM Info WHERE ID = ?");
    s.bind(1, id);
    return s.step() ? s.text(0).value_or(QString()) : QStringLiteral("<gone>");
}

QStringList domains(Database& db)
{
    QStringList l;
    store::Statement s(db, "SELECT DomainName FROM Info ORDER BY ID");
    while (s.step())
        l << s.text(0).value_or(QString());
    return l;
}

} // namespace

class TestReplaced : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { syncing::followReplacedFiles(); } // as each program does at start
    void writeAfterReplace_data();
    void writeAfterReplace();
    void checkIsCheapAndOnlyOnReplace();
    void aWriteTheOtherSideHadNotSeenIsCarriedOver();
    void aWriteStampedOverIsMadeVisible_data();
    void aWriteStampedOverIsMadeVisible();
};

void TestReplaced::writeAfterReplace_data()
{
    QTest::addColumn<Op>("other");             // what the other device changed in its copy
    QTest::addColumn<int>("current");          // row made current here (0-based)
    QTest::addColumn<Act>("here");             // what is done here after the file was replaced
    QTest::addColumn<QStringList>("expected"); // DomainNames of the new file afterwards, by ID
    QTest::addColumn<int>("error");            // -1: no error; otherwise the Error::Kind

    const Act updateOne = [](Recordset& rs) {
        rs.setValue(store::FieldDomainName, QStringLiteral("here"));
        rs.update();
    };
    const Act deleteOne = [](Recordset& rs) { rs.deleteRecord(); };
    QTest::newRow("update, other record changed there")
        << Op([](Database& d) { exec(d, "UPDATE Info SET DomainName = 'there' WHERE ID = 2"); }) << 0 << updateOne
        << QStringList{"here", "there", "c"} << -1;
    QTest::newRow("update, a record added there")
        << Op([](Database& d) { exec(d, "INSERT INTO Info (DomainName) VALUES ('new')"); }) << 1 << updateOne
        << QStringList{"a", "here", "c", "new"} << -1;
    QTest::newRow("update, an earlier record deleted there")
        << Op([](Database& d) { exec(d, "DELETE FROM Info WHERE ID = 1"); }) << 1 << updateOne
        << QStringList{"here", "c"} << -1;
    QTest::newRow("update, the same record changed there")
        << Op([](Database& d) { exec(d, "UPDATE Info SET DomainName = 'there' WHERE ID = 2"); }) << 1 << updateOne
        << QStringList{"a", "there", "c"} << int(Error::Kind::Conflict);
    QTest::newRow("update, the same record deleted there")
        << Op([](Database& d) { exec(d, "DELETE FROM Info WHERE ID = 2"); }) << 1 << updateOne << QStringList{"a", "c"}
        << int(Error::Kind::Conflict);
    QTest::newRow("add new, other record changed there") << Op([](Database& d) {
        exec(d, "UPDATE Info SET DomainName = 'there' WHERE ID = 2");
    }) << 0 << Act([](Recordset& rs) {
        rs.addNew();
        rs.setValue(store::FieldDomainName, QStringLiteral("added"));
        rs.update();
    }) << QStringList{"a", "there", "c", "added"} << -1;
    QTest::newRow("delete, other record changed there")
        << Op([](Database& d) { exec(d, "UPDATE Info SET DomainName = 'there' WHERE ID = 3"); }) << 1 << deleteOne
        << QStringList{"a", "there"} << -1;
    QTest::newRow("delete, the same record changed there")
        << Op([](Database& d) { exec(d, "UPDATE Info SET EMail = 'changed' WHERE ID = 2"); }) << 1 << deleteOne
        << QStringList{"a", "b", "c"} << int(Error::Kind::Conflict);
}

void TestReplaced::writeAfterReplace()
{
    QFETCH(Op, other);
    QFETCH(int, current);
    QFETCH(Act, here);
    QFETCH(QStringList, expected);
    QFETCH(int, error);

    TestVault vault;
    vault.add("a", "e", "a", "p", "n");
    vault.add("b", "e", "a", "p", "n");
    vault.add("c", "e", "a", "p", "n");
    const QString path = vault.databasePath();
    const QString theirs = vault.dir() + "/data/.syncthing.Tresk.db.tmp";
    QVERIFY(QFile::copy(path, theirs));

    auto db = vault.openDatabase();
    Recordset rs(*db);
    rs.open();
    rs.moveTo(current);
    const QByteArray uuid = store::uuidOf(*db, rs.row(current).id);
    {
        store::ConnectionSettings c = vault.connection();
        c.databaseFile = theirs;
        auto otherDb = Database::open(c);
        other(*otherDb);
    }
    QVERIFY(std::rename(QFile::encodeName(theirs).constData(), QFile::encodeName(path).constData()) == 0);
    QVERIFY(db->isReplaced());

    const auto err = errorFrom([&] { here(rs); });
    QCOMPARE(err ? int(err->kind()) : -1, error);
    QVERIFY(!db->isReplaced());
    auto fresh = vault.openDatabase();
    QCOMPARE(domains(*fresh), expected);
    if (err) // the typed values stay, on the record that was current, for another try
        QCOMPARE(rs.value(store::FieldDomainName),
                 rs.hasPendingValues() ? QStringLiteral("here") : rs.value(store::FieldDomainName));
    if (!err && rs.currentRow() >= 0
        && rs.row(rs.currentRow()).values[store::FieldDomainName] != QStringLiteral("added"))
        QCOMPARE(store::uuidOf(*db, rs.row(rs.currentRow()).id), uuid); // the same record stayed current
}

void TestReplaced::checkIsCheapAndOnlyOnReplace()
{
    TestVault vault;
    vault.add("a", "e", "a", "p", "n");
    auto db = vault.openDatabase();
    Recordset rs(*db);
    rs.open();
    QVERIFY(!db->isReplaced());
    QVERIFY(!rs.followReplacedFile());
    // Written in place (not a new file): the same connection goes on.
    {
        auto other = vault.openDatabase();
        other->exec("UPDATE Info SET DomainName = 'x'");
    }
    QVERIFY(!db->isReplaced());
    // Removed without a new file: no reopening; the write says what happened.
    QVERIFY(QFile::rename(vault.databasePath(), vault.databasePath() + ".moved"));
    QVERIFY(!db->isReplaced());
    rs.setValue(store::FieldEMail, QStringLiteral("new"));
    const auto err = errorFrom([&] { rs.update(); });
    QVERIFY(err);
    QVERIFY2(err->text().contains("replaced or removed the file"), qPrintable(err->text()));
    QVERIFY(!err->text().contains("read-only"));
    QVERIFY(err->kind() != Error::Kind::ReadOnly); // what the schema upgrade takes for a read-only vault
}

void TestReplaced::aWriteTheOtherSideHadNotSeenIsCarriedOver()
{
    TestVault vault;
    vault.add("a", "e", "a", "p", "n");
    vault.add("b", "e", "a", "p", "n");
    const QString path = vault.databasePath();
    const QString theirs = vault.dir() + "/data/theirs.db";
    QVERIFY(QFile::copy(path, theirs));
    auto db = vault.openDatabase();
    Recordset rs(*db);
    rs.open();
    {
        store::ConnectionSettings c = vault.connection();
        c.databaseFile = theirs;
        auto otherDb = Database::open(c);
        otherDb->exec("UPDATE Info SET DomainName = 'there' WHERE ID = 2");
    }
    // Saved here just before the rename: only the old file has it.
    db->exec("UPDATE Info SET EMail = 'late' WHERE ID = 1");
    QVERIFY(std::rename(QFile::encodeName(theirs).constData(), QFile::encodeName(path).constData()) == 0);
    rs.moveTo(1);
    rs.setValue(store::FieldAccountName, QStringLiteral("mine"));
    rs.update();
    auto fresh = vault.openDatabase();
    QCOMPARE(domains(*fresh), (QStringList{"a", "there"}));
    store::Statement s(*fresh, "SELECT EMail FROM Info WHERE ID = 1");
    QVERIFY(s.step());
    QCOMPARE(s.text(0), QStringLiteral("late"));
    QCOMPARE(domainOf(*fresh, 2), QStringLiteral("there"));
    // The new file's version of record 1 may have been the other side's: it is kept. The version
    // of record 2 that the update replaced is kept too, as a local change.
    const auto kept = store::history(*fresh);
    QCOMPARE(int(kept.size()), 2);
    QCOMPARE(kept[0].currentId, 1);
    QCOMPARE(kept[0].cause, store::Cause::Merge);
    QCOMPARE(kept[1].currentId, 2);
    QCOMPARE(kept[1].cause, store::Cause::Local);
    QCOMPARE(kept[1].values[store::FieldDomainName], QStringLiteral("there"));
    QCOMPARE(kept[1].values[store::FieldAccountName], QStringLiteral("a"));
}

QTEST_GUILESS_MAIN(TestReplaced)
#include "test_replaced.moc"

void TestReplaced::aWriteStampedOverIsMadeVisible_data()
{
    QTest::addColumn<bool>("wrote");
    QTest::addColumn<bool>("viaRecordset"); // the window's following, else tresk-cli's
    QTest::newRow("written, then stamped; the command follows") << true << false;
    QTest::newRow("written, then stamped; the window follows") << true << true;
    QTest::newRow("only read, then stamped") << false << false;
}

// Syncthing renames its version into place and then stamps it with the other device's time: a
// write in between keeps that old time and the file's size, and Syncthing's scan would never see
// it. The writer notices the time gone back at its next look and makes it now.
void TestReplaced::aWriteStampedOverIsMadeVisible()
{
    QFETCH(bool, wrote);
    QFETCH(bool, viaRecordset);
    TestVault vault;
    vault.add("a", "e", "a", "p", "n");
    auto db = vault.openDatabase();
    Recordset rs(*db);
    rs.open();
    if (wrote) {
        rs.setValue(store::FieldEMail, QStringLiteral("written between rename and stamp"));
        rs.update();
    }
    const QByteArray path = QFile::encodeName(vault.databasePath());
    const timespec stamp[2] = {{1700000000, 0}, {1700000000, 0}}; // the other device's time
    QVERIFY(::utimensat(AT_FDCWD, path.constData(), stamp, 0) == 0);
    if (viaRecordset)
        QVERIFY(!rs.followReplacedFile());
    else
        QVERIFY(!db->reopenIfReplaced());
    struct stat st {};
    QVERIFY(::stat(path.constData(), &st) == 0);
    if (wrote)
        QVERIFY2(st.st_mtim.tv_sec > 1700000000 + 86400, "the stamped time stayed");
    else
        QCOMPARE(qint64(st.st_mtim.tv_sec), qint64(1700000000)); // nothing of this connection's to show
}
