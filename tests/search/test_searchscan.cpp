#include "search/scan.h"

#include "testvault.h"

#include "store/database.h"
#include "ui/datacontrol.h"

#include <QLineEdit>
#include <QSignalSpy>
#include <QtTest>

using testing_support::TestVault;

// The two scans on their own, over record sets that change under them.
class TestSearchScan : public QObject {
    Q_OBJECT
private slots:
    void keysFollowChangesOfTheRecordSet();
    void listenersHearOnlyWhereTheWalkEnded();
    void scansWithoutRecordSet();
    void stuckMoveDoesNotHang();
};

void TestSearchScan::keysFollowChangesOfTheRecordSet()
{
    TestVault vault;
    vault.fill(6);
    auto db = vault.openDatabase();
    store::Recordset rs(*db);
    rs.open();
    search::KeyCache keys;
    const QString field = QStringLiteral("AccountName");

    search::findValue(&rs, field, QStringLiteral("user4"), &keys);
    QCOMPARE(rs.currentRow(), 4);

    // Changed through this record set: the old value no longer matches, the new one does.
    rs.moveTo(2);
    rs.setValue(store::FieldAccountName, QStringLiteral("Renamed"));
    search::findValue(&rs, field, QStringLiteral("RENAMED"), &keys); // the move writes it first
    QCOMPARE(rs.currentRow(), 2);
    search::findValue(&rs, field, QStringLiteral("user2"), &keys);
    QVERIFY(rs.isEOF());

    // Added, deleted.
    rs.addNew();
    rs.setValue(store::FieldAccountName, QStringLiteral("late"));
    rs.update();
    search::findValue(&rs, field, QStringLiteral("late"), &keys);
    QCOMPARE(rs.currentRow(), 6);
    rs.moveTo(4);
    rs.deleteRecord();
    search::findValue(&rs, field, QStringLiteral("user4"), &keys);
    QVERIFY(rs.isEOF());

    // Read again, with rows another connection wrote meanwhile.
    {
        auto other = vault.openDatabase();
        other->exec("UPDATE Info SET AccountName = 'outside' WHERE AccountName = 'user0'");
    }
    rs.open();
    search::findValue(&rs, field, QStringLiteral("outside"), &keys);
    QCOMPARE(rs.currentRow(), 0);
    search::findValue(&rs, field, QStringLiteral("user4"), &keys);
    QVERIFY(rs.isEOF());

    // The same answers without the cache.
    search::findValue(&rs, field, QStringLiteral("user5"));
    QCOMPARE(rs.currentRow(), 4);
}

void TestSearchScan::listenersHearOnlyWhereTheWalkEnded()
{
    TestVault vault;
    vault.fill(50);
    ui::DataControl control;
    QLineEdit domain;
    control.open(vault.connection());
    control.bind(&domain, store::FieldDomainName);
    store::Recordset* rs = control.recordset();
    QSignalSpy moves(rs, &store::Recordset::currentChanged);

    search::findValue(rs, QStringLiteral("EMail"), QStringLiteral("USER40@mail.example"));
    QCOMPARE(moves.count(), 1);
    QCOMPARE(domain.text(), QStringLiteral("site40.example"));

    search::findId(rs, QStringLiteral(" 7 "));
    QCOMPARE(moves.count(), 2);
    QCOMPARE(rs->currentRow(), 6);
    QCOMPARE(domain.text(), QStringLiteral("site6.example"));

    search::findId(rs, QStringLiteral("999"));
    QVERIFY(rs->isEOF());
    QVERIFY(domain.text().isEmpty());
    QVERIFY(!rs->signalsBlocked());
}

void TestSearchScan::scansWithoutRecordSet()
{
    // Every step fails: the scans end without moving anything and without throwing.
    search::findValue(nullptr, QStringLiteral("ID"), QStringLiteral("1"));
    search::findId(nullptr, QStringLiteral("1"));

    TestVault vault;
    auto db = vault.openDatabase();
    store::Recordset closed(*db);
    search::findValue(&closed, QStringLiteral("ID"), QStringLiteral("1"));
    search::findId(&closed, QStringLiteral("1"));
    QCOMPARE(closed.state(), int(store::Recordset::adStateClosed));
}

void TestSearchScan::stuckMoveDoesNotHang()
{
    // Pending values that cannot be written make every MoveNext fail where it stands.
    TestVault vault;
    vault.fill(3);
    auto db = vault.openDatabase();
    store::Recordset rs(*db);
    rs.open();
    rs.setValue(store::FieldAccountName, QStringLiteral("pending"));
    {
        auto other = vault.openDatabase();
        other->exec("DELETE FROM Info WHERE AccountName = 'user0'");
    }
    search::findId(&rs, QStringLiteral("3"));
    QCOMPARE(rs.currentRow(), 0);
    QCOMPARE(rs.value(store::FieldAccountName), QStringLiteral("pending")); // kept, not lost
}

QTEST_MAIN(TestSearchScan)
#include "test_searchscan.moc"
