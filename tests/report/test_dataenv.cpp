// SPDX-License-Identifier: GPL-3.0-or-later
#include "report/dataenv.h"
#include "report/preview.h"

#include "testvault.h"

#include "core/error.h"

#include <QFile>
#include <QtTest>

using testing_support::record;
using testing_support::TestVault;

namespace {

// The ID column of every row rsCommand1 holds, in the order it delivered them.
QList<qint64> ids(const report::DataEnv& env)
{
    // Fits any result: no rows gives an empty list. The value is dereferenced unchecked, which
    // holds because ID is never Null in a stored row. An unknown column name would throw in
    // fieldIndex().
    QList<qint64> out;
    const int id = env.rsCommand1.fieldIndex(QStringLiteral("ID"));
    for (int r = 0; r < env.rsCommand1.RecordCount(); ++r)
        out.append(env.rsCommand1.value(r, id)->toLongLong());
    return out;
}

// Starts at FieldDomainName and so leaves out ID, which makes list position 0 the domain name and
// position 4 the notes. A Null comes out as an empty text, so the list can't tell the two apart;
// the Null case in selection_data() builds on that.
QStringList texts(const store::AccountRecord& r)
{
    QStringList out;
    for (int f = store::FieldDomainName; f < store::FieldCount; ++f)
        out.append(r.values[size_t(f)].value_or(QString()));
    return out;
}

} // namespace

// Qt Test runs the private slots in the order declared and calls selection_data() to supply the
// cases of selection(). Each test function makes its own vault and environment, so none depends on
// rows another one stored.
class TestDataEnv : public QObject {
    Q_OBJECT
private slots:
    void design();
    void selection_data();
    void selection();
    void rowsCarryAllSixFields();
    void eachRunSeesCommittedChanges();
    void failuresLeaveItUsable();
    void refusesWrongInput();
};

void TestDataEnv::design()
{
    TestVault vault;
    vault.fill(3);
    // Declared after the vault, so it is destroyed first and its connection never outlives the
    // database folder.
    report::DataEnv env(vault.connection());
    QCOMPARE(env.Connection1.Name, QStringLiteral("Connection1"));
    QCOMPARE(env.Connection1.ConnectionTimeout, 15);
    QCOMPARE(env.Connection1.CommandTimeout, 30);
    QVERIFY(!env.Connection1.isOpen()); // opens on first use

    // Commands are numbered from 1: with one command, Item(1) is valid while 0 and 2 both throw.
    QCOMPARE(env.Commands().Count(), 1);
    const report::Command& c = env.Commands().Item(1);
    QCOMPARE(c.Name, QStringLiteral("Command1"));
    QCOMPARE(c.CommandType, report::adCmdText);
    QCOMPARE(c.CommandTimeout, 30);
    QVERIFY(c.Parameters.isEmpty());
    QVERIFY_THROWS_EXCEPTION(core::Error, env.Commands().Item(0));
    QVERIFY_THROWS_EXCEPTION(core::Error, env.Commands().Item(2));

    // The initial text selects every row.
    QCOMPARE(env.rsCommand1.State(), report::adStateClosed);
    env.Command1();
    QCOMPARE(env.rsCommand1.State(), report::adStateOpen);
    QCOMPARE(env.rsCommand1.RecordCount(), 3);
    env.rsCommand1.Close();
    QCOMPARE(env.rsCommand1.State(), report::adStateClosed);
    // Closing drops access to the rows: reading the first cell now throws, though three rows were
    // there a moment ago.
    QVERIFY_THROWS_EXCEPTION(core::Error, env.rsCommand1.value(0, 0));
}

void TestDataEnv::selection_data()
{
    QTest::addColumn<QList<store::AccountRecord>>("rows");
    QTest::addColumn<QStringList>("five");
    QTest::addColumn<QList<int>>("expected"); // indexes into rows, in the order selected

    // The base row; the cases below change one field of it at a time, so a failing case points at
    // that field.
    const auto plain = record("site.example", "ana@mail.example", "ana", "pw", "notes");
    auto other = plain;
    other.values[store::FieldPassword] = QStringLiteral("pw2");

    // The rows around the match differ only in the password, so this fails if that field is left
    // out of the condition.
    QTest::newRow("one of several") << QList{other, plain, other} << texts(plain) << QList{1};
    QTest::newRow("equal but for ID: both, in table order")
        << QList{plain, other, plain} << texts(plain) << QList{0, 2};

    // The search text for the missing e-mail is empty, and in SQL comparing Null with an empty
    // text is not true, so even the row the texts came from is not found.
    auto withNull = plain;
    withNull.values[store::FieldEMail] = std::nullopt;
    QTest::newRow("a Null column selects nothing") << QList{withNull} << texts(withNull) << QList<int>{};
    QTest::newRow("empty table, five empty texts")
        << QList<store::AccountRecord>{} << QStringList(5, QString()) << QList<int>{};

    // Quotes, a comment marker and a whole SQL statement inside the values: they match only if the
    // texts reach the database as bound values and not as part of the command.
    const auto odd = record("o'brien.example", "\"quoted\"@mail.example", "a' OR '1'='1", "p\"w'; DROP TABLE Info; --",
                            "line one\nline two\r\nline three\n\ttabbed \\ % _ ?");
    QTest::newRow("apostrophes, quotes, line breaks") << QList{plain, odd} << texts(odd) << QList{1};
    const auto unicode = record(QStringLiteral("bücher.example"), QStringLiteral("ünï@mail.example"),
                                QStringLiteral("名前"), QStringLiteral("пароль😀"), QStringLiteral("notes"));
    QTest::newRow("non-Latin text") << QList{unicode} << texts(unicode) << QList{0};

    // Exact match: no trimming, letter case counts, no pattern matching.
    QStringList spaced = texts(plain);
    // Position 2 is the account name, since the list has no ID in front.
    spaced[2] = QStringLiteral(" ana ");
    QTest::newRow("surrounding spaces count") << QList{plain} << spaced << QList<int>{};
    QStringList upper = texts(plain);
    upper[0] = QStringLiteral("SITE.example");
    QTest::newRow("letter case counts") << QList{plain} << upper << QList<int>{};
    QStringList pattern = texts(plain);
    pattern[4] = QStringLiteral("%");
    QTest::newRow("no wildcards") << QList{plain} << pattern << QList<int>{};
    auto spacedRow = plain;
    spacedRow.values[store::FieldAccountName] = QStringLiteral(" ana ");
    // The counterpart of the case above: the same spaced text now finds the second row, and the
    // unspaced first row stays out.
    QTest::newRow("stored spaces are matched as they are") << QList{plain, spacedRow} << spaced << QList{1};
}

void TestDataEnv::selection()
{
    QFETCH(QList<store::AccountRecord>, rows);
    QFETCH(QStringList, five);
    QFETCH(QList<int>, expected);

    TestVault vault;
    // The IDs come back in the order of the rows, which lets the expected indexes be turned into
    // IDs below.
    const std::vector<qint64> added = vault.add(std::vector<store::AccountRecord>(rows.begin(), rows.end()));
    const int before = int(vault.rows().size());

    report::DataEnv env(vault.connection());
    // Sets the command's texts only; the query runs in Command1().
    report::pointCommand1(env, five);
    env.Command1();

    // For expected indexes 0 and 2 the wanted list is added[0], added[2]. The comparison covers
    // order as well as content.
    QList<qint64> want;
    for (int i : expected)
        want.append(added[size_t(i)]);
    QCOMPARE(ids(env), want);
    QCOMPARE(int(vault.rows().size()), before); // nothing in the texts ran as SQL
}

void TestDataEnv::rowsCarryAllSixFields()
{
    TestVault vault;
    const auto r = record("site.example", "ana@mail.example", "ana", "pw", "first\nsecond");
    const qint64 id = vault.add({r}).front();
    report::DataEnv env(vault.connection());
    report::pointCommand1(env, texts(r));
    env.Command1();

    QCOMPARE(env.rsCommand1.fieldNames(), store::fieldNames());
    QCOMPARE(env.rsCommand1.RecordCount(), 1);
    // Values arrive as text, the numeric ID included, hence the conversion before comparing.
    QCOMPARE(env.rsCommand1.value(0, env.rsCommand1.fieldIndex("ID")), store::Value(QString::number(id)));
    for (int f = store::FieldDomainName; f < store::FieldCount; ++f)
        QCOMPARE(env.rsCommand1.value(0, env.rsCommand1.fieldIndex(store::fieldNames()[f])), r.values[size_t(f)]);
    // An unknown column is an error, not a -1 that a caller might go on to use as an index.
    QVERIFY_THROWS_EXCEPTION(core::Error, env.rsCommand1.fieldIndex("Nope"));
    QVERIFY_THROWS_EXCEPTION(core::Error, env.rsCommand1.value(1, 0));
}

void TestDataEnv::eachRunSeesCommittedChanges()
{
    TestVault vault;
    const auto r = record("a.example", "a@mail.example", "a", "old", "n");
    const qint64 id = vault.add({r}).front();
    report::DataEnv env(vault.connection());
    report::pointCommand1(env, texts(r));
    env.Command1();
    QCOMPARE(ids(env), QList{id});
    env.rsCommand1.Close();

    // Another connection saves a change, as the main window's Update does.
    {
        // The statement and then this connection are destroyed at the end of the block, so the
        // change is complete before the command runs again.
        auto db = vault.openDatabase();
        store::Statement st(*db, "UPDATE Info SET Password = ? WHERE ID = ?");
        st.bind(1, store::Value(QStringLiteral("new")));
        st.bind(2, id);
        st.step();
    }
    env.Command1();
    QCOMPARE(ids(env), QList<qint64>{}); // the old texts no longer match
    auto changed = r;
    changed.values[store::FieldPassword] = QStringLiteral("new");
    report::pointCommand1(env, texts(changed));
    // No Close() comes between this run and the one before, so the command must replace the
    // earlier empty result itself.
    env.Command1();
    QCOMPARE(ids(env), QList{id});
    // The field constant serves as the column index because the columns come in field order, which
    // rowsCarryAllSixFields() checks.
    QCOMPARE(*env.rsCommand1.value(0, store::FieldPassword), QStringLiteral("new"));
}

void TestDataEnv::failuresLeaveItUsable()
{
    TestVault vault;
    const auto r = record("a.example", "a@mail.example", "a", "pw", "n");
    const qint64 id = vault.add({r}).front();
    const QString file = vault.databasePath();
    const QString away = file + QStringLiteral(".away");

    report::DataEnv env(vault.connection());
    report::pointCommand1(env, texts(r));

    // The connection cannot open: the file is not there.
    QVERIFY(QFile::rename(file, away));
    // Caught by hand instead of with the macro because the message matters too: it has to name the
    // file and say what is wrong.
    try {
        env.Command1();
        QFAIL("the command ran without its database");
    } catch (const core::Error& e) {
        QVERIFY2(e.text().contains(QStringLiteral("Tresk.db")), qPrintable(e.text()));
        QVERIFY2(e.text().contains(QStringLiteral("does not exist")), qPrintable(e.text()));
    }
    // The failed attempt must leave the connection closed, so that the next run opens it afresh
    // once the file is back.
    QVERIFY(!env.Connection1.isOpen());
    QCOMPARE(env.rsCommand1.State(), report::adStateClosed);
    QVERIFY(QFile::rename(away, file));
    env.Command1();
    QCOMPARE(ids(env), QList{id});
    env.rsCommand1.Close();

    // The command cannot run: the table has gone behind the open connection's back.
    auto other = vault.openDatabase();
    // Renaming keeps the rows and their IDs, so after the rename back the same ID is expected.
    other->exec("ALTER TABLE Info RENAME TO Info_gone");
    QVERIFY_THROWS_EXCEPTION(core::Error, env.Command1());
    QCOMPARE(env.rsCommand1.State(), report::adStateClosed);
    other->exec("ALTER TABLE Info_gone RENAME TO Info");
    env.Command1();
    QCOMPARE(ids(env), QList{id});
}

void TestDataEnv::refusesWrongInput()
{
    TestVault vault;
    report::DataEnv env(vault.connection());
    // The command compares five fields, so one text too few and one too many are both refused.
    QVERIFY_THROWS_EXCEPTION(core::Error, report::pointCommand1(env, QStringList(4, QString())));
    QVERIFY_THROWS_EXCEPTION(core::Error, report::pointCommand1(env, QStringList(6, QString())));

    // A text with placeholders needs exactly as many parameters.
    report::pointCommand1(env, QStringList(5, QString()));
    // Leaves four parameters for five placeholders.
    env.Commands().Item(1).Parameters.removeLast();
    QVERIFY_THROWS_EXCEPTION(core::Error, env.Command1());
    env.Commands().Item(1).CommandType = 2;
    QVERIFY_THROWS_EXCEPTION(core::Error, env.Command1());
    QCOMPARE(env.rsCommand1.State(), report::adStateClosed);
}

// Runs without a GUI application, so this test needs no display.
QTEST_GUILESS_MAIN(TestDataEnv)
#include "test_dataenv.moc"
