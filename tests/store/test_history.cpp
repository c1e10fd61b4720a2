// SPDX-License-Identifier: GPL-3.0-or-later
// History of the versions local writes replace, a record's extras, and the limit of versions a
// record keeps.

#include "storetest.h"
#include "testvault.h"

#include "store/database.h"
#include "store/extras.h"
#include "store/history.h"
#include "store/records.h"
#include "store/recordset.h"
#include "store/schema.h"
#include "sync/merge.h"

#include <QtTest>

using namespace storetest;
using core::Error;
using store::Cause;
using store::Database;
using store::Recordset;
using testing_support::TestVault;

namespace {

const QString Otp = QString::fromLatin1(store::ExtraOtp);

qint64 one(Database& db, const char* sql)
{
    store::Statement s(db, sql);
    return s.step() ? s.integer(0) : -1;
}

qint64 modifiedOf(Database& db, qint64 id)
{
    store::Statement s(db, "SELECT Modified FROM RecordMeta WHERE ID = ?");
    s.bind(1, id);
    return s.step() ? s.integer(0) : -1;
}

// A vault with records "one" and "two" and a record set over a connection keeping `limit`
// versions a record.
struct Fixture {
    TestVault vault;
    std::unique_ptr<Database> db;
    std::unique_ptr<Recordset> rs;

    explicit Fixture(int limit = store::DefaultHistoryMaxVersions)
    {
        vault.add("one", "e1", "a1", "p1", "n1");
        vault.add("two", "e2", "a2", "p2", "n2");
        store::ConnectionSettings c = vault.connection();
        c.historyMaxVersions = limit;
        db = Database::open(c);
        rs = std::make_unique<Recordset>(*db);
        rs->open();
    }
    QByteArray uuid(qint64 id) { return store::uuidOf(*db, id); }
    std::optional<QString> storedOtp(qint64 id) { return store::RecordExtras(*db).get(uuid(id), Otp); }
};

QStringList passwordsKept(Database& db, qint64 id)
{
    QStringList out;
    for (const auto& h : store::history(db, id))
        out << h.values[store::FieldPassword].value_or(QString());
    return out;
}

} // namespace

class TestHistory : public QObject {
    Q_OBJECT
private slots:
    void updateAndDeleteKeepWhatTheyReplace();
    void anUpdateThatChangesNothingKeepsNothing();
    void pendingExtraIsSavedWithTheRecord();
    void extraChangedElsewhereIsAConflict();
    void extraChangesStampTheRecord();
    void keepsAtMostTheLimit_data();
    void keepsAtMostTheLimit();
    void versionsOfOneMillisecondGoInTheOrderTheyWereKept();
    void theLimitComesFromThePreferences();
    void restoreBringsBackADeletedRecordWithItsExtras();
};

void TestHistory::updateAndDeleteKeepWhatTheyReplace()
{
    Fixture f;
    const qint64 savedOne = modifiedOf(*f.db, 1);
    f.rs->moveTo(0);
    f.rs->setValue(store::FieldPassword, QStringLiteral("p1-new"));
    f.rs->update();
    auto kept = store::history(*f.db, 1);
    QCOMPARE(int(kept.size()), 1);
    QCOMPARE(kept[0].values[store::FieldPassword], QStringLiteral("p1"));
    QCOMPARE(kept[0].values[store::FieldDomainName], QStringLiteral("one"));
    QCOMPARE(kept[0].modified, savedOne);
    QCOMPARE(kept[0].cause, Cause::Local);
    QCOMPARE(kept[0].currentId, 1);

    const QByteArray two = f.uuid(2);
    f.rs->moveTo(1);
    f.rs->deleteRecord();
    const auto all = store::history(*f.db);
    QCOMPARE(int(all.size()), 2);
    QCOMPARE(all[1].uuid, two);
    QCOMPARE(all[1].values[store::FieldPassword], QStringLiteral("p2"));
    QCOMPARE(all[1].cause, Cause::Local);
    QCOMPARE(all[1].currentId, 0); // deleted

    // A failed write keeps nothing: the conflict rolls back the History row with it.
    f.rs->moveTo(0);
    auto other = f.vault.openDatabase();
    other->exec("UPDATE Info SET EMail = 'elsewhere' WHERE ID = 1");
    f.rs->setValue(store::FieldEMail, QStringLiteral("here"));
    const auto err = errorFrom([&] { f.rs->update(); });
    QVERIFY(err && err->kind() == Error::Kind::Conflict);
    QCOMPARE(int(store::history(*f.db).size()), 2);
}

void TestHistory::anUpdateThatChangesNothingKeepsNothing()
{
    Fixture f;
    f.rs->moveTo(0);
    // The window sets every box's text on Update, changed or not.
    for (int field = store::FieldDomainName; field < store::FieldCount; ++field)
        f.rs->setValue(field, f.rs->value(field));
    f.rs->update();
    QCOMPARE(int(store::history(*f.db).size()), 0);
}

void TestHistory::pendingExtraIsSavedWithTheRecord()
{
    Fixture f;
    f.rs->moveTo(0);
    f.rs->setExtra(Otp, QStringLiteral("otpauth://totp/one?secret=AAAA"));
    QVERIFY(f.rs->isEditing());
    QCOMPARE(f.rs->extra(Otp), QStringLiteral("otpauth://totp/one?secret=AAAA"));
    QCOMPARE(f.storedOtp(1), std::nullopt); // pending only
    f.rs->cancelUpdate();
    QVERIFY(!f.rs->isEditing());
    QCOMPARE(f.rs->extra(Otp), std::nullopt);
    QCOMPARE(one(*f.db, "SELECT count(*) FROM RecordExtra"), 0);

    // Saved by Update, alone or with fields, each time keeping the version it replaces.
    f.rs->setExtra(Otp, QStringLiteral("otpauth://totp/one?secret=AAAA"));
    f.rs->update();
    QCOMPARE(f.storedOtp(1), QStringLiteral("otpauth://totp/one?secret=AAAA"));
    f.rs->setExtra(Otp, QStringLiteral("otpauth://totp/one?secret=BBBB"));
    f.rs->setValue(store::FieldPassword, QStringLiteral("p1-new"));
    f.rs->update();
    QCOMPARE(f.storedOtp(1), QStringLiteral("otpauth://totp/one?secret=BBBB"));
    QCOMPARE(f.rs->value(store::FieldPassword), QStringLiteral("p1-new"));
    const auto kept = store::history(*f.db, 1);
    QCOMPARE(int(kept.size()), 2);
    QVERIFY(kept[0].extras.empty());
    QCOMPARE(kept[1].extras, (store::Extras{{Otp, QStringLiteral("otpauth://totp/one?secret=AAAA")}}));
    QCOMPARE(kept[1].values[store::FieldPassword], QStringLiteral("p1"));

    // Removing it is a change like another.
    f.rs->setExtra(Otp, std::nullopt);
    f.rs->update();
    QCOMPARE(f.storedOtp(1), std::nullopt);
    QCOMPARE(int(store::history(*f.db, 1).size()), 3);

    // A new record gets its setting in the transaction of its insert; a move saves it as Update does.
    f.rs->addNew();
    f.rs->setExtra(Otp, QStringLiteral("otpauth://totp/new?secret=CCCC"));
    f.rs->moveFirst();
    QCOMPARE(f.rs->rowCount(), 3);
    QCOMPARE(f.storedOtp(f.rs->rowId(2)), QStringLiteral("otpauth://totp/new?secret=CCCC"));
}

void TestHistory::extraChangedElsewhereIsAConflict()
{
    Fixture f;
    f.rs->moveTo(1);
    f.rs->setExtra(Otp, QStringLiteral("otpauth://totp/two?secret=MINE"));
    {
        auto other = f.vault.openDatabase();
        store::RecordExtras(*other).set(store::uuidOf(*other, 2), Otp,
                                        QStringLiteral("otpauth://totp/two?secret=THEIRS"));
    }
    const auto err = errorFrom([&] { f.rs->update(); });
    QVERIFY(err);
    QCOMPARE(err->kind(), Error::Kind::Conflict);
    QCOMPARE(f.rs->extra(Otp), QStringLiteral("otpauth://totp/two?secret=MINE")); // still pending
    QCOMPARE(f.storedOtp(2), QStringLiteral("otpauth://totp/two?secret=THEIRS"));
    QCOMPARE(int(store::history(*f.db).size()), 0);

    // Deleted elsewhere: the same.
    f.rs->cancelUpdate();
    f.rs->setExtra(Otp, QStringLiteral("otpauth://totp/two?secret=AGAIN"));
    f.vault.openDatabase()->exec("DELETE FROM Info WHERE ID = 2");
    const auto gone = errorFrom([&] { f.rs->update(); });
    QVERIFY(gone && gone->kind() == Error::Kind::Conflict);
    QCOMPARE(one(*f.db, "SELECT count(*) FROM RecordExtra"), 0);
}

void TestHistory::extraChangesStampTheRecord()
{
    Fixture f;
    f.db->exec("UPDATE RecordMeta SET Modified = 1000");
    store::RecordExtras extras(*f.db);
    extras.set(f.uuid(1), Otp, QStringLiteral("otpauth://totp/a?secret=A"));
    const qint64 afterSet = modifiedOf(*f.db, 1);
    QVERIFY(afterSet > 1000);
    QCOMPARE(modifiedOf(*f.db, 2), 1000);
    f.db->exec("UPDATE RecordMeta SET Modified = 1000");
    extras.set(f.uuid(1), Otp, QStringLiteral("otpauth://totp/a?secret=A")); // the same value
    QCOMPARE(modifiedOf(*f.db, 1), 1000);
    extras.remove(f.uuid(1), Otp);
    QVERIFY(modifiedOf(*f.db, 1) > 1000);
    QCOMPARE(extras.all(f.uuid(1)), store::Extras{});

    // Set for a record that is not there, or without a name: refused.
    const auto noRecord = errorFrom([&] { extras.set(QByteArray(16, 'x'), Otp, QStringLiteral("v")); });
    QVERIFY(noRecord && noRecord->kind() == Error::Kind::Conflict);
    const auto noName = errorFrom([&] { extras.set(f.uuid(1), QString(), QStringLiteral("v")); });
    QVERIFY(noName && noName->kind() == Error::Kind::BadInput);

    // A deleted record's extras go with it, whoever deletes it.
    extras.set(f.uuid(2), Otp, QStringLiteral("otpauth://totp/b?secret=B"));
    f.db->exec("DELETE FROM Info WHERE ID = 2");
    QCOMPARE(one(*f.db, "SELECT count(*) FROM RecordExtra"), 0);
}

void TestHistory::keepsAtMostTheLimit_data()
{
    QTest::addColumn<int>("limit");
    // Record one's passwords in History after five updates, beside a version merged in earlier.
    QTest::addColumn<QStringList>("kept");
    QTest::newRow("0 keeps all") << 0 << QStringList{"ancient", "p1", "v0", "v1", "v2", "v3"};
    QTest::newRow("1") << 1 << QStringList{"v3"};
    QTest::newRow("3") << 3 << QStringList{"v1", "v2", "v3"};
    QTest::newRow("more than there are") << 20 << QStringList{"ancient", "p1", "v0", "v1", "v2", "v3"};
}

void TestHistory::keepsAtMostTheLimit()
{
    QFETCH(int, limit);
    QFETCH(QStringList, kept);
    Fixture f(limit);
    // An older version merged in from elsewhere is the oldest, whatever row holds it.
    f.db->exec("INSERT INTO History (Uuid, Modified, Password, Replaced) SELECT Uuid, 1, 'ancient', 2 FROM RecordMeta "
               "WHERE ID = 1");
    f.rs->moveTo(0);
    for (int i = 0; i < 5; ++i) {
        f.rs->setValue(store::FieldPassword, QStringLiteral("v%1").arg(i));
        f.rs->update();
    }
    QCOMPARE(passwordsKept(*f.db, 1), kept);
    // The other record keeps its own count.
    f.rs->moveTo(1);
    f.rs->deleteRecord();
    QCOMPARE(one(*f.db, "SELECT count(*) FROM History WHERE Password = 'p2'"), 1);
}

void TestHistory::versionsOfOneMillisecondGoInTheOrderTheyWereKept()
{
    Fixture f(2);
    // Merged in from devices that saved them in the same millisecond: the time alone cannot
    // tell which is older, and every device must drop the same one.
    for (const char* password : {"first", "second", "third"}) {
        store::Statement s(*f.db, "INSERT INTO History (Uuid, Modified, Password, Replaced) VALUES (?, 1000, ?, 2000)");
        s.bindBlob(1, f.uuid(1));
        s.bind(2, QString::fromLatin1(password));
        s.step();
    }
    f.rs->moveTo(0);
    f.rs->setValue(store::FieldPassword, QStringLiteral("v0"));
    f.rs->update();
    QCOMPARE(passwordsKept(*f.db, 1), (QStringList{"third", "p1"}));
}

void TestHistory::theLimitComesFromThePreferences()
{
    TestVault vault;
    store::Settings s = vault.settings();
    QCOMPARE(s.unlock(testing_support::ProgramPassword, vault.settingsPath()).connection->historyMaxVersions, 20);
    s.preferences.set(QStringLiteral("HistoryMaxVersions"), QStringLiteral("7"));
    QCOMPARE(s.unlock(testing_support::ProgramPassword, vault.settingsPath()).connection->historyMaxVersions, 7);
    QCOMPARE(s.unlock(testing_support::SecretPassword, vault.settingsPath()).connection->historyMaxVersions, 7);
}

void TestHistory::restoreBringsBackADeletedRecordWithItsExtras()
{
    Fixture f;
    const QByteArray two = f.uuid(2);
    store::RecordExtras(*f.db).set(two, Otp, QStringLiteral("otpauth://totp/two?secret=TWO"));
    f.rs->moveTo(1);
    f.rs->deleteRecord();
    // Its deletion stamped ahead of this clock (another device's): the restore must still be later.
    f.db->exec("UPDATE Tombstone SET Deleted = Deleted + 86400000");
    const qint64 deleted = one(*f.db, "SELECT Deleted FROM Tombstone");
    const auto kept = store::history(*f.db);
    QCOMPARE(int(kept.size()), 1);
    const qint64 id = store::Records(*f.db).restore(kept[0].historyId);
    QVERIFY(id > 2);
    QCOMPARE(store::uuidOf(*f.db, id), two);
    QCOMPARE(store::RecordExtras(*f.db).get(two, Otp), QStringLiteral("otpauth://totp/two?secret=TWO"));
    QVERIFY(modifiedOf(*f.db, id) > deleted);
    QCOMPARE(one(*f.db, "SELECT count(*) FROM Tombstone"), 0);
    // Nothing was replaced, so nothing more is kept.
    QCOMPARE(int(store::history(*f.db).size()), 1);

    // Restoring over a live version keeps that one as replaced by the restore, extras and all.
    f.rs->refresh();
    f.rs->moveLast();
    f.rs->setValue(store::FieldPassword, QStringLiteral("p2-new"));
    f.rs->setExtra(Otp, std::nullopt);
    f.rs->update();
    store::Records(*f.db).restore(kept[0].historyId);
    const auto after = store::history(*f.db, id);
    QCOMPARE(int(after.size()), 3);
    QCOMPARE(after[1].cause, Cause::Local);
    QCOMPARE(after[1].extras.at(Otp), QStringLiteral("otpauth://totp/two?secret=TWO"));
    QCOMPARE(after[2].cause, Cause::Restore);
    QCOMPARE(after[2].values[store::FieldPassword], QStringLiteral("p2-new"));
    QVERIFY(after[2].extras.empty());
    QCOMPARE(store::RecordExtras(*f.db).get(two, Otp), QStringLiteral("otpauth://totp/two?secret=TWO"));
}

QTEST_GUILESS_MAIN(TestHistory)
#include "test_history.moc"
