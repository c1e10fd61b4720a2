// SPDX-License-Identifier: GPL-3.0-or-later
// The one write path for records: what it does when another program changed the record between
// the read and the write, and when a synchroniser renames a newer file over the vault mid-write.

#include "replacingvfs.h"
#include "storetest.h"
#include "testvault.h"

#include "store/database.h"
#include "store/history.h"
#include "store/records.h"
#include "store/schema.h"
#include "sync/merge.h"

#include <QtTest>

#include <functional>

using namespace storetest;
using core::Error;
using store::Database;
using store::RecordAsRead;
using store::RecordChange;
using store::Records;
using testing_support::TestVault;

namespace {

using Sql = QByteArray;
using Write = std::function<void(Records&, const RecordAsRead&)>;
using Point = replacingvfs::Point;

QString valueOf(Database& db, const char* column, qint64 id)
{
    store::Statement s(db, QByteArray("SELECT ").append(column).append(" FROM Info WHERE ID = ?").constData());
    s.bind(1, id);
    return s.step() ? s.text(0).value_or(QStringLiteral("<null>")) : QStringLiteral("<gone>");
}

int historyOf(Database& db, const QByteArray& uuid)
{
    store::Statement s(db, "SELECT count(*) FROM History WHERE Uuid = ?");
    s.bindBlob(1, uuid);
    s.step();
    return int(s.integer(0));
}

QString otpOf(Database& db, const QByteArray& uuid)
{
    return store::RecordExtras(db).get(uuid, QStringLiteral("otp")).value_or(QStringLiteral("<none>"));
}

// Record 2 as a reader saw it, the extra among what it read.
RecordAsRead readRecord(Database& db, qint64 id)
{
    RecordAsRead r;
    for (const store::AccountRecord& rec : Records(db).readAll())
        if (rec.id == id)
            r = RecordAsRead::of(rec);
    r.uuid = store::uuidOf(db, id);
    r.extras[QStringLiteral("otp")] = store::RecordExtras(db).get(r.uuid, QStringLiteral("otp"));
    return r;
}

const Write setPassword = [](Records& records, const RecordAsRead& asRead) {
    records.setField(asRead, store::FieldPassword, QStringLiteral("written"));
};
const Write setExtra = [](Records& records, const RecordAsRead& asRead) {
    RecordChange change;
    change.extras[QStringLiteral("otp")] = QStringLiteral("otpauth://totp/written?secret=JBSWY3DPEHPK3PXP");
    records.update(asRead, change);
};
const Write removeIt = [](Records& records, const RecordAsRead& asRead) { records.remove(asRead); };

} // namespace

Q_DECLARE_METATYPE(Write)
Q_DECLARE_METATYPE(replacingvfs::Point)

class TestRecords : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        syncing::followReplacedFiles(); // as each program does at start
        replacingvfs::install();
    }
    void cleanup() { replacingvfs::disarm(); }
    void changeElsewhereBetweenReadAndWrite_data();
    void changeElsewhereBetweenReadAndWrite();
    void newerFileRenamedOverTheVaultMidWrite_data();
    void newerFileRenamedOverTheVaultMidWrite();
    void storedBytesThatAreNotUtf8StillMatch();
    void appendAllIsAllOrNothing();
    void theBrowsersTableIsMadeWithTheSchema_data();
    void theBrowsersTableIsMadeWithTheSchema();
};

void TestRecords::changeElsewhereBetweenReadAndWrite_data()
{
    QTest::addColumn<Sql>("elsewhere");    // what another program wrote after the read
    QTest::addColumn<Write>("write");      // what is written here on record 2
    QTest::addColumn<int>("error");        // -1: none; else the Error::Kind
    QTest::addColumn<QString>("password"); // record 2's password afterwards

    const Sql nothing;
    const Sql otherField = "UPDATE Info SET EMail = 'there@mail' WHERE ID = 2";
    const Sql samePassword = "UPDATE Info SET Password = 'there' WHERE ID = 2";
    const Sql otherRecord = "UPDATE Info SET Password = 'there' WHERE ID = 1";
    const Sql deleted = "DELETE FROM Info WHERE ID = 2";
    const Sql extraChanged = "UPDATE RecordExtra SET Value = 'otpauth://totp/there?secret=GEZDGNBV' WHERE Name = 'otp'";
    const int conflict = int(Error::Kind::Conflict);

    QTest::newRow("set a field, nothing elsewhere") << nothing << setPassword << -1 << "written";
    QTest::newRow("set a field, another record changed") << otherRecord << setPassword << -1 << "written";
    // Only the columns being written are checked: another field's change stays, beside this one.
    QTest::newRow("set a field, another field changed") << otherField << setPassword << -1 << "written";
    QTest::newRow("set a field, the same field changed") << samePassword << setPassword << conflict << "there";
    QTest::newRow("set a field, the record deleted") << deleted << setPassword << conflict << "<gone>";
    QTest::newRow("set an extra, nothing elsewhere") << nothing << setExtra << -1 << "p2";
    QTest::newRow("set an extra, a field changed") << samePassword << setExtra << -1 << "there";
    QTest::newRow("set an extra, the extra changed") << extraChanged << setExtra << conflict << "p2";
    QTest::newRow("delete, nothing elsewhere") << nothing << removeIt << -1 << "<gone>";
    QTest::newRow("delete, another field changed") << otherField << removeIt << conflict << "p2";
    QTest::newRow("delete, another record changed") << otherRecord << removeIt << -1 << "<gone>";
    QTest::newRow("delete, the record deleted") << deleted << removeIt << conflict << "<gone>";
}

void TestRecords::changeElsewhereBetweenReadAndWrite()
{
    QFETCH(Sql, elsewhere);
    QFETCH(Write, write);
    QFETCH(int, error);
    QFETCH(QString, password);

    TestVault vault;
    vault.add("a", "e1", "u1", "p1", "n1");
    vault.add("b", "e2", "u2", "p2", "n2");
    auto db = vault.openDatabase();
    const QByteArray uuid = store::uuidOf(*db, 2);
    store::RecordExtras(*db).set(uuid, QStringLiteral("otp"), QStringLiteral("otpauth://totp/b?secret=JBSWY3DP"));
    const RecordAsRead asRead = readRecord(*db, 2);
    if (!elsewhere.isEmpty())
        vault.openDatabase()->exec(elsewhere.constData());

    Records records(*db);
    const auto err = errorFrom([&] { write(records, asRead); });
    if (error < 0) {
        QVERIFY2(!err, err ? qPrintable(err->text()) : "");
    } else {
        QVERIFY(err);
        QCOMPARE(err->kind(), Error::Kind(error));
        QVERIFY2(err->text().contains(QLatin1String("another program changed or deleted it after Tresk read it")),
                 qPrintable(err->text()));
    }
    QCOMPARE(valueOf(*db, "Password", 2), password);
    // The extra changes only when setting it went through.
    const bool extraWritten = error < 0 && QByteArray(QTest::currentDataTag()).startsWith("set an extra");
    if (password != QLatin1String("<gone>"))
        QCOMPARE(otpOf(*db, uuid).contains(QLatin1String("/written?")), extraWritten);
    // The version a write replaced (a deleted record's last one) is in History; a write that met
    // a conflict keeps nothing, as the version there is still the record.
    QCOMPARE(historyOf(*db, uuid), error < 0 ? 1 : 0);
}

void TestRecords::newerFileRenamedOverTheVaultMidWrite_data()
{
    QTest::addColumn<Point>("point");
    QTest::addColumn<int>("times");   // how many tries find the file replaced
    QTest::addColumn<Sql>("there");   // what the newer file changed
    QTest::addColumn<Write>("write"); // what is written here on record 2
    QTest::addColumn<int>("error");   // -1: none; else the Error::Kind
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("first"); // record 1's password: the newer file's change is kept

    const Sql otherRecord = "UPDATE Info SET Password = 'there' WHERE ID = 1";
    const Sql sameRecord = "UPDATE Info SET Password = 'there' WHERE ID = 2";
    for (const Point point : {Point::FirstChange, Point::Commit}) {
        const QByteArray at = point == Point::FirstChange ? "before the first change, " : "as the commit starts, ";
        QTest::newRow(at + "set a field, another record newer there")
            << point << 1 << otherRecord << setPassword << -1 << "written"
            << "there";
        QTest::newRow(at + "set an extra, another record newer there")
            << point << 1 << otherRecord << setExtra << -1 << "p2"
            << "there";
        QTest::newRow(at + "delete, another record newer there")
            << point << 1 << otherRecord << removeIt << -1 << "<gone>"
            << "there";
    }
    // The write runs again on the newer file, where the record was changed: a change made elsewhere.
    QTest::newRow("before the first change, set a field, the same record newer there")
        << Point::FirstChange << 1 << sameRecord << setPassword << int(Error::Kind::Conflict) << "there"
        << "p1";
    QTest::newRow("before the first change, four times")
        << Point::FirstChange << 4 << otherRecord << setPassword << -1 << "written"
        << "there";
    // Replaced at every try: the failure stands, and nothing of the write is anywhere.
    QTest::newRow("before the first change, every try") << Point::FirstChange << store::ReplacedRetries << otherRecord
                                                        << setPassword << int(Error::Kind::Replaced) << "p2"
                                                        << "there";
}

void TestRecords::newerFileRenamedOverTheVaultMidWrite()
{
    QFETCH(Point, point);
    QFETCH(int, times);
    QFETCH(Sql, there);
    QFETCH(Write, write);
    QFETCH(int, error);
    QFETCH(QString, password);
    QFETCH(QString, first);

    TestVault vault;
    vault.add("a", "e1", "u1", "p1", "n1");
    vault.add("b", "e2", "u2", "p2", "n2");
    auto db = vault.openDatabase();
    const RecordAsRead asRead = readRecord(*db, 2);
    const QString file = vault.databasePath();
    replacingvfs::arm(file, point, times, [&] {
        replacingvfs::replaceWithCopy(file, [&](const QString& copy) {
            store::ConnectionSettings c = vault.connection();
            c.databaseFile = copy;
            Database::open(c)->exec(there.constData());
        });
    });
    Records records(*db);
    const auto err = errorFrom([&] { write(records, asRead); });
    QCOMPARE(replacingvfs::fired(), times);
    replacingvfs::disarm();
    if (error < 0) {
        QVERIFY2(!err, err ? qPrintable(err->text()) : "");
    } else {
        QVERIFY(err);
        QCOMPARE(err->kind(), Error::Kind(error));
    }
    // What the file on disk holds now, through a connection of its own.
    auto now = vault.openDatabase();
    QCOMPARE(valueOf(*now, "Password", 2), password);
    QCOMPARE(valueOf(*now, "Password", 1), first);
}

void TestRecords::storedBytesThatAreNotUtf8StillMatch()
{
    // Another program wrote bytes that are not UTF-8; the record read back as those bytes is the
    // record as stored, not a change made elsewhere.
    TestVault vault;
    vault.add("a", "e1", "u1", "p1", "n1");
    auto db = vault.openDatabase();
    db->exec("UPDATE Info SET EMail = CAST(x'ff61' AS TEXT) WHERE ID = 1");
    RecordAsRead asRead;
    asRead.id = 1;
    {
        store::Statement s(*db, store::SelectInfo);
        QVERIFY(s.step());
        for (int f = store::FieldDomainName; f < store::FieldCount; ++f)
            if (const auto bytes = s.textBytes(f))
                asRead.values[size_t(f)] = bytes->toByteArray();
    }
    Records records(*db);
    records.setField(asRead, store::FieldEMail, QStringLiteral("fixed@mail"));
    QCOMPARE(valueOf(*db, "EMail", 1), QStringLiteral("fixed@mail"));
}

void TestRecords::appendAllIsAllOrNothing()
{
    TestVault vault;
    vault.add("a", "e1", "u1", "p1", "n1");
    auto db = vault.openDatabase();
    std::vector<store::AccountRecord> rows{testing_support::record("b", "e", "u", "p", "n"),
                                           testing_support::record("c", "e", "u", "p", "n")};
    rows[0].extras[QStringLiteral("otp")] = QStringLiteral("otpauth://totp/b?secret=JBSWY3DP");
    rows[1].extras[QString()] = QStringLiteral("an extra without a name is refused");
    QVERIFY(errorFrom([&] { Records(*db).appendAll(rows); }));
    QCOMPARE(Records(*db).readAll().size(), size_t(1));
    rows[1].extras.clear();
    Records(*db).appendAll(rows);
    const auto all = Records(*db).readAll();
    QCOMPARE(all.size(), size_t(3));
    QCOMPARE(all[1].extras, rows[0].extras);
    QCOMPARE(all[2].values[store::FieldDomainName], QStringLiteral("c"));
}

void TestRecords::theBrowsersTableIsMadeWithTheSchema_data()
{
    QTest::addColumn<bool>("madeBefore"); // a vault from before the schema made the table
    QTest::addColumn<bool>("table");      // BrowserAssociation is there afterwards

    QTest::newRow("a new vault") << false << true;
    QTest::newRow("a vault made before, opened to write") << true << true;
}

void TestRecords::theBrowsersTableIsMadeWithTheSchema()
{
    QFETCH(bool, madeBefore);
    QFETCH(bool, table);

    TestVault vault;
    vault.add("a", "e1", "u1", "p1", "n1");
    if (madeBefore)
        vault.openDatabase()->exec("DROP TABLE BrowserAssociation");
    auto db = vault.openDatabase();
    store::Statement s(*db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'BrowserAssociation'");
    QVERIFY(s.step());
    QCOMPARE(s.integer(0) == 1, table);
    QCOMPARE(Records(*db).readAll().size(), size_t(1)); // and it reads as before
}

QTEST_GUILESS_MAIN(TestRecords)
#include "test_records.moc"
