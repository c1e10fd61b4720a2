// tresk-cli merge, history and restore.

#include "clirun.h"
#include "testvault.h"

#include "store/database.h"
#include "sync/merge.h"

#include <QDir>
#include <QFile>
#include <QtTest>

using namespace testing_support;

namespace {

const QByteArray Program = line(ProgramPassword);

// A copy of the vault's database beside it, with `sql` run in it.
QString changedCopy(const TestVault& vault, const QString& name, const char* sql)
{
    const QString path = vault.dir() + "/data/" + name;
    QFile::copy(vault.databasePath(), path);
    store::ConnectionSettings c = vault.connection();
    c.databaseFile = path;
    auto db = store::Database::open(c);
    db->exec(sql);
    return path;
}

} // namespace

class TestSyncCommands : public QObject {
    Q_OBJECT
private slots:
    void mergeThenHistoryThenRestore();
    void mergeConflictCopies();
    void refusals_data();
    void refusals();
    void newDatabaseKeyOnAnotherDevice();
    void stignoreThatCannotBeWritten();
};

void TestSyncCommands::mergeThenHistoryThenRestore()
{
    TestVault vault;
    vault.add("one", "e", "a", "pw-old", "n");
    vault.add("two", "e", "a", "p", "n");
    const QString copy = changedCopy(vault, "other.db",
                                     "UPDATE Info SET Password = 'pw-new' WHERE ID = 1;"
                                     "UPDATE RecordMeta SET Modified = Modified + 60000 WHERE ID = 1;"
                                     "DELETE FROM Info WHERE ID = 2;"
                                     "INSERT INTO Info (DomainName) VALUES ('three')");
    const CliResult merged = runCli(vault, {"merge", copy}, Program);
    QCOMPARE(merged.code, 0);
    QCOMPARE(merged.out, "Merged \"" + QDir::toNativeSeparators(copy).toUtf8() +
                             "\": 1 record added, 1 updated, 1 deleted, 2 versions kept in history.\n");
    QCOMPARE(runCli(vault, {"merge", copy}, Program).out,
             "Merged \"" + QDir::toNativeSeparators(copy).toUtf8() +
                 "\": 0 records added, 0 updated, 0 deleted, 0 versions kept in history.\n");

    const CliResult masked = runCli(vault, {"history"}, Program);
    QCOMPARE(masked.code, 0);
    const QList<QByteArray> lines = masked.out.trimmed().split('\n');
    QCOMPARE(lines.size(), 2);
    QVERIFY2(!masked.out.contains("pw-old"), masked.out.constData());
    const QList<QByteArray> first = lines[0].split('\t');
    QCOMPARE(first.size(), 10);
    QCOMPARE(first[1], "1"); // the record it belongs to now
    QCOMPARE(first[4], "merge"); // what replaced it
    QCOMPARE(first[5], "one");
    QCOMPARE(first[8], "********");
    QCOMPARE(lines[1].split('\t')[1], "-"); // "two" is deleted

    const CliResult shown = runCli(vault, {"history", "--show-password", "1"}, Program);
    QCOMPARE(shown.code, 0);
    QCOMPARE(shown.out.count('\n'), 1);
    QVERIFY(shown.out.contains("\tpw-old\t"));

    const CliResult restored = runCli(vault, {"restore", QString::fromUtf8(first[0])}, Program);
    QCOMPARE(restored.code, 0);
    QCOMPARE(restored.out, "Record 1 holds history entry " + first[0] + " again.\n");
    QCOMPARE(vault.rows()[0].values[store::FieldPassword], QStringLiteral("pw-old"));
    // The version it replaced is history now, and the restored one stays the newest.
    QVERIFY(runCli(vault, {"history", "--show-password", "1"}, Program).out.contains("\trestore\tone\te\ta\tpw-new\t"));
    runCli(vault, {"merge", copy}, Program);
    QCOMPARE(vault.rows()[0].values[store::FieldPassword], QStringLiteral("pw-old"));
}

void TestSyncCommands::mergeConflictCopies()
{
    TestVault vault;
    vault.add("one", "e", "a", "p", "n");
    const QString copy = changedCopy(vault, "Tresk.sync-conflict-20261222-081500-ABCDEF2.db",
                                     "INSERT INTO Info (DomainName) VALUES ('there')");
    QCOMPARE(runCli(vault, {"merge", "--conflicts"}, Program).out,
             "Merged and deleted \"" + QDir::toNativeSeparators(copy).toUtf8() + "\".\n"
             "In all: 1 record added, 0 updated, 0 deleted, 0 versions kept in history.\n");
    QVERIFY(!QFile::exists(copy));
    QCOMPARE(vault.rows().size(), size_t(2));
    QCOMPARE(runCli(vault, {"merge", "--conflicts"}, Program).out, "There are no conflict copies.\n");

    TestVault stranger;
    const QString foreign = vault.dir() + "/data/Tresk.sync-conflict-20261222-091500-ZZZZZZ2.db";
    QVERIFY(QFile::copy(stranger.databasePath(), foreign));
    const CliResult r = runCli(vault, {"merge", "--conflicts"}, Program);
    QCOMPARE(r.code, 1);
    QCOMPARE(r.err.count('\n'), 1);
    QVERIFY2(r.err.contains("does not open with this vault's database password") && r.err.contains("left where it is"),
             r.err.constData());
    QVERIFY(QFile::exists(foreign));
}

void TestSyncCommands::refusals_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("says");

    QTest::newRow("merge, nothing to merge") << QStringList{"merge"} << 2 << QByteArray("either FILE or --conflicts");
    QTest::newRow("merge, both") << QStringList{"merge", "--conflicts", "x.db"} << 2
                                 << QByteArray("either FILE or --conflicts");
    QTest::newRow("merge, no such file") << QStringList{"merge", "/nonexistent/x.db"} << 1
                                         << QByteArray("does not exist");
    QTest::newRow("merge, another vault") << QStringList{"merge", "STRANGER"} << 1
                                          << QByteArray("does not open with this vault's database password");
    QTest::newRow("merge, itself") << QStringList{"merge", "SELF"} << 1 << QByteArray("the vault itself");
    QTest::newRow("history, bad ID") << QStringList{"history", "x"} << 2 << QByteArray("not a record ID");
    QTest::newRow("history, no such record") << QStringList{"history", "99"} << 1 << QByteArray("no record with ID 99");
    QTest::newRow("restore, bad ID") << QStringList{"restore", "0"} << 2 << QByteArray("not a history ID");
    QTest::newRow("restore, no such entry") << QStringList{"restore", "7"} << 1
                                            << QByteArray("There is no history entry 7");
}

void TestSyncCommands::refusals()
{
    QFETCH(QStringList, args);
    QFETCH(int, code);
    QFETCH(QByteArray, says);
    TestVault vault;
    vault.add("one", "e", "a", "p", "n");
    TestVault stranger;
    args.replaceInStrings("STRANGER", stranger.databasePath());
    args.replaceInStrings("SELF", vault.databasePath());
    const auto before = vault.rows();
    const CliResult r = runCli(vault, args, Program);
    QCOMPARE(r.code, code);
    QVERIFY2(r.err.contains(says), r.err.constData());
    QCOMPARE(r.err.count('\n'), code == 1 ? 1 : r.err.count('\n'));
    QCOMPARE(vault.rows(), before);
}

void TestSyncCommands::newDatabaseKeyOnAnotherDevice()
{
    TestVault vault;
    vault.add("one", "e", "a", "p", "n");
    // The second device got a copy of the settings once; the first then gives the vault a new key.
    const QString other = vault.dir() + "/desktop/tresk.json";
    QVERIFY(QDir().mkpath(vault.dir() + "/desktop"));
    QVERIFY(QFile::copy(vault.settingsPath(), other));
    QCOMPARE(runCli(vault, {"passwd", "--new-database-key"}, line(SecretPassword)).code, 0);
    const CliResult r = runCli({"--settings", other, "list"}, Program);
    QCOMPARE(r.code, 1);
    QVERIFY2(r.err.contains("given a new key on another device") && r.err.contains("copy that device's settings file"),
             r.err.constData());
}

void TestSyncCommands::stignoreThatCannotBeWritten()
{
    TestVault vault;
    vault.add("one", "e", "a", "p", "n");
    const QString data = vault.dir() + "/data";
    QVERIFY(QDir().mkpath(data + "/.stfolder"));
    QVERIFY(QFile::link(vault.dir() + "/missing/stignore", data + "/.stignore")); // no one can write it
    const QString copy = changedCopy(vault, "other.db", "INSERT INTO Info (DomainName) VALUES ('there')");
    // A write that the journal could carry to another device is refused, saying what to add.
    const CliResult merged = runCli(vault, {"merge", copy}, Program);
    QCOMPARE(merged.code, 1);
    QVERIFY2(merged.err.contains("Add the line \"/Tresk.db-journal\" to it yourself"),
             merged.err.constData());
    QCOMPARE(vault.rows().size(), size_t(1));
    // Reading needs no journal.
    QCOMPARE(runCli(vault, {"list"}, Program).code, 0);
}

QTEST_GUILESS_MAIN(TestSyncCommands)
#include "test_sync_commands.moc"
