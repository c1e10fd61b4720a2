// SPDX-License-Identifier: GPL-3.0-or-later
// Two writers on one vault: a change by the other process to a row this one has read makes this
// one's Update or Delete fail with a conflict (never a silent overwrite), and a write that waits on
// the other's lock waits up to the time-out, then fails clearly. The program's time-out is 30 s
// (ConnectionSettings::busyTimeoutMs); the suite uses a short one.

#include "helperprocess.h"
#include "testvault.h"

#include "store/recordset.h"

#include <QDir>
#include <QTest>

using namespace reliability;
using Kind = core::Error::Kind;

Q_DECLARE_METATYPE(core::Error::Kind)

class TestWriters : public QObject {
    Q_OBJECT
private slots:
    // Qt Test pairs a slot with the one of the same name plus _data and runs it once for each row
    // added there, so renaming one means renaming the other.
    void otherChangeIsAConflict_data();
    void otherChangeIsAConflict();

    void lockHeldPastTimeoutIsBusy_data();
    void lockHeldPastTimeoutIsBusy();
    void lockReleasedInTimeIsWaitedFor();

    void programWaitsThirtySeconds();
};

// An update is expected to conflict when the field it writes has changed underneath or the row is
// gone; a delete conflicts with a change to any field.
void TestWriters::otherChangeIsAConflict_data()
{
    QTest::addColumn<QString>("other"); // what the other process does to record 2
    QTest::addColumn<QString>("otherField");
    QTest::addColumn<QString>("mine"); // what this one then does
    QTest::addColumn<QString>("myField");
    QTest::addColumn<bool>("conflict");

    QTest::newRow("change, then update the same field") << "change"
                                                        << "Password"
                                                        << "update"
                                                        << "Password" << true;
    // EMail is a field this process never edits, yet the delete must still fail, as it would
    // discard the other's change.
    QTest::newRow("change, then delete") << "change"
                                         << "EMail"
                                         << "delete"
                                         << "" << true;
    QTest::newRow("delete, then update") << "delete"
                                         << ""
                                         << "update"
                                         << "Password" << true;
    QTest::newRow("delete, then delete") << "delete"
                                         << ""
                                         << "delete"
                                         << "" << true;
    // The helper is given "-null" as the value and stores Null, so the comparison with the value
    // first read must also cope with Null.
    QTest::newRow("change to Null, then update") << "change-null"
                                                 << "Password"
                                                 << "update"
                                                 << "Password" << true;
    // Different fields of one row: both changes are kept, neither is lost.
    QTest::newRow("change, then update another field") << "change"
                                                       << "EMail"
                                                       << "update"
                                                       << "Password" << false;
}

// The recordset reads the row first, the helper then commits its change, and the write here runs
// on values that are out of date.
void TestWriters::otherChangeIsAConflict()
{
    QFETCH(QString, other);
    QFETCH(QString, otherField);
    QFETCH(QString, mine);
    QFETCH(QString, myField);
    QFETCH(bool, conflict);

    testing_support::TestVault vault;
    vault.fill(5);
    // The helper finds its row by ID and the recordset by position; index 2 in both places makes
    // them meet on the same record.
    const qint64 id = vault.rows()[2].id;

    auto db = vault.openDatabase();
    store::Recordset rs(*db);
    // Must come before the helper runs: a recordset opened later would read the new values and
    // have nothing to conflict with.
    rs.open();
    rs.moveTo(2);

    int exitCode = -1;
    QByteArray out;
    if (other == QLatin1String("delete"))
        out = runHelper({QStringLiteral("delete"), vault.settingsPath(), QString::number(id)}, &exitCode);
    else
        out = runHelper({QStringLiteral("change"), vault.settingsPath(), QString::number(id), otherField,
                         other == QLatin1String("change-null") ? QStringLiteral("-null") : QStringLiteral("theirs")},
                        &exitCode);
    // The helper prints OK after its write returns. A helper that failed would leave the row
    // untouched, and the conflict rows would then fail for the wrong reason.
    QCOMPARE(out.trimmed(), QByteArray("OK"));
    QCOMPARE(exitCode, 0);
    // Taken after the other's change and before this one's, so that comparing with it later shows
    // whether the failed write altered anything.
    const auto theirs = vault.rows();

    try {
        if (mine == QLatin1String("update")) {
            rs.setValue(rs.fieldIndex(myField), QStringLiteral("mine"));
            rs.update();
        } else {
            rs.deleteRecord();
        }
        // Reached when the write went through, which is right just for the row that expects no
        // conflict.
        QVERIFY2(!conflict, "the other process's change was overwritten without a word");
    } catch (const core::Error& e) {
        QVERIFY2(conflict, qPrintable(e.text()));
        QCOMPARE(e.kind(), Kind::Conflict);
        QVERIFY2(e.text().contains(QDir::toNativeSeparators(vault.databasePath())), qPrintable(e.text()));
        QVERIFY2(e.text().contains(QStringLiteral("another program changed or deleted it")), qPrintable(e.text()));
        // The other's change stands, and what was typed here is still pending.
        QCOMPARE(vault.rows(), theirs);
        if (mine == QLatin1String("update"))
            QCOMPARE(rs.value(myField), store::Value(QStringLiteral("mine")));
        else
            QVERIFY(!rs.isDeleted(2));
        // The checks after the try block are for a write that succeeded.
        return;
    }
    // No conflict: both changes are in the row.
    const auto rows = vault.rows();
    // With EMail changed there and Password here, an update that wrote back the whole row as first
    // read would undo "theirs".
    QCOMPARE(rows[2].values[size_t(rs.fieldIndex(otherField))], store::Value(QStringLiteral("theirs")));
    QCOMPARE(rows[2].values[size_t(rs.fieldIndex(myField))], store::Value(QStringLiteral("mine")));
}

// An immediate lock still lets others read, so opening a recordset is tried under the exclusive
// one, which keeps readers out too.
void TestWriters::lockHeldPastTimeoutIsBusy_data()
{
    QTest::addColumn<QString>("lock");
    QTest::addColumn<QString>("operation");
    QTest::newRow("update under a write lock") << "immediate"
                                               << "update";
    QTest::newRow("add under a write lock") << "immediate"
                                            << "add";
    QTest::newRow("delete under a write lock") << "immediate"
                                               << "delete";
    QTest::newRow("update under an exclusive lock") << "exclusive"
                                                    << "update";
    QTest::newRow("open under an exclusive lock") << "exclusive"
                                                  << "open";
}

// Each operation is tried twice on the same recordset: under the lock, where it must fail as busy,
// and again after the release, where it must succeed.
void TestWriters::lockHeldPastTimeoutIsBusy()
{
    QFETCH(QString, lock);
    QFETCH(QString, operation);

    testing_support::TestVault vault;
    vault.fill(3);
    const auto before = vault.rows();

    store::ConnectionSettings conn = vault.connection();
    // Keeps each failing attempt short; the holder does not let go until told to, so the wait is
    // sure to run out.
    conn.busyTimeoutMs = 300;
    auto db = store::Database::open(conn);
    store::Recordset rs(*db);
    // In the "open" case the recordset stays closed, so that its first read happens under the
    // lock.
    if (operation != QLatin1String("open"))
        rs.open();

    auto holder = startHelper({QStringLiteral("hold-lock"), vault.settingsPath(), lock});
    // LOCKED is printed once the holder's transaction has begun and written. Without this wait the
    // operation below could get in first and succeed.
    QCOMPARE(readLine(*holder), QByteArray("LOCKED"));

    try {
        if (operation == QLatin1String("open")) {
            rs.open();
        } else if (operation == QLatin1String("add")) {
            rs.addNew();
            rs.setValue(store::FieldDomainName, QStringLiteral("typed.example"));
            rs.update();
        } else if (operation == QLatin1String("update")) {
            rs.moveTo(1);
            rs.setValue(store::FieldDomainName, QStringLiteral("typed.example"));
            rs.update();
        } else {
            rs.moveTo(1);
            rs.deleteRecord();
        }
        QFAIL("a write under another program's lock was reported as a success");
    } catch (const core::Error& e) {
        // Busy, not Conflict: nobody changed the row, so the same command can simply be repeated.
        QCOMPARE(e.kind(), Kind::Busy);
        QVERIFY2(e.text().contains(QDir::toNativeSeparators(vault.databasePath())), qPrintable(e.text()));
        QVERIFY2(e.text().contains(QStringLiteral("another program kept the database locked for too long")),
                 qPrintable(e.text()));
    }
    // The failed update must keep the typed value pending, because the retry below calls update()
    // without setting it again.
    if (operation == QLatin1String("add") || operation == QLatin1String("update"))
        QCOMPARE(rs.value(store::FieldDomainName), store::Value(QStringLiteral("typed.example")));

    // Started without a hold time, the holder waits for a line on its standard input, then
    // commits.
    holder->write("\n");
    holder->closeWriteChannel();
    // The holder prints this after its COMMIT, so from here on the lock no longer stands in the
    // way.
    QCOMPARE(readLine(*holder), QByteArray("RELEASED"));
    QVERIFY(holder->waitForFinished(30000));

    // Once the lock is gone the same command goes through.
    if (operation == QLatin1String("open")) {
        rs.open();
        QCOMPARE(rs.rowCount(), 3);
    } else if (operation == QLatin1String("delete")) {
        // There is no moveTo() here: the failed delete must have left row 1 current. Three records
        // less one leaves two.
        rs.deleteRecord();
        QCOMPARE(vault.rows().size(), size_t(2));
    } else {
        rs.update();
        QCOMPARE(rs.value(store::FieldDomainName), store::Value(QStringLiteral("typed.example")));
        // Compares the vault's rows as well, since the recordset could show the typed value
        // without having stored it.
        QVERIFY(vault.rows() != before);
    }
}

// A lock released before the time-out is waited for, not reported as an error.
void TestWriters::lockReleasedInTimeIsWaitedFor()
{
    testing_support::TestVault vault;
    vault.fill(3);
    store::ConnectionSettings conn = vault.connection();
    // Far longer than the 400 ms hold, so that a slow machine does not turn the wait into a
    // time-out.
    conn.busyTimeoutMs = 20000;
    auto db = store::Database::open(conn);
    store::Recordset rs(*db);
    rs.open();
    rs.moveTo(0);
    rs.setValue(store::FieldEMail, QStringLiteral("waited@example"));

    // With a hold time given, the holder commits by itself. This thread is blocked inside update()
    // by then and could not tell it to.
    auto holder = startHelper(
        {QStringLiteral("hold-lock"), vault.settingsPath(), QStringLiteral("immediate"), QStringLiteral("400")});
    QCOMPARE(readLine(*holder), QByteArray("LOCKED"));
    rs.update(); // waits for the holder's commit
    QCOMPARE(readLine(*holder), QByteArray("RELEASED"));
    // The holder's write sets MoreInformation to its own value, so the waiting update finds no
    // changed data and no conflict.
    QVERIFY(holder->waitForFinished(30000));
    QCOMPARE(vault.rows()[0].values[store::FieldEMail], store::Value(QStringLiteral("waited@example")));
}

// The other lock tests replace the time-out with their own; this one checks the value a connection
// has before that.
void TestWriters::programWaitsThirtySeconds()
{
    testing_support::TestVault vault;
    QCOMPARE(vault.connection().busyTimeoutMs, 30000);
}

// Runs the slots under a QCoreApplication, so no display is needed. The moc file is included below
// because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestWriters)
#include "test_writers.moc"
