// SPDX-License-Identifier: GPL-3.0-or-later
// tresk-cli's commands, run in-process against test vaults as a script would run them.

#include "clirun.h"
#include "files.h"

#include "version.h"

#include "store/recordset.h"
#include "store/settings.h"

#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

using namespace testing_support;
using store::AccountRecord;

namespace {

// Drives tresk-cli's commands through runCli() and checks the exit code, both output streams and
// the files left behind. Tests build their own vault or temporary folder, so they do not lean on
// each other's order. A command that opens a vault reads the program password from the first line
// of its input, and what it imports may follow in the same stream. Functions ending in _data fill
// the table whose rows the test of that name runs through. One test starts the built executable
// instead, to check its real streams and default places.
QStringList lines(const QByteArray& out)
{
    return QString::fromUtf8(out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// An error is one line on standard error.
bool oneLineError(const CliResult& r)
{
    // Counting the line breaks catches a message that quotes one from its input, which would make
    // two lines of it. The prefix check catches other text printed before the error.
    return r.err.endsWith('\n') && r.err.count('\n') == 1 && r.err.startsWith("tresk-cli: ");
}

// Takes a copy and sets the IDs to 0, so rows of two vaults can be compared by their fields alone:
// imported records get IDs of their own. The order of the rows still counts.
std::vector<AccountRecord> textsOnly(std::vector<AccountRecord> rows)
{
    for (auto& r : rows)
        r.id = 0;
    return rows;
}

// The first line of input for commands run on a TestVault; data for the command is appended to it.
const QByteArray Program = line(ProgramPassword);

} // namespace

class TestCommands : public QObject {
    Q_OBJECT

private slots:
    void helpOnEveryCommand_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("usage");
        QTest::newRow("global") << QStringList{"--help"} << "Usage: tresk-cli [--settings FILE] COMMAND";
        QTest::newRow("version") << QStringList{"--version"} << QStringLiteral("tresk-cli " TRESK_VERSION "\n");
        for (const char* c :
             {"init", "list", "find", "add", "edit", "rm", "export", "import", "passwd", "backup", "otp"})
            QTest::newRow(c) << QStringList{c, "--help"} << QStringLiteral("Usage: tresk-cli %1").arg(QLatin1String(c));
    }

    void helpOnEveryCommand()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, usage);
        // Neither a vault nor a password is given, so help and version must be answered before
        // settings are looked for.
        const CliResult r = runCli(args);
        QCOMPARE(r.code, cli::ExitOk);
        // Just the beginning is compared, which leaves the help text below the usage line free to
        // change.
        QVERIFY2(r.out.startsWith(usage.toUtf8()), r.out.constData());
        QVERIFY(r.err.isEmpty());
    }

    // The second column is a fragment that names the culprit, so an error that is merely some
    // usage error does not pass.
    void usageErrors_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("says");
        QTest::newRow("unknown command") << QStringList{"frobnicate"} << "unknown command";
        QTest::newRow("unknown option") << QStringList{"list", "--frob"} << "frob";
        QTest::newRow("export without format") << QStringList{"export"} << "--format";
        QTest::newRow("export, bad format") << QStringList{"export", "--format", "pdf"} << "--format";
        // Import knows this format, as the malformed-file tests show; export must not take it over
        // from there.
        QTest::newRow("import, keepassxc-csv cannot be exported")
            << QStringList{"export", "--format", "keepassxc-csv"} << "--format";
        QTest::newRow("import without file") << QStringList{"import", "--format", "csv"} << "import needs";
        QTest::newRow("find without field") << QStringList{"find", "x"} << "--field";
        QTest::newRow("find, unknown field") << QStringList{"find", "--field", "Colour", "x"} << "Colour";
        QTest::newRow("passwd, nothing to change") << QStringList{"passwd"} << "--program";
        // A cost of 0 is refused, while the 1 that the init tests pass is accepted.
        QTest::newRow("init, KDF cost out of range") << QStringList{"init", "--kdf-ops", "0"} << "--kdf-ops";
        QTest::newRow("list, stray argument") << QStringList{"list", "extra"} << "extra";
    }

    void usageErrors()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, says);
        // The vault is real and the password right, so nothing but the arguments can be at fault.
        TestVault vault;
        const CliResult r = runCli(vault, args, Program);
        QCOMPARE(r.code, cli::ExitUsage);
        QVERIFY2(oneLineError(r), r.err.constData());
        QVERIFY2(r.err.contains(says.toUtf8()), r.err.constData());
    }

    // --- init ------------------------------------------------------------------------------

    void initMakesAVaultBothPasswordsOpen()
    {
        // The folders cfg and data do not exist yet; init has to make both of them.
        QTemporaryDir dir;
        const QString settings = dir.filePath("cfg/tresk.json");
        const QString database = dir.filePath("data/Tresk.db");
        // The first input line becomes the program password and the second the recovery password.
        // Low KDF costs make deriving a key from each quick.
        const CliResult r = runCli(
            {"--settings", settings, "init", "--database", database, "--kdf-ops", "1", "--kdf-mem", "8192"},
            "main pw\nrecovery pw\n");
        QCOMPARE(r.code, cli::ExitOk);
        QVERIFY(!r.out.contains("main pw") && !r.err.contains("main pw") && !r.out.contains("recovery pw"));
        // Mode 0600: nobody but the owner may read or write the settings.
        QCOMPARE(fileMode(settings), 0600);
        const store::Settings s = store::Settings::load(settings);
        // The cost must be stored with the settings, since unlocking has to derive the key with
        // the same one.
        QCOMPARE(s.kdf.opslimit, quint64(1));
        QCOMPARE(s.resolvedDatabaseFile(settings), database);
        QCOMPARE(s.unlock("main pw", settings).access, store::Unlocked::Access::Program);
        // The recovery password opens more than the vault: it gives the secret sheet, which holds
        // the program password in readable form for somebody who has forgotten it.
        const store::Unlocked rec = s.unlock("recovery pw", settings);
        QCOMPARE(rec.access, store::Unlocked::Access::SecretSheet);
        QCOMPARE(rec.sheet->programPassword, QStringLiteral("main pw"));
        // The connection gained with the recovery password must open the database by itself,
        // without going through the program password.
        QVERIFY(store::Database::open(*rec.connection));
    }

    // In the default place, init names no database file: the settings copied to a second device,
    // whose home is elsewhere, open the vault there with no edit.
    void initInTheDefaultPlaceServesEveryDevice()
    {
        QTemporaryDir dir;
        // A null array here means the variable was not set, and it is then unset again further
        // down instead of being set to nothing.
        const QByteArray oldData = qgetenv("XDG_DATA_HOME"), oldConfig = qgetenv("XDG_CONFIG_HOME");
        // Moves both default places to the folders of one device. Paths asked for after the call
        // lie there, so each path of the laptop has to be read before the desktop takes over.
        const auto device = [&](const char* name) {
            qputenv("XDG_DATA_HOME", dir.filePath(QString::fromLatin1(name) + "/share").toUtf8());
            qputenv("XDG_CONFIG_HOME", dir.filePath(QString::fromLatin1(name) + "/config").toUtf8());
        };
        device("laptop");
        QCOMPARE(runCli({"init", "--kdf-ops", "1", "--kdf-mem", "8192"}, "main pw\nrecovery pw\n").code, cli::ExitOk);
        const QString settings = store::Settings::defaultPath();
        QFile f(settings);
        QVERIFY(f.open(QIODevice::ReadOnly));
        // A stored path would lead to the laptop's folder, which still exists here: the desktop
        // would open that vault and the mistake would go unseen.
        QVERIFY2(!f.readAll().contains("DatabaseFile"), qPrintable(settings));
        // The password comes first and the CSV follows in the same stream. The header has no ID
        // column, which import accepts.
        QCOMPARE(runCli({"import", "--format", "csv", "-"},
                        "main pw\nDomainName,EMail,AccountName,Password,MoreInformation\nsite,e,a,p,n\n")
                     .code,
                 cli::ExitOk);
        // Read now, while the variables still describe the laptop; afterwards the same call gives
        // the desktop's path.
        const QString database = store::Settings::defaultDatabasePath();

        device("desktop"); // the settings copied by hand, the vault brought by Syncthing
        // QFile::copy() makes no folders, so both have to be there before the two files are
        // copied.
        QVERIFY(QDir().mkpath(QFileInfo(store::Settings::defaultPath()).absolutePath()));
        QVERIFY(QDir().mkpath(QFileInfo(store::Settings::defaultDatabasePath()).absolutePath()));
        QVERIFY(QFile::copy(settings, store::Settings::defaultPath()));
        QVERIFY(QFile::copy(database, store::Settings::defaultDatabasePath()));
        const CliResult listed = runCli({"list"}, "main pw\n");
        // Put back before the last two comparisons, as a failing one returns at once and would
        // leave the changed variables to the next test.
        oldData.isNull() ? qunsetenv("XDG_DATA_HOME") : qputenv("XDG_DATA_HOME", oldData);
        oldConfig.isNull() ? qunsetenv("XDG_CONFIG_HOME") : qputenv("XDG_CONFIG_HOME", oldConfig);
        QCOMPARE(listed.code, cli::ExitOk);
        // One record gives ID, domain, e-mail and account, separated by tabs; the password p and
        // the notes n are left out.
        QCOMPARE(listed.out, QByteArray("1\tsite\te\ta\n"));
    }

    // Outside the default place but inside the home folder, init names the vault relative to the
    // settings file: the copy finds it on a device whose home folder has another name. Where it
    // is not found, the error names the settings file that says where it is.
    void initInTheHomeFolderServesEveryDevice()
    {
        QTemporaryDir dir;
        const QByteArray oldHome = qgetenv("HOME");
        // Set before init runs, since whether the vault lies inside the home folder decides how
        // its path is written.
        qputenv("HOME", dir.filePath("ana").toUtf8());
        const QString settings = dir.filePath("ana/.config/tresk/tresk.json");
        const CliResult made = runCli({"--settings", settings, "init", "--database", dir.filePath("ana/Sync/Tresk.db"),
                                       "--kdf-ops", "1", "--kdf-mem", "8192"},
                                      "main pw\nrecovery pw\n");
        qputenv("HOME", dir.filePath("bob").toUtf8());
        QCOMPARE(made.code, cli::ExitOk);
        // The path starts at the settings file's folder: from ana/.config/tresk, two steps up lead
        // to ana, and Sync/Tresk.db follows. The name ana does not occur in it, so it holds in
        // another home too.
        QCOMPARE(store::Settings::load(settings).databaseFile, QStringLiteral("../../Sync/Tresk.db"));
        // Another device: the same places inside another home folder.
        QVERIFY(QDir().rename(dir.filePath("ana"), dir.filePath("bob")));
        // The folder was renamed, not copied, so nothing is left under ana: a stored absolute path
        // would now find no vault.
        const QString there = dir.filePath("bob/.config/tresk/tresk.json");
        QCOMPARE(runCli({"--settings", there, "list"}, "main pw\n").code, cli::ExitOk);
        // And where the vault lies elsewhere there.
        QVERIFY(QDir().rename(dir.filePath("bob/Sync"), dir.filePath("bob/Elsewhere")));
        // Only the vault has moved, so the settings are still read. The error must give their path
        // and the key DatabaseFile, which is where the user can put it right.
        const CliResult missing = runCli({"--settings", there, "list"}, "main pw\n");
        oldHome.isNull() ? qunsetenv("HOME") : qputenv("HOME", oldHome);
        QCOMPARE(missing.code, cli::ExitFailure);
        QVERIFY2(missing.err.contains("does not exist") && missing.err.contains(there.toUtf8())
                     && missing.err.contains("DatabaseFile"),
                 missing.err.constData());
    }

    void initOnATerminalAsksTwiceWithoutShowingAnything()
    {
        QTemporaryDir dir;
        ScriptedTerminal terminal;
        const QString strong = "Quince-Harbour 7 daily", other = "Marzipan;Tundra 42 spare";
        // The answers are used up in order: each password is typed and repeated, and a strong one
        // leads to no further question. An extra prompt would upset the order.
        terminal.answers << strong << strong << other << other;
        const CliResult r = runCli({"--settings", dir.filePath("t.json"), "init", "--database", dir.filePath("t.db"),
                                    "--kdf-ops", "1", "--kdf-mem", "8192"},
                                   {}, &terminal);
        QCOMPARE(r.code, cli::ExitOk);
        QCOMPARE(terminal.prompts, (QStringList{"Program password: ", "Repeat the program password: ",
                                                "Recovery password: ", "Repeat the recovery password: "}));
        QCOMPARE(terminal.told.size(), 2); // each one's strength, never the password
        QVERIFY2(terminal.told[0].startsWith("The program password has strength 4 of 4 (strong): could be guessed in"),
                 qPrintable(terminal.told[0]));
        // The strength is told after typing, so this checks that the sentence does not quote the
        // password.
        QVERIFY(!terminal.told.join("").contains(strong) && !terminal.told.join("").contains(other));
        // Unlocking with the second password shows that the third and fourth answers became the
        // recovery password and were not mixed up with the first pair.
        QCOMPARE(store::Settings::load(dir.filePath("t.json")).unlock(other, dir.filePath("t.json")).access,
                 store::Unlocked::Access::SecretSheet);
    }

    // A password easy to guess is asked about once: anything but "y" asks for another one; from a
    // stream it is taken with a warning (a script cannot answer).
    void initAsksAboutAWeakPassword()
    {
        QTemporaryDir dir;
        ScriptedTerminal terminal;
        const QString strong = "Marzipan;Tundra 42 spare";
        // "one" is typed twice and turned down with "n", "two" is typed twice and kept with "Y",
        // and the strong password needs no question. That makes eight answers for the eight
        // prompts expected below, and shows that a capital Y counts as yes.
        terminal.answers << "one"
                         << "one"
                         << "n"
                         << "two"
                         << "two"
                         << "Y" << strong << strong;
        CliResult r = runCli({"--settings", dir.filePath("t.json"), "init", "--database", dir.filePath("t.db"),
                              "--kdf-ops", "1", "--kdf-mem", "8192"},
                             {}, &terminal);
        QCOMPARE(r.code, cli::ExitOk);
        const QString question = "This password could be guessed in less than a second. Use it anyway? [y/N] ";
        QCOMPARE(terminal.prompts, (QStringList{"Program password: ", "Repeat the program password: ", question,
                                                "Program password: ", "Repeat the program password: ", question,
                                                "Recovery password: ", "Repeat the recovery password: "}));
        QVERIFY2(terminal.told[0].contains("strength 0 of 4 (weak)"), qPrintable(terminal.told[0]));
        // The password accepted in the end is the one in force; "one", which was turned down, must
        // not have been kept.
        QCOMPARE(store::Settings::load(dir.filePath("t.json")).unlock("two", dir.filePath("t.json")).access,
                 store::Unlocked::Access::Program);

        // A second folder is needed, as init refuses to run where its files exist already.
        QTemporaryDir piped;
        r = runCli({"--settings", piped.filePath("t.json"), "init", "--database", piped.filePath("t.db"), "--kdf-ops",
                    "1", "--kdf-mem", "8192"},
                   "one\n" + strong.toUtf8() + "\n");
        QCOMPARE(r.code, cli::ExitOk);
        // The whole text is compared: one warning for the weak program password, none for the
        // strong recovery password, and no question.
        QCOMPARE(r.err,
                 QByteArray("tresk-cli: warning: the program password could be guessed in less than a second.\n"));
    }

    // Rows with typed answers run on a scripted terminal, the others read their passwords from the
    // input stream. Each row ends in a refusal with nothing made.
    void initRefuses_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QStringList>("typed"); // on a terminal when not empty
        QTest::addColumn<QString>("existing");  // "settings" or "database": made beforehand
        QTest::addColumn<QString>("says");
        // The blank first line is an empty password, which is something else than input that ends
        // too early, as in the row with only one given.
        QTest::newRow("empty program password") << QByteArray("\nrec\n") << QStringList() << ""
                                                << "empty";
        QTest::newRow("empty recovery password") << QByteArray("pw\n\n") << QStringList() << ""
                                                 << "empty";
        QTest::newRow("the two equal") << QByteArray("same\nsame\n") << QStringList() << ""
                                       << "differ";
        QTest::newRow("only one given") << QByteArray("pw\n") << QStringList() << ""
                                        << "recovery password";
        // The two answers differ in letter case alone, and that is enough to be refused.
        QTest::newRow("confirmation differs") << QByteArray() << QStringList{"pw", "pW"} << ""
                                              << "differ";
        // The "y" accepts the weak password "pw" first, so init gets as far as the recovery
        // password. There a single space at the end makes the repetition differ.
        QTest::newRow("recovery confirmation differs")
            << QByteArray() << QStringList{"pw", "pw", "y", "rec", "rec "} << ""
            << "differ";
        QTest::newRow("settings file exists") << QByteArray("pw\nrec\n") << QStringList() << "settings"
                                              << "exists";
        QTest::newRow("database exists") << QByteArray("pw\nrec\n") << QStringList() << "database"
                                         << "exists";
    }

    void initRefuses()
    {
        QFETCH(QByteArray, input);
        QFETCH(QStringList, typed);
        QFETCH(QString, existing);
        QFETCH(QString, says);
        QTemporaryDir dir;
        const QString settings = dir.filePath("cfg/tresk.json");
        const QString database = dir.filePath("data/Tresk.db");
        // Both folders are made beforehand, so the file in the way can be written and a missing
        // folder cannot be the reason for the refusal.
        QDir().mkpath(dir.filePath("cfg"));
        QDir().mkpath(dir.filePath("data"));
        if (existing == "settings")
            QVERIFY(writeFile(settings, "precious"));
        if (existing == "database")
            QVERIFY(writeFile(database, "precious"));
        ScriptedTerminal terminal;
        for (const QString& t : typed)
            terminal.answers << t;
        // A null terminal makes init read from the input; the scripted one is passed when the row
        // has answers for it.
        const CliResult r = runCli(
            {"--settings", settings, "init", "--database", database, "--kdf-ops", "1", "--kdf-mem", "8192"}, input,
            typed.isEmpty() ? nullptr : &terminal);
        // ExitFailure, not ExitUsage: the arguments are right, and it is the passwords or the
        // files that are refused.
        QCOMPARE(r.code, cli::ExitFailure);
        QVERIFY2(oneLineError(r), r.err.constData());
        QVERIFY2(r.err.contains(says.toUtf8()), r.err.constData());
        // Nothing made, nothing overwritten.
        QCOMPARE(QFileInfo::exists(settings), existing == "settings");
        QCOMPARE(QFileInfo::exists(database), existing == "database");
        // That the file still exists is not enough; its old content must be there as well.
        if (!existing.isEmpty())
            QCOMPARE(readFile(existing == "settings" ? settings : database), QByteArray("precious"));
    }

    // --- unlocking --------------------------------------------------------------------------

    void opensOnlyWithTheProgramPassword_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("says");
        QTest::newRow("wrong") << QByteArray("nope\n") << "wrong";
        // The password counts exactly as typed: neither letter case nor a space at the end is
        // evened out, unlike the values that find looks for.
        QTest::newRow("case differs") << line(ProgramPassword.toUpper()) << "wrong";
        QTest::newRow("surrounding space") << line(ProgramPassword + " ") << "wrong";
        // This password is a right one, but list does not take it. The error must say which
        // password was given, as "wrong" would mislead its owner.
        QTest::newRow("recovery password") << line(SecretPassword) << "recovery password";
        QTest::newRow("nothing on standard input") << QByteArray() << "program password";
    }

    void opensOnlyWithTheProgramPassword()
    {
        QFETCH(QByteArray, input);
        QFETCH(QString, says);
        TestVault vault;
        // The vault has records to show, so the empty output checked below means that none of them
        // got out.
        vault.fill(2);
        const CliResult r = runCli(vault, {"list"}, input);
        QCOMPARE(r.code, cli::ExitFailure);
        QVERIFY2(oneLineError(r), r.err.constData());
        QVERIFY2(r.err.contains(says.toUtf8()), r.err.constData());
        QVERIFY(r.out.isEmpty());
    }

    void missingSettingsFileIsNamed()
    {
        QTemporaryDir dir;
        const CliResult r = runCli({"--settings", dir.filePath("none.json"), "list"}, Program);
        QCOMPARE(r.code, cli::ExitFailure);
        QVERIFY(oneLineError(r));
        // The error must name both the missing file and the command that makes one.
        QVERIFY(r.err.contains("none.json") && r.err.contains("init"));
    }

    // --- list and find ----------------------------------------------------------------------

    void listShowsEveryRecordButNoPassword()
    {
        TestVault vault;
        vault.add("b.example", "b@mail", "bob", "pw-bob", "notes b");
        // The tab inside the account name would look like the start of another column, so list has
        // to print it as a backslash and a t.
        vault.add("a.example", "a@mail", "ana\tx", "pw-ana", "notes a");
        // The fields of a record made this way are Null; list shows them as empty columns and
        // keeps the tabs, so the row still has four columns.
        AccountRecord nulls;
        vault.add({nulls});
        const CliResult r = runCli(vault, {"list"}, Program);
        QCOMPARE(r.code, cli::ExitOk);
        // The rows come in the order of their IDs: b.example, added first, stands before
        // a.example.
        QCOMPARE(lines(r.out), (QStringList{"1\tb.example\tb@mail\tbob", "2\ta.example\ta@mail\tana\\tx", "3\t\t\t"}));
        QVERIFY(!r.out.contains("pw-") && !r.out.contains("notes"));
    }

    void findUsesTheSearchWindowsMatchKey_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QStringList>("ids");
        // Record 3 is stored as "Ana " with a capital and a space, and still matches: the stored
        // text is evened out as well as the value looked for.
        QTest::newRow("exact") << "AccountName"
                               << "ana" << QStringList{"1", "3"};
        QTest::newRow("letter case and spaces") << "accountname"
                                                << "  ANA " << QStringList{"1", "3"};
        // Spaces are dropped at the ends but not between letters, so "a na" is not "ana".
        QTest::newRow("inner space counts") << "AccountName"
                                            << "a na" << QStringList();
        // A tab at the end is not dropped as a space would be, so nothing matches.
        QTest::newRow("tab is not a space") << "AccountName"
                                            << "ana\t" << QStringList();
        QTest::newRow("ID") << "ID"
                            << " 2 " << QStringList{"2"};
        // Record 2 holds an empty e-mail and record 3 holds Null there. Only the first of them may
        // match an empty value.
        QTest::newRow("empty value matches an empty field, not Null") << "EMail"
                                                                      << "" << QStringList{"2"};
        // The Ä is outside ASCII, so a comparison that folds just A to Z would miss record 3.
        QTest::newRow("umlaut upper case") << "DomainName"
                                           << "ÄRGER.EXAMPLE" << QStringList{"3"};
    }

    void findUsesTheSearchWindowsMatchKey()
    {
        QFETCH(QString, field);
        QFETCH(QString, value);
        QFETCH(QStringList, ids);
        TestVault vault;
        vault.add("one.example", "x@mail", "ana", "pw1", "n");
        vault.add("two.example", "", " bob ", "pw2", "n");
        AccountRecord r3 = record("ärger.example", "", "Ana ", "pw3", "n");
        // record() was given an empty e-mail; this turns it into Null, which the row with the
        // empty value depends on.
        r3.values[store::FieldEMail] = std::nullopt;
        vault.add({r3});
        // The "--" ends the options, so the value is taken as it is, whatever it begins with.
        const CliResult r = runCli(vault, {"find", "--field", field, "--", value}, Program);
        QStringList got;
        for (const QString& l : lines(r.out))
            got << l.section(QLatin1Char('\t'), 0, 0);
        QCOMPARE(got, ids);
        // No match is a failure with an error line, so a script can tell it from a hit by the exit
        // code.
        QCOMPARE(r.code, ids.isEmpty() ? cli::ExitFailure : cli::ExitOk);
        if (ids.isEmpty())
            QVERIFY(oneLineError(r));
    }

    void findMasksPasswordsUnlessAsked()
    {
        TestVault vault;
        vault.add("site", "e@mail", "ana", "hunter2", "two\nlines");
        CliResult r = runCli(vault, {"find", "--field", "AccountName", "ana"}, Program);
        QCOMPARE(r.code, cli::ExitOk);
        // The mask has eight stars while "hunter2" has seven characters, so it does not give the
        // length away. The line break in the notes is printed as an escape, which keeps the record
        // on one line.
        QCOMPARE(r.out, QByteArray("1\tsite\te@mail\tana\t********\ttwo\\nlines\n"));
        r = runCli(vault, {"find", "--field", "AccountName", "--show-password", "ana"}, Program);
        QCOMPARE(r.out, QByteArray("1\tsite\te@mail\tana\thunter2\ttwo\\nlines\n"));
    }

    // --- export -----------------------------------------------------------------------------

    void exportWritesAPrivateFileAndWarns_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<QByteArray>("starts");
        QTest::newRow("csv") << "csv" << QByteArray("ID,DomainName,EMail,AccountName,Password,MoreInformation\r\n");
        QTest::newRow("keepass-xml") << "keepass-xml" << QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"");
        QTest::newRow("bitwarden-csv") << "bitwarden-csv" << QByteArray("folder,favorite,type,name,notes,fields,");
    }

    void exportWritesAPrivateFileAndWarns()
    {
        QFETCH(QString, format);
        QFETCH(QByteArray, starts);
        TestVault vault;
        vault.fill(3);
        const QString file = vault.dir() + "/out";
        const CliResult r = runCli(vault, {"export", "--format", format, "--output", file}, Program);
        QCOMPARE(r.code, cli::ExitOk);
        // With --output, nothing may go to standard output; the warning goes to standard error,
        // where it cannot get mixed up with exported data.
        QVERIFY(r.out.isEmpty());
        QVERIFY2(r.err.contains("warning") && r.err.contains("in the clear") && r.err.contains("3 records"),
                 r.err.constData());
        QVERIFY(!r.err.contains("pw-"));
        QCOMPARE(fileMode(file), 0600);
        const QByteArray bytes = readFile(file);
        QVERIFY(bytes.startsWith(starts));
        // The file must hold the passwords themselves, while the message checked above may not
        // quote them.
        QVERIFY(bytes.contains("pw-2-secret"));
        // No unfinished file with readable passwords may stay behind. The names looked for start
        // with a dot, so QDir::Hidden is needed to see them at all.
        QCOMPARE(QDir(vault.dir()).entryList({".tresk-export-*"}, QDir::Files | QDir::Hidden), QStringList());

        // The same on standard output.
        const CliResult toStdout = runCli(vault, {"export", "--format", format}, Program);
        QCOMPARE(toStdout.code, cli::ExitOk);
        QVERIFY(toStdout.out.startsWith(starts));
        QVERIFY(toStdout.err.contains("in the clear"));
    }

    void exportNeverOverwritesWithoutForce()
    {
        TestVault vault;
        vault.fill(1);
        const QString file = vault.dir() + "/out.csv";
        QVERIFY(writeFile(file, "keep me"));
        // The old file can be read by others, so finding mode 0600 at the end proves that the
        // export did not keep its permissions.
        QFile::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther);
        CliResult r = runCli(vault, {"export", "--format", "csv", "-o", file}, Program);
        QCOMPARE(r.code, cli::ExitFailure);
        QVERIFY(oneLineError(r) && r.err.contains("--force"));
        QCOMPARE(readFile(file), QByteArray("keep me"));

        r = runCli(vault, {"export", "--format", "csv", "-o", file, "--force"}, Program);
        QCOMPARE(r.code, cli::ExitOk);
        QVERIFY(readFile(file).startsWith("ID,"));
        // Replaced by a new private file, not written into the old readable one.
        QCOMPARE(fileMode(file), 0600);
    }

    void exportReplacesOnlyPlainFiles_data()
    {
        QTest::addColumn<QString>("target");
        // A path that starts with a slash is used as it is; the other targets are made inside the
        // vault's folder.
        QTest::newRow("a device") << "/dev/null";
        QTest::newRow("a folder") << "folder";
        QTest::newRow("a symbolic link") << "link";
    }

    void exportReplacesOnlyPlainFiles()
    {
        QFETCH(QString, target);
        TestVault vault;
        QDir(vault.dir()).mkdir("folder");
        QVERIFY(writeFile(vault.dir() + "/plain", "x"));
        QFile::link(vault.dir() + "/plain", vault.dir() + "/link");
        const QString path = target.startsWith('/') ? target : vault.dir() + "/" + target;
        // --force is given, so the refusal comes from the kind of file and not from the missing
        // option.
        const CliResult r = runCli(vault, {"export", "--format", "csv", "-o", path, "--force"}, Program);
        QCOMPARE(r.code, cli::ExitFailure);
        QVERIFY2(oneLineError(r) && r.err.contains("not a plain file"), r.err.constData());
        QVERIFY(QFileInfo(path).exists());
        // The link points to this file, so its content would change if the export were written
        // through the link.
        QCOMPARE(readFile(vault.dir() + "/plain"), QByteArray("x"));
    }

    // --- import -----------------------------------------------------------------------------

    void csvRoundTripKeepsEveryByte()
    {
        TestVault source;
        AccountRecord nulls;
        // The values are the hard cases for CSV: quotes, commas, both kinds of line break, spaces
        // at the ends, a lone backslash, characters outside ASCII, a record of Nulls, and fields
        // filled to their limits of 39 and 488 characters.
        source.add({record("ex\u00e4mple.com", "\"q\"@mail", "a,b", "p\"w,1", "one\r\ntwo\nthree, \"four\"\r\n"),
                    record("  lead and trail  ", "", "\U0001F600", "\\", "\""), nulls,
                    record(QString(39, 'x'), QString(39, 'y'), QString(39, 'z'), QString(39, 'w'), QString(488, 'n'))});
        const CliResult exported = runCli(source, {"export", "--format", "csv"}, Program);
        QCOMPARE(exported.code, cli::ExitOk);

        TestVault target;
        // A record is there already, so the imported ones have to be added behind it and get other
        // IDs than in the source.
        target.add("already", "there", "first", "pw", "n");
        const QString file = target.dir() + "/in.csv";
        QVERIFY(writeFile(file, exported.out));
        const CliResult imported = runCli(target, {"import", "--format", "csv", file}, Program);
        QCOMPARE(imported.code, cli::ExitOk);
        QCOMPARE(imported.out, QByteArray("4 records added.\n"));

        auto rows = target.rows();
        // One record from before and four imported ones make five. Taking off the first leaves
        // just those that have to equal the source.
        QCOMPARE(rows.size(), size_t(5));
        QCOMPARE(rows.front().values[store::FieldDomainName], store::Value("already"));
        rows.erase(rows.begin());
        QCOMPARE(textsOnly(rows), textsOnly(source.rows())); // Null stays Null, "" stays ""

        // And the second export is the first, byte for byte, but for the IDs.
        const CliResult again = runCli(target, {"export", "--format", "csv"}, Program);
        // Splitting at the CSV's own line ends also cuts a record whose notes contain such a line
        // break. That does no harm, as both exports are cut at the same places.
        QStringList first = QString::fromUtf8(exported.out).split("\r\n");
        QStringList second = QString::fromUtf8(again.out).split("\r\n");
        second.removeAt(1); // the row that was there before
        // Drops the text up to the first comma, which is the ID in a line that starts a record.
        // The remaining pieces lose the same part on both sides.
        for (QStringList* l : {&first, &second})
            for (QString& s : *l)
                s = s.section(QLatin1Char(','), 1);
        QCOMPARE(second, first);
    }

    void importFromStandardInputAfterThePassword()
    {
        TestVault vault;
        // The password line must be taken from the stream without swallowing what follows, or the
        // CSV would lose its header. The empty ID and the plain line feeds are accepted too.
        const CliResult r = runCli(vault, {"import", "--format", "csv", "-"},
                                   Program
                                       + "ID,DomainName,EMail,AccountName,Password,MoreInformation\n"
                                         ",\"d\",\"e\",\"a\",\"p\",\"m\"\n");
        QCOMPARE(r.code, cli::ExitOk);
        QCOMPARE(r.out, QByteArray("1 record added.\n"));
        QCOMPARE(vault.rows().size(), size_t(1));
    }

    // Each malformed file is refused with its line and nothing of it is imported.
    void malformedFilesAreRefused_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<int>("line");
        QTest::addColumn<QString>("says");
        const QByteArray ours = "ID,DomainName,EMail,AccountName,Password,MoreInformation\r\n"
                                "1,\"good\",\"e\",\"a\",\"p\",\"m\"\r\n";
        const QByteArray kx = "\"Group\",\"Title\",\"Username\",\"Password\",\"URL\",\"Notes\"\n"
                              "\"Root\",\"good\",\"u\",\"p\",\"\",\"\"\n";
        const QByteArray bw = "folder,favorite,type,name,notes,fields,reprompt,login_uri,login_username,"
                              "login_password,login_totp\n,,login,good,,,0,,u,p,\n";
        const QByteArray xmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<KeePassFile>\n<Root>\n<Group>\n"
                                   "<Entry><String><Key>Title</Key><Value>good</Value></String></Entry>\n";

        QTest::newRow("csv: quote never closed") << "csv" << ours + "2,\"d\",\"e\",\"a\",\"p\",\"m\r\nmore\r\n"
                                                 << 3 << "never closed";
        QTest::newRow("csv: text after a closing quote") << "csv" << ours + "2,\"bad\"x,\"e\",\"a\",\"p\",\"m\"\r\n"
                                                         << 3 << "after the closing quote";
        QTest::newRow("csv: quote inside an unquoted field") << "csv" << ours + "2,ba\"d,\"e\",\"a\",\"p\",\"m\"\r\n"
                                                             << 3 << "does not start with a quote";
        QTest::newRow("csv: missing column") << "csv" << ours + "2,\"bad\",\"e\",\"a\",\"p\"\r\n"
                                             << 3 << "5 fields where the header has 6";
        QTest::newRow("csv: multi-line record, missing column") << "csv" << ours + "2,\"b\na\nd\",\"e\",\"a\",\"p\"\r\n"
                                                                << 3 << "5 fields";
        QTest::newRow("csv: header lacks a column")
            << "csv" << QByteArray("ID,DomainName,EMail,AccountName,Password\r\n") << 1 << "MoreInformation";
        QTest::newRow("csv: header has a foreign column")
            << "csv" << QByteArray("ID,DomainName,EMail,AccountName,Password,MoreInformation,Colour\r\n") << 1
            << "Colour";
        QTest::newRow("csv: empty file") << "csv" << QByteArray() << 1 << "empty";
        QTest::newRow("csv: invalid UTF-8")
            << "csv" << ours + "2,\"a\",\"e\",\"a\",\"p\",\"m\"\r\n3,\"b\xC3\x28\",\"e\",\"a\",\"p\",\"m\"\r\n"
            << 4 << "UTF-8";
        // One character over the limit of 39; the round-trip test above shows that exactly 39 are
        // taken.
        QTest::newRow("csv: one-line field over 39")
            << "csv" << ours + "2,\"d\",\"e\",\"" + QByteArray(40, 'a') + "\",\"p\",\"m\"\r\n"
            << 3 << "AccountName is 40 characters long, but at most 39";
        QTest::newRow("csv: notes over 488")
            << "csv" << ours + "2,\"d\",\"e\",\"a\",\"p\",\"" + QByteArray(489, 'n') + "\"\r\n"
            << 3 << "MoreInformation is 489";
        // Each ä takes two bytes in UTF-8, so these are 80 bytes but 40 characters, and 40 is what
        // the error must say.
        QTest::newRow("csv: 39 characters counted as characters, not bytes")
            << "csv" << ours + "2,\"d\",\"e\",\"" + QString(40, QChar(0xE4)).toUtf8() + "\",\"p\",\"m\"\r\n"
            << 3 << "40 characters";
        QTest::newRow("keepassxc-csv: not its header") << "keepassxc-csv" << ours << 1 << "\"Group\"";
        QTest::newRow("keepassxc-csv: missing column") << "keepassxc-csv" << kx + "\"Root\",\"t\",\"u\"\n"
                                                       << 3 << "3 fields where the header has 6";
        QTest::newRow("keepassxc-csv: title over 39")
            << "keepassxc-csv" << kx + "\"Root\",\"" + QByteArray(40, 't') + "\",\"u\",\"p\",\"\",\"\"\n"
            << 3 << "DomainName is 40";
        // The URL alone would fit, with 484 characters against a limit of 488. Folding it into the
        // notes adds five more, and the sum of 489 is what gets refused.
        QTest::newRow("keepassxc-csv: URL folded into notes over 488")
            << "keepassxc-csv" << kx + "\"Root\",\"t\",\"u\",\"p\",\"" + QByteArray(484, 'u') + "\",\"\"\n"
            << 3 << "MoreInformation is 489";
        QTest::newRow("bitwarden-csv: organisation export") << "bitwarden-csv"
                                                            << QByteArray("collections,type,name,notes,fields,reprompt,"
                                                                          "login_uri,login_username,login_password,"
                                                                          "login_totp\n")
                                                            << 1 << "\"folder\"";
        QTest::newRow("bitwarden-csv: card item") << "bitwarden-csv" << bw + ",,card,Visa,,,0,,,,\n" << 3 << "card";
        QTest::newRow("bitwarden-csv: bad quoting") << "bitwarden-csv" << bw + ",,login,\"x\"y,,,0,,u,p,\n"
                                                    << 3 << "after the closing quote";
        QTest::newRow("keepass-xml: not well-formed")
            << "keepass-xml" << xmlHead + "<Entry><String><Key>Title</Key><Value>x</Valu></String></Entry>\n"
            << 6 << "malformed";
        QTest::newRow("keepass-xml: another XML file")
            << "keepass-xml" << QByteArray("<?xml version=\"1.0\"?>\n<html><body/></html>\n") << 2 << "KeePassFile";
        QTest::newRow("keepass-xml: encrypted values")
            << "keepass-xml"
            << xmlHead
                   + "<Entry>\n<String><Key>Password</Key><Value Protected=\"True\">AbCd</Value></String>\n"
                     "</Entry></Group></Root></KeePassFile>\n"
            << 7 << "Protected";
        QTest::newRow("keepass-xml: user name over 39")
            << "keepass-xml"
            << xmlHead + "<Entry>\n<String><Key>UserName</Key><Value>" + QByteArray(41, 'u')
                   + "</Value></String>\n</Entry></Group></Root></KeePassFile>\n"
            << 6 << "AccountName is 41";
        // The byte FF cannot occur in UTF-8 at all, so the file is refused for its encoding.
        QTest::newRow("keepass-xml: invalid UTF-8")
            << "keepass-xml" << xmlHead + "<Entry><String><Key>Title</Key><Value>\xFF</Value></String></Entry>\n"
            << 6 << "UTF-8";
        QTest::newRow("keepass-xml: cut short") << "keepass-xml" << xmlHead << 6 << "malformed";
    }

    void malformedFilesAreRefused()
    {
        QFETCH(QString, format);
        QFETCH(QByteArray, input);
        // Within this function the name hides the helper line(); the password line therefore comes
        // from Program.
        QFETCH(int, line);
        QFETCH(QString, says);
        TestVault vault;
        vault.add("before", "e", "a", "p", "m");
        const auto before = vault.rows();
        const QString file = vault.dir() + "/bad";
        QVERIFY(writeFile(file, input));
        const CliResult r = runCli(vault, {"import", "--format", format, file}, Program);
        QCOMPARE(r.code, cli::ExitFailure);
        QVERIFY2(oneLineError(r), r.err.constData());
        QVERIFY2(r.err.contains(QStringLiteral("line %1:").arg(line).toUtf8()), r.err.constData());
        QVERIFY2(r.err.contains(says.toUtf8()), r.err.constData());
        QVERIFY(r.err.contains("nothing was imported"));
        // The rows are compared with their IDs, so neither an added record nor a changed old one
        // would pass.
        QCOMPARE(vault.rows(), before);
    }

    void importOfAMissingFile()
    {
        TestVault vault;
        const CliResult r = runCli(vault, {"import", "--format", "csv", vault.dir() + "/nothing.csv"}, Program);
        QCOMPARE(r.code, cli::ExitFailure);
        // The message must name the file and give the reason, not merely say that the import
        // failed.
        QVERIFY(oneLineError(r) && r.err.contains("nothing.csv") && r.err.contains("does not exist"));
    }

    // --- the executable itself ----------------------------------------------------------------

    void theExecutableWiresItsStreams()
    {
#ifndef TRESK_CLI_BINARY
        QSKIP("tresk-cli is not built");
#else
        QTemporaryDir home;
        // The rest of the environment is kept; the home, configuration and data folders are
        // replaced so that the user's own vault is not touched.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home.path());
        env.insert("XDG_CONFIG_HOME", home.filePath("config"));
        env.insert("XDG_DATA_HOME", home.filePath("data"));
        auto cli = [&](const QStringList& args, const QByteArray& input) {
            QProcess p;
            p.setProcessEnvironment(env);
            p.start(QStringLiteral(TRESK_CLI_BINARY), args);
            p.write(input);
            // Closing the pipe gives the program its end of input. An import from "-" reads up to
            // there and would otherwise go on waiting.
            p.closeWriteChannel();
            p.waitForFinished(60000);
            // A crash has no exit code worth comparing, so it becomes -1, which none of the checks
            // below expects.
            return CliResult{p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput(),
                             p.readAllStandardError()};
        };
        // The default places, as the e2e set-up uses them.
        CliResult r = cli({"init", "--kdf-ops", "1", "--kdf-mem", "8192"}, "pw\nrec\n");
        QCOMPARE(r.code, 0);
        // No path was given to init, so these two files show which default places follow from the
        // XDG folders.
        QVERIFY(QFileInfo::exists(home.filePath("config/tresk/tresk.json")));
        QVERIFY(QFileInfo::exists(home.filePath("data/tresk/Tresk.db")));
        r = cli({"import", "--format", "csv", "-"},
                "pw\nID,DomainName,EMail,AccountName,Password,MoreInformation\n,\"d\",\"e\",\"a\",\"p\",\"m\"\n");
        QCOMPARE(r.code, 0);
        r = cli({"list"}, "pw\n");
        QCOMPARE(r.code, 0);
        QCOMPARE(r.out, QByteArray("1\td\te\ta\n"));
        r = cli({"list"}, "wrong\n");
        // The plain numbers 0, 1 and 2 are used in this test, not the names from the code, because
        // numbers are what a calling script sees.
        QCOMPARE(r.code, 1);
        QCOMPARE(r.err, QByteArray("tresk-cli: The program password is wrong.\n"));
        r = cli({"bogus"}, {});
        QCOMPARE(r.code, 2);
#endif
    }

    // A control character in a file or a record never reaches the terminal raw: each shows as an
    // escape in import's error, in find's error and in the records find prints.
    void controlsShownAsEscapes_data()
    {
        QTest::addColumn<QString>("control");
        QTest::addColumn<QByteArray>("escape");
        QTest::newRow("NUL") << QString(QChar(0)) << QByteArray("\\0");
        QTest::newRow("C0") << QStringLiteral("\x01") << QByteArray("\\x01");
        // Just the escape character itself is replaced. The [2J behind it is harmless printable
        // text once that is gone, and it stays readable.
        QTest::newRow("escape sequence") << QStringLiteral("\x1b[2J") << QByteArray("\\x1b[2J");
        QTest::newRow("DEL") << QStringLiteral("\x7f") << QByteArray("\\x7f");
        // In UTF-8 this character is the two bytes C2 9B. The escape must show the character's
        // number, not one of its bytes or both.
        QTest::newRow("C1 CSI") << QString(QChar(0x9b)) << QByteArray("\\x9b");
        QTest::newRow("C1 NEL") << QString(QChar(0x85)) << QByteArray("\\x85");
        // Unicode does not class this and the next one as control characters, but they can still
        // break a line, so they are escaped too.
        QTest::newRow("line separator") << QString(QChar(0x2028)) << QByteArray("\\u2028");
        QTest::newRow("paragraph separator") << QString(QChar(0x2029)) << QByteArray("\\u2029");
    }

    void controlsShownAsEscapes()
    {
        QFETCH(QString, control);
        QFETCH(QByteArray, escape);
        TestVault vault;
        QTemporaryDir dir;
        // Looks for the whole control text, and also for a single escape or NUL byte, so half an
        // escaped sequence does not pass either.
        const auto raw = [&](const QByteArray& bytes) {
            QByteArray c = control.toUtf8();
            return bytes.contains(c) || bytes.contains('\x1b') || bytes.contains('\0');
        };

        // A header naming an unknown column: import quotes it.
        const QString badHeader = dir.filePath("header.csv");
        QVERIFY(writeFile(
            badHeader,
            ("ID,DomainName,EMail,AccountName,Password,MoreInformation,Odd" + control + "Column\n").toUtf8()));
        auto r = runCli(vault, {"import", "--format", "csv", badHeader}, Program);
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.contains("Odd" + escape + "Column"), r.err.constData());
        QVERIFY2(!raw(r.err), r.err.toHex().constData());
        QCOMPARE(r.err.count('\n'), 1); // one line, whatever the file held

        // A record holding the control: imported as it is, printed by find as an escape.
        const QString records = dir.filePath("records.csv");
        // The control stands once in a quoted field and once in an unquoted one, so both ways of
        // reading a field are covered.
        QVERIFY(writeFile(records, ("ID,DomainName,EMail,AccountName,Password,MoreInformation\n1,\"site" + control
                                    + "x\",e,acct,p,notes" + control + "\n")
                                       .toUtf8()));
        r = runCli(vault, {"import", "--format", "csv", records}, Program);
        QCOMPARE(r.code, 0);
        // The vault keeps the character unchanged. Escaping belongs to printing; done on import it
        // would alter the user's data.
        QCOMPARE(*vault.rows().front().values[store::FieldDomainName], "site" + control + "x");
        r = runCli(vault, {"find", "--field", "AccountName", "acct"}, Program);
        QCOMPARE(r.code, 0);
        QVERIFY2(r.out.contains("site" + escape + "x"), r.out.constData());
        QVERIFY2(r.out.contains("notes" + escape + "\n"), r.out.constData());
        // On failure the output is shown in hex, so the test's own log does not send the raw
        // characters to a terminal.
        QVERIFY2(!raw(r.out), r.out.toHex().constData());

        // A field name find does not know, quoted in its error.
        r = runCli(vault, {"find", "--field", "Colour" + control, "x"}, Program);
        // An unknown field name is a usage error, hence 2. The name comes from the command line
        // and is escaped like text from a file.
        QCOMPARE(r.code, 2);
        QVERIFY2(r.err.contains("Colour" + escape), r.err.constData());
        QVERIFY2(!raw(r.err), r.err.toHex().constData());
    }
};

// A plain core application is enough here, so these tests run without a display.
QTEST_GUILESS_MAIN(TestCommands)
#include "test_commands.moc"
