// SPDX-License-Identifier: GPL-3.0-or-later
#include "search/scan.h"

#include "testvault.h"

#include "store/database.h"
#include "store/matchkey.h"
#include "ui/datacontrol.h"

#include <QLineEdit>
#include <QSignalSpy>
#include <QtTest>

#include <sqlite3.h>

using testing_support::TestVault;

// The two scans on their own, over record sets that change under them.
class TestSearchScan : public QObject {
    Q_OBJECT
private slots:
    void keysFollowChangesOfTheRecordSet();
    void listenersHearOnlyWhereTheWalkEnded();
    void scansWithoutRecordSet();
    void stuckMoveDoesNotHang();
    void storedBytesFollowTheMatchRules_data();
    void storedBytesFollowTheMatchRules();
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

void TestSearchScan::storedBytesFollowTheMatchRules_data()
{
    // Values as another program may have written them, and what is searched for. Whether they
    // match is what the match key of the decoded text says; the scans compare most of them in
    // their stored bytes, so every kind of byte is here.
    QTest::addColumn<std::optional<QByteArray>>("stored");
    QTest::addColumn<QString>("wanted");
    auto row = [](const char* name, std::optional<QByteArray> stored, const QString& wanted) {
        QTest::newRow(name) << stored << wanted;
    };
    row("letter case", QByteArray("User4@Mail"), "uSER4@mAIL");
    row("spaces around the value", QByteArray("  user4  "), "USER4");
    row("spaces around the text", QByteArray("user4"), "  user4 ");
    row("inner space counts", QByteArray("user 4"), "user4");
    row("tab is not trimmed", QByteArray("\tuser4"), "user4");
    row("no-break space is not trimmed", QByteArray("\xc2\xa0user4"), "user4");
    row("sharp s",
        QByteArray("stra\xc3\x9f"
                   "e"),
        "STRASSE");
    row("long s", QByteArray("\xc5\xbfite"), "SITE");
    row("dotless i",
        QByteArray("\xc4\xb1"
                   "d"),
        "ID");
    row("umlaut", QByteArray("\xc3\xa4rger"), QStringLiteral("ÄRGER"));
    row("ASCII value, other text", QByteArray("AERGER"), QStringLiteral("ÄRGER"));
    row("NUL inside", QByteArray("a\0b", 3), QString::fromUtf8("a\0B", 3));
    row("NUL against nothing", QByteArray("ab\0", 3), "ab");
    row("invalid UTF-8", QByteArray("x\xffy"), QStringLiteral("X\uFFFDY"));
    row("spaces only, spaces searched", QByteArray("   "), " ");
    row("empty, spaces searched", QByteArray(""), "   ");
    row("Null, spaces searched", std::nullopt, "   ");
    row("Null, its text searched", std::nullopt, "null");
}

void TestSearchScan::storedBytesFollowTheMatchRules()
{
    QFETCH(std::optional<QByteArray>, stored);
    QFETCH(QString, wanted);
    const bool matches = stored && store::matchKey(QString::fromUtf8(*stored)) == store::matchKey(wanted);

    TestVault vault;
    vault.fill(3);
    {
        auto db = vault.openDatabase();
        store::Statement st(*db, "UPDATE Info SET AccountName = ? WHERE AccountName = 'user1'");
        if (stored)
            st.bindText(1, *stored);
        st.step();
    }
    auto db = vault.openDatabase();
    store::Recordset rs(*db);
    rs.open();
    search::KeyCache keys;
    for (search::KeyCache* cache : {&keys, &keys, static_cast<search::KeyCache*>(nullptr)}) {
        search::findValue(&rs, QStringLiteral("AccountName"), wanted, cache);
        QCOMPARE(rs.currentRow(), matches ? 1 : -1);
        QCOMPARE(rs.isEOF(), !matches);
    }
    // The same rules over the values the walk reads one record at a time (pending values).
    rs.moveFirst();
    rs.setValue(store::FieldDomainName, QStringLiteral("pending"));
    search::findValue(&rs, QStringLiteral("AccountName"), wanted, &keys);
    QCOMPARE(rs.currentRow(), matches ? 1 : -1);

    // ID as its decimal text.
    search::findValue(&rs, QStringLiteral("id"), QStringLiteral(" %1 ").arg(rs.rowId(2)), &keys);
    QCOMPARE(rs.currentRow(), 2);
    search::findId(&rs, QString::number(rs.rowId(1)));
    QCOMPARE(rs.currentRow(), 1);
}

QTEST_MAIN(TestSearchScan)
#include "test_searchscan.moc"
