// SPDX-License-Identifier: GPL-3.0-or-later
// tresk-cli merge, history and restore.

#include "clirun.h"
#include "files.h"
#include "replacingvfs.h"
#include "testvault.h"

#include "store/database.h"
#include "sync/merge.h"
#include "sync/syncfolder.h"

#include <QDir>
#include <QFile>
#include <QtTest>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace testing_support;

namespace {

// Passed as the last argument of runCli wherever a command has to unlock the vault. The two passwd
// --new-database-key runs pass line(SecretPassword) instead, and sync check passes nothing.
const QByteArray Program = line(ProgramPassword);

// A copy of the vault's database beside it, with `sql` run in it.
QString changedCopy(const TestVault& vault, const QString& name, const char* sql)
{
    // The name decides how the copy is treated. One like
    // "Tresk.sync-conflict-20261222-081500-ABCDEF2.db" is picked up by merge --conflicts and by
    // any unlocking command, while "other.db" is merged only when named on the command line.
    const QString path = vault.dir() + "/data/" + name;
    // The copy holds what the vault held at this moment, so records have to be added before the
    // call. QFile::copy does not overwrite, so each name can be used once in a vault.
    QFile::copy(vault.databasePath(), path);
    // Only the path is swapped. The copy keeps the vault's keys, which is what lets a later merge
    // open it.
    store::ConnectionSettings c = vault.connection();
    c.databaseFile = path;
    auto db = store::Database::open(c);
    db->exec(sql);
    return path;
}

// Runs the command in a child process to which the vault's folder is read-only: as nobody when the
// tests run as root (to whom no mode bit is a limit), as the user otherwise.
CliResult runReadOnly(const TestVault& vault, const QStringList& args)
{
    const QString data = vault.dir() + "/data";
    const bool root = ::geteuid() == 0;
    // The mode 0500 set below gives access to the owner alone, so the tree must belong to Nobody
    // before a child running as Nobody can enter and read it.
    if (root)
        chownTree(vault.dir(), Nobody);
    ::chmod(QFile::encodeName(data).constData(), 0500);
    // pipes[0] carries the command's standard output and pipes[1] its error output. They are made
    // before the fork so that both processes hold them.
    int pipes[2][2];
    if (::pipe(pipes[0]) != 0 || ::pipe(pipes[1]) != 0)
        qFatal("pipe");
    // Root that has given up its user ID cannot take it back, so the switch is made in a child and
    // the test process keeps its rights for the tidying up below.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The order matters: setgroups and setgid still need root, so setuid comes last. Exit code
        // 99 then reaches the caller as r.code and fails its comparison with the expected code.
        if (root && (::setgroups(0, nullptr) != 0 || ::setgid(Nobody) != 0 || ::setuid(Nobody) != 0))
            ::_exit(99);
        // The child ends with _exit, which runs no destructors or exit handlers, so its copies of
        // the parent's objects, the vault among them, are not torn down here. The parent still
        // needs the real ones.
        const CliResult r = runCli(vault, args, Program);
        (void)!::write(pipes[0][1], r.out.constData(), size_t(r.out.size()));
        (void)!::write(pipes[1][1], r.err.constData(), size_t(r.err.size()));
        ::_exit(r.code);
    }
    ::close(pipes[0][1]);
    ::close(pipes[1][1]);
    CliResult r;
    char buf[4096];
    // read returns 0 only when no process holds the write end any more. That is why the parent
    // closed its own write ends first; otherwise this loop would wait for ever after the child has
    // gone.
    for (int which = 0; which < 2; ++which)
        for (ssize_t n; (n = ::read(pipes[which][0], buf, sizeof buf)) > 0;)
            (which == 0 ? r.out : r.err).append(buf, qsizetype(n));
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal has no exit code, and -1 stands for that, a value that WEXITSTATUS
    // never gives.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ::close(pipes[0][0]);
    ::close(pipes[1][0]);
    ::chmod(QFile::encodeName(data).constData(), 0700);
    // Ownership goes back to root, and the mode to 0700 just above, so that later commands in the
    // same test can write to the vault again.
    if (root)
        chownTree(vault.dir(), 0);
    return r;
}

// A Syncthing config.xml whose one folder holds the vault, with the folder's settings as given.
void writeSyncthingConfig(const QString& dir, const QString& folder, const QString& folderAttributes,
                          const QString& folderElements)
{
    // A failing QVERIFY returns from this helper only. The test is marked as failed, but the
    // calling function goes on with its next line.
    QVERIFY(QDir().mkpath(dir));
    QFile f(dir + "/config.xml");
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The three-argument arg() fills all places in one pass, so a "%2" inside the path would not
    // be taken for a placeholder. The path is escaped because it goes into an attribute; the other
    // two arguments are XML already and go in as they are.
    f.write(
        QStringLiteral("<configuration version=\"37\">\n"
                       "  <folder id=\"abcd-1234\" label=\"Passwords\" path=\"%1\" type=\"sendreceive\" %2>\n"
                       "    <device id=\"AAAA\"></device>\n%3\n"
                       "  </folder>\n"
                       "  <defaults><folder id=\"\" path=\"~\"><maxConflicts>10</maxConflicts></folder></defaults>\n"
                       "</configuration>\n")
            .arg(folder.toHtmlEscaped(), folderAttributes, folderElements)
            .toUtf8());
}

} // namespace

// Each test builds its own TestVault, so the tests do not depend on each other's records. What
// they share is process-wide: the replacing VFS and, in syncCheck, the environment, and both have
// to be put back. A slot ending in _data supplies the rows for the slot of the same name.
class TestSyncCommands : public QObject {
    Q_OBJECT
private slots:
    // Runs once before the first test, so the VFS is in place before any test opens a database.
    void initTestCase() { replacingvfs::install(); }
    // Qt Test calls this after every test function and every data row, failed ones included. A
    // check that returns early therefore cannot leave a replacement armed for the next test.
    void cleanup() { replacingvfs::disarm(); }
    void mergeThenHistoryThenRestore();
    void mergeConflictCopies();
    void refusals_data();
    void refusals();
    void newDatabaseKeyOnAnotherDevice();
    void stignoreThatCannotBeWritten();
    void unlockingMergesWaitingCopies_data();
    void unlockingMergesWaitingCopies();
    void readOnlyVaultSaysWhatMerges();
    void newDatabaseKeyMergesWaitingCopiesFirst();
    void writesFollowAReplacedFile_data();
    void writesFollowAReplacedFile();
    void syncCheck_data();
    void syncCheck();
};

void TestSyncCommands::mergeThenHistoryThenRestore()
{
    TestVault vault;
    vault.add("one", "e", "a", "pw-old", "n");
    vault.add("two", "e", "a", "p", "n");
    // Each statement gives one figure of the summary. The later Modified time makes the copy's
    // version of record 1 win (1 updated), record 2 is gone (1 deleted) and 'three' is new (1
    // added). The old "one" and the deleted "two" are the 2 versions kept in history.
    const QString copy = changedCopy(vault, "other.db",
                                     "UPDATE Info SET Password = 'pw-new' WHERE ID = 1;"
                                     "UPDATE RecordMeta SET Modified = Modified + 60000 WHERE ID = 1;"
                                     "DELETE FROM Info WHERE ID = 2;"
                                     "INSERT INTO Info (DomainName) VALUES ('three')");
    const CliResult merged = runCli(vault, {"merge", copy}, Program);
    QCOMPARE(merged.code, 0);
    QCOMPARE(merged.out, "Merged \"" + QDir::toNativeSeparators(copy).toUtf8()
                             + "\": 1 record added, 1 updated, 1 deleted, 2 versions kept in history.\n");
    // Merging the same file again must find nothing left to do: no record is added twice and no
    // second history entry is made.
    QCOMPARE(runCli(vault, {"merge", copy}, Program).out,
             "Merged \"" + QDir::toNativeSeparators(copy).toUtf8()
                 + "\": 0 records added, 0 updated, 0 deleted, 0 versions kept in history.\n");

    const CliResult masked = runCli(vault, {"history"}, Program);
    QCOMPARE(masked.code, 0);
    // trimmed() removes the final newline, which would otherwise give split an empty last element
    // and a size of 3.
    const QList<QByteArray> lines = masked.out.trimmed().split('\n');
    QCOMPARE(lines.size(), 2);
    QVERIFY2(!masked.out.contains("pw-old"), masked.out.constData());
    const QList<QByteArray> first = lines[0].split('\t');
    // The columns are separated by tabs. Column 0 is the history ID that restore takes, 1 the
    // record ID, 4 the cause, 5 to 7 the domain, e-mail and account, and 8 the password, masked
    // unless --show-password is given.
    QCOMPARE(first.size(), 10);
    QCOMPARE(first[1], "1");     // the record it belongs to now
    QCOMPARE(first[4], "merge"); // what replaced it
    QCOMPARE(first[5], "one");
    QCOMPARE(first[8], "********");
    QCOMPARE(lines[1].split('\t')[1], "-"); // "two" is deleted

    // The argument 1 is a record ID and narrows the list to that record, so the entry of the
    // deleted "two" drops out and one line of the two remains.
    const CliResult shown = runCli(vault, {"history", "--show-password", "1"}, Program);
    QCOMPARE(shown.code, 0);
    QCOMPARE(shown.out.count('\n'), 1);
    QVERIFY(shown.out.contains("\tpw-old\t"));

    // The history ID is taken from the listing above, not assumed, because restore expects an
    // entry's ID and not a record's.
    const CliResult restored = runCli(vault, {"restore", QString::fromUtf8(first[0])}, Program);
    QCOMPARE(restored.code, 0);
    QCOMPARE(restored.out, "Record 1 holds history entry " + first[0] + " again.\n");
    QCOMPARE(vault.rows()[0].values[store::FieldPassword], QStringLiteral("pw-old"));
    // The version it replaced is history now, and the restored one stays the newest.
    QVERIFY(runCli(vault, {"history", "--show-password", "1"}, Program).out.contains("\trestore\tone\te\ta\tpw-new\t"));
    // The copy still holds pw-new with a time 60000 past the original one. Merging it once more
    // must not undo the restore.
    runCli(vault, {"merge", copy}, Program);
    QCOMPARE(vault.rows()[0].values[store::FieldPassword], QStringLiteral("pw-old"));
}

void TestSyncCommands::mergeConflictCopies()
{
    TestVault vault;
    vault.add("one", "e", "a", "p", "n");
    const QString copy = changedCopy(vault, "Tresk.sync-conflict-20261222-081500-ABCDEF2.db",
                                     "INSERT INTO Info (DomainName) VALUES ('there')");
    // Unlike merge FILE, --conflicts deletes each copy it has merged and ends with a total. That
    // is why the second call below finds no copies.
    QCOMPARE(runCli(vault, {"merge", "--conflicts"}, Program).out,
             "Merged and deleted \"" + QDir::toNativeSeparators(copy).toUtf8()
                 + "\".\n"
                   "In all: 1 record added, 0 updated, 0 deleted, 0 versions kept in history.\n");
    QVERIFY(!QFile::exists(copy));
    QCOMPARE(vault.rows().size(), size_t(2));
    QCOMPARE(runCli(vault, {"merge", "--conflicts"}, Program).out, "There are no conflict copies.\n");

    TestVault stranger;
    const QString foreign = vault.dir() + "/data/Tresk.sync-conflict-20261222-091500-ZZZZZZ2.db";
    // A database under another vault's key, placed under a conflict copy's name. It cannot be
    // opened, so deleting it would lose whatever it holds; the command must report it in one line,
    // exit with 1 and leave the file.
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

    // Code 2 stands for a command line that is wrong in itself, code 1 for a well-formed request
    // that cannot be carried out. "history x" gives 2, while "history 99" gives 1 because 99 could
    // be an ID but no record has it.
    QTest::newRow("merge, nothing to merge") << QStringList{"merge"} << 2 << QByteArray("either FILE or --conflicts");
    QTest::newRow("merge, both") << QStringList{"merge", "--conflicts", "x.db"} << 2
                                 << QByteArray("either FILE or --conflicts");
    QTest::newRow("merge, no such file") << QStringList{"merge", "/nonexistent/x.db"} << 1
                                         << QByteArray("does not exist");
    // STRANGER here and SELF below are placeholders. The vaults exist only while a row runs, so
    // refusals() puts in the real paths.
    QTest::newRow("merge, another vault")
        << QStringList{"merge", "STRANGER"} << 1 << QByteArray("does not open with this vault's database password");
    QTest::newRow("merge, itself") << QStringList{"merge", "SELF"} << 1 << QByteArray("the vault itself");
    QTest::newRow("history, bad ID") << QStringList{"history", "x"} << 2 << QByteArray("not a record ID");
    QTest::newRow("history, no such record") << QStringList{"history", "99"} << 1 << QByteArray("no record with ID 99");
    // 0 is a number but is refused like malformed text, with code 2, whereas 7 is accepted as an
    // ID and then not found.
    QTest::newRow("restore, bad ID") << QStringList{"restore", "0"} << 2 << QByteArray("not a history ID");
    QTest::newRow("restore, no such entry")
        << QStringList{"restore", "7"} << 1 << QByteArray("There is no history entry 7");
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
    // Taken before the command runs, so that the last check can show that a refusal left every
    // record as it was.
    const auto before = vault.rows();
    const CliResult r = runCli(vault, args, Program);
    QCOMPARE(r.code, code);
    QVERIFY2(r.err.contains(says), r.err.constData());
    // Only code 1 must give exactly one line. For code 2 the count is compared with itself, which
    // always holds, so a usage error may print more.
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
    // The copy has to be made before passwd runs; made afterwards, it would be the new settings
    // file and there would be nothing to refuse.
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
    // .stfolder is the marker Syncthing keeps in a folder it shares, so the data folder counts as
    // a synchronised one.
    QVERIFY(QDir().mkpath(data + "/.stfolder"));
    // The link points into a folder that does not exist, so opening it for writing fails for root
    // as well, whom a mode bit would not stop.
    QVERIFY(QFile::link(vault.dir() + "/missing/stignore", data + "/.stignore")); // no one can write it
    const QString copy = changedCopy(vault, "other.db", "INSERT INTO Info (DomainName) VALUES ('there')");
    // A write that the journal could carry to another device is refused, saying what to add.
    const CliResult merged = runCli(vault, {"merge", copy}, Program);
    QCOMPARE(merged.code, 1);
    QVERIFY2(merged.err.contains("Add the line \"/Tresk.db-journal\" to it yourself"), merged.err.constData());
    // Still one record: the merge was refused before 'there' reached the vault.
    QCOMPARE(vault.rows().size(), size_t(1));
    // Reading needs no journal.
    QCOMPARE(runCli(vault, {"list"}, Program).code, 0);
}

// Every command that unlocks merges the conflict copies waiting beside the vault before it reads:
// a record that lives only in a copy is listed, found, exported and backed up.
void TestSyncCommands::unlockingMergesWaitingCopies_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("shows"); // on standard output; empty: see the backup
    QTest::newRow("list") << QStringList{"list"} << QByteArray("only.there");
    QTest::newRow("find") << QStringList{"find", "--field", "DomainName", "only.there"} << QByteArray("only.there");
    QTest::newRow("export") << QStringList{"export", "--format", "csv", "--output", "-"} << QByteArray("only.there");
    // The password from before the merge shows up here because the copy's newer version replaces
    // it and so moves it into history.
    QTest::newRow("history") << QStringList{"history", "--show-password"} << QByteArray("pw-before");
    // The backup command prints a path instead of records. The empty value sends the test on to
    // open the backed-up database itself.
    QTest::newRow("backup") << QStringList{"backup", "BACKUPS"} << QByteArray();
}

void TestSyncCommands::unlockingMergesWaitingCopies()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, shows);
    TestVault vault;
    vault.add("one", "e", "a", "pw-before", "n");
    // The insert gives list, find, export and backup something to show, and the update gives
    // history its entry. Without the later Modified time the copy's password would not be the
    // newer one.
    const QString copy = changedCopy(vault, "Tresk.sync-conflict-20261222-081500-ABCDEF2.db",
                                     "INSERT INTO Info (DomainName) VALUES ('only.there');"
                                     "UPDATE Info SET Password = 'pw-there' WHERE ID = 1;"
                                     "UPDATE RecordMeta SET Modified = Modified + 60000");
    args.replaceInStrings("BACKUPS", vault.dir() + "/backups");
    QVERIFY(QDir().mkpath(vault.dir() + "/backups"));
    const CliResult r = runCli(vault, args, Program);
    QCOMPARE(r.code, 0);
    // The notice goes to the error output, so that an export to "-" leaves nothing but CSV on
    // standard output.
    QVERIFY2(r.err.contains("Merged 1 conflict copy that Syncthing left beside the vault"), r.err.constData());
    QVERIFY(!QFile::exists(copy));
    if (!shows.isEmpty()) {
        QVERIFY2(r.out.contains(shows), r.out.constData());
        return;
    }
    // Standard output names the backup's folder. The Tresk.db in it is opened with the vault's own
    // connection settings, and only the path differs.
    store::ConnectionSettings c = vault.connection();
    c.databaseFile = QString::fromUtf8(r.out.trimmed()) + "/Tresk.db";
    auto db = store::Database::open(c);
    store::Statement st(*db, "SELECT count(*) FROM Info WHERE DomainName = 'only.there'");
    QVERIFY(st.step());
    QCOMPARE(st.integer(0), 1);
}

// A vault that cannot be written here: the command still reads, and says in one line that the
// copies were not merged and which command merges them.
void TestSyncCommands::readOnlyVaultSaysWhatMerges()
{
    TestVault vault;
    vault.add("one", "e", "a", "p", "n");
    const QString copy = changedCopy(vault, "Tresk.sync-conflict-20261222-081500-ABCDEF2.db",
                                     "INSERT INTO Info (DomainName) VALUES ('only.there')");
    // In a folder without the write bit no file can be created or removed, so neither a journal
    // nor the deletion of the merged copy is possible. Reading still works, hence code 0.
    const CliResult r = runReadOnly(vault, {"list"});
    QCOMPARE(r.code, 0);
    QVERIFY2(r.out.contains("one") && !r.out.contains("only.there"), r.out.constData());
    QCOMPARE(r.err.count('\n'), 1);
    QVERIFY2(r.err.contains("1 conflict copy beside the vault could not be merged")
                 && r.err.contains("\"tresk-cli merge --conflicts\" merges them"),
             r.err.constData());
    QVERIFY(QFile::exists(copy));
    QCOMPARE(runCli(vault, {"list"}, Program).out.count("only.there"), 1); // writable again: merged
}

// A conflict copy is sealed with the old key: left beside the vault through a new key, it would
// never open again.
void TestSyncCommands::newDatabaseKeyMergesWaitingCopiesFirst()
{
    TestVault vault;
    vault.add("one", "e", "a", "p", "n");
    const QString copy = changedCopy(vault, "Tresk.sync-conflict-20261222-081500-ABCDEF2.db",
                                     "INSERT INTO Info (DomainName) VALUES ('only.there')");
    const CliResult r = runCli(vault, {"passwd", "--new-database-key"}, line(SecretPassword));
    QCOMPARE(r.code, 0);
    QVERIFY(!QFile::exists(copy));
    // The missing copy alone would also fit a plain deletion. Listing the record shows that it was
    // merged and can be read under the new key.
    QVERIFY2(runCli(vault, {"list"}, Program).out.contains("only.there"), "the copy's record was lost");
}

// A writing command whose file the synchroniser replaces while it writes follows the new file and
// writes again; only a file replaced at every try fails, with today's message.
void TestSyncCommands::writesFollowAReplacedFile_data()
{
    // The number of tries during which the file is replaced. With 4 the fifth try goes through;
    // with 5 that one is hit too and the command gives up, so the limit is five tries.
    QTest::addColumn<int>("times");
    QTest::addColumn<bool>("fails");
    QTest::newRow("once") << 1 << false;
    QTest::newRow("four times") << 4 << false;
    QTest::newRow("every try") << 5 << true;
}

void TestSyncCommands::writesFollowAReplacedFile()
{
    QFETCH(int, times);
    QFETCH(bool, fails);
    TestVault vault;
    vault.add("one", "e", "a", "p", "n");
    const QString csv = vault.dir() + "/in.csv";
    {
        QFile f(csv);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("DomainName,EMail,AccountName,Password,MoreInformation\nimported,e,a,p,n\n");
    }
    // Numbers the replacements. The hook below captures it by reference, so after the run it holds
    // the number of the last file put in place.
    int round = 0;
    // At its first change to the database the command finds the file replaced, and this happens as
    // many times as the row says. The hook and its counter live in this process, so runCli has to
    // run the command here as well.
    replacingvfs::arm(vault.databasePath(), replacingvfs::Point::FirstChange, times, [&] {
        replacingvfs::replaceWithCopy(vault.databasePath(), [&](const QString& copy) {
            store::ConnectionSettings c = vault.connection();
            c.databaseFile = copy;
            auto db = store::Database::open(c);
            db->exec(
                QStringLiteral("INSERT INTO Info (DomainName) VALUES ('there %1')").arg(++round).toUtf8().constData());
        });
    });
    const CliResult r = runCli(vault, {"import", "--format", "csv", csv}, Program);
    // Disarmed before vault.rows() reads the database, so that only the command itself meets a
    // replacement.
    replacingvfs::disarm();
    // An exact count: fewer would mean that the command stopped trying early, or that the hook was
    // never reached and the row proved nothing.
    QCOMPARE(replacingvfs::fired(), times);
    QStringList domains;
    for (const auto& row : vault.rows())
        domains << row.values[store::FieldDomainName].value_or(QString());
    // After the last failed try nothing of the import may remain in the file that is now in place.
    if (fails) {
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.contains("replaced or removed the file after Tresk opened it; open it again"),
                 r.err.constData());
        QVERIFY(!domains.contains("imported"));
        return;
    }
    QCOMPARE(r.code, 0);
    QVERIFY2(r.err.isEmpty(), r.err.constData());
    // 'there 4' in the four-times row, for example, exists only in the files put in place from the
    // fourth replacement on. Finding it beside "imported" shows that the import went into the
    // newest file and did not bring an older one back.
    QVERIFY2(domains.contains("imported") && domains.contains(QStringLiteral("there %1").arg(round)),
             qPrintable(domains.join(", ")));
    // The tries that were cut short must not leave their rows behind, or the record would appear
    // more than once.
    QCOMPARE(domains.count("imported"), 1);
}

// sync check reads the local Syncthing's configuration, found as Syncthing finds it, and names
// each setting that puts the vault at risk.
void TestSyncCommands::syncCheck_data()
{
    QTest::addColumn<QString>("attributes");
    QTest::addColumn<QString>("elements");
    QTest::addColumn<bool>("ignored");  // .stignore keeps the journal out
    QTest::addColumn<QString>("where"); // STCONFDIR, STATE or CONFIG
    QTest::addColumn<int>("code");
    QTest::addColumn<QStringList>("says");
    QTest::addColumn<QString>("folder"); // "shared": a line keeps Tresk.db in; "leftovers": Syncthing's temporary files

    const QString good = "fsWatcherEnabled=\"true\" fsWatcherDelayS=\"10\"";
    const QString kept = "<versioning type=\"simple\"><param key=\"keep\" val=\"5\"></param></versioning>"
                         "<maxConflicts>-1</maxConflicts>";
    QTest::newRow("all well") << good << kept << true << "STCONFDIR" << 0 << QStringList{"shares the vault safely"}
                              << QString();
    QTest::newRow("all well, state folder")
        << good << kept << true << "STATE" << 0 << QStringList{"safely"} << QString();
    QTest::newRow("all well, config folder")
        << good << kept << true << "CONFIG" << 0 << QStringList{"safely"} << QString();
    QTest::newRow("defaults") << QString() << QString() << true << "STCONFDIR" << 4
                              << QStringList{"keeps at most 10 conflict copies (maxConflicts 10)",
                                             "keeps no older versions"}
                              << QString();
    QTest::newRow("journal not ignored") << good << kept << false << "STCONFDIR" << 4
                                         << QStringList{"does not ignore the database's journal",
                                                        "\"/Tresk.db-journal\""}
                                         << QString();
    QTest::newRow("slow watcher") << "fsWatcherEnabled=\"true\" fsWatcherDelayS=\"60\"" << kept << true << "STCONFDIR"
                                  << 4 << QStringList{"waits 60 s before it sends a change"} << QString();
    QTest::newRow("no watcher") << "fsWatcherEnabled=\"false\" rescanIntervalS=\"3600\"" << kept << true << "STCONFDIR"
                                << 4 << QStringList{"is not watched for changes"} << QString();
    QTest::newRow("not shared") << "OTHER" << kept << true << "STCONFDIR" << 4
                                << QStringList{"No folder that Syncthing shares"} << QString();
    QTest::newRow("one shared file") << good << kept << true << "STCONFDIR" << 4
                                     << QStringList{"as one file that every device writes"} << "shared";
    QTest::newRow("temporary files left")
        << good << kept << true << "STCONFDIR" << 4
        << QStringList{"holds 2 temporary files of the vault", "\".syncthing.Tresk.0011223344556677.db.tmp\""}
        << "leftovers";
}

void TestSyncCommands::syncCheck()
{
    QFETCH(QString, attributes);
    QFETCH(QString, elements);
    QFETCH(bool, ignored);
    QFETCH(QString, where);
    QFETCH(int, code);
    QFETCH(QStringList, says);
    QFETCH(QString, folder);
    TestVault vault;
    const QString data = vault.dir() + "/data";
    QVERIFY(QDir().mkpath(data + "/.stfolder"));
    if (folder == "shared")
        testing_support::writeFile(data + "/.stignore", "!/Tresk.db\n");
    if (ignored)
        QVERIFY(!syncing::ensureJournalIgnored(vault.databasePath()).isEmpty());
    if (folder == "leftovers") {
        // Two of an hour ago and more; one of now, still being written.
        for (const char* name :
             {".syncthing.Tresk.0011223344556677.db.tmp", "~syncthing~Tresk.db.tmp", ".syncthing.Tresk.db.tmp"}) {
            testing_support::writeFile(data + "/" + name, "bytes");
            if (QByteArray(name) != ".syncthing.Tresk.db.tmp") {
                QFile f(data + "/" + name);
                QVERIFY(f.open(QIODevice::ReadWrite));
                QVERIFY(f.setFileTime(QDateTime::currentDateTime().addSecs(-7200), QFileDevice::FileModificationTime));
            }
        }
    }
    const QString home = vault.dir() + "/home";
    const QString dir = where == "STCONFDIR" ? vault.dir() + "/stconf"
                        : where == "STATE"   ? home + "/.local/state/syncthing"
                                             : home + "/.config/syncthing";
    const bool otherFolder = attributes == "OTHER";
    writeSyncthingConfig(dir, otherFolder ? vault.dir() + "/elsewhere" : data, otherFolder ? QString() : attributes,
                         elements);
    // A decoy where Syncthing would look later: the first folder found wins.
    if (where == "STATE")
        writeSyncthingConfig(home + "/.config/syncthing", data, QString(), QString());
    const QByteArray oldHome = qgetenv("HOME"), oldConf = qgetenv("STCONFDIR"), oldState = qgetenv("XDG_STATE_HOME"),
                     oldConfig = qgetenv("XDG_CONFIG_HOME");
    qputenv("HOME", home.toUtf8());
    qunsetenv("XDG_STATE_HOME");
    qunsetenv("XDG_CONFIG_HOME");
    if (where == "STCONFDIR")
        qputenv("STCONFDIR", dir.toUtf8());
    else
        qunsetenv("STCONFDIR");
    const CliResult r = runCli(vault, {"sync", "check"}); // asks for no password
    const auto put = [](const char* name, const QByteArray& v) { v.isNull() ? qunsetenv(name) : qputenv(name, v); };
    put("HOME", oldHome);
    put("STCONFDIR", oldConf);
    put("XDG_STATE_HOME", oldState);
    put("XDG_CONFIG_HOME", oldConfig);
    QCOMPARE(r.code, code);
    QVERIFY2(r.err.isEmpty(), r.err.constData());
    for (const QString& s : says)
        QVERIFY2(r.out.contains(s.toUtf8()), r.out.constData());
    QCOMPARE(r.out.count('\n'), attributes.isEmpty() ? 2 : 1); // one line a risk
}

// Supplies a main() with a QCoreApplication and no display. The .moc include after it is needed
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestSyncCommands)
#include "test_sync_commands.moc"
