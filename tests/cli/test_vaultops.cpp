// SPDX-License-Identifier: GPL-3.0-or-later
// passwd and backup: what changes, what must not, and that a backup is a vault of its own.

#include "clirun.h"
#include "files.h"

#include "cli/formats.h"
#include "store/history.h"
#include "store/vault.h"

#include "store/database.h"
#include "store/extras.h"
#include "store/records.h"
#include "store/recordset.h"
#include "store/schema.h"
#include "store/settings.h"
#include "sync/merge.h"

#include <QDir>
#include <QFileInfo>
#include <QtTest>

#include <sys/stat.h>

using namespace testing_support;
using store::Unlocked;

namespace {

// Loads the settings file again on every call, so the result reflects what the command left on
// disk and not an object read before the run. The tests expect None for a replaced password,
// Program for the program password and SecretSheet for the recovery one.
Unlocked::Access access(const QString& settingsPath, const QString& answer)
{
    return store::Settings::load(settingsPath).unlock(answer, settingsPath).access;
}

// Unlocks with the recovery password and hands back the sheet. If the unlock yields no sheet, an
// empty one comes back, so a password that does not fit shows up as a failed comparison in the
// caller and not as a read of an empty optional.
store::SheetPasswords sheet(const TestVault& vault, const QString& recovery)
{
    const Unlocked u = vault.settings().unlock(recovery, vault.settingsPath());
    return u.sheet.value_or(store::SheetPasswords{});
}

// Builds a connection straight from a database password as the sheet shows it, without going
// through the settings. The sheet holds the key as hex text, two digits to a byte, so "0aff"
// becomes the bytes 0x0a and 0xff. This lets a test try an old key that the current settings no
// longer carry.
store::ConnectionSettings withKeyHex(const QString& file, const QString& hex)
{
    store::ConnectionSettings c;
    c.databaseFile = file;
    const QByteArray raw = QByteArray::fromHex(hex.toLatin1());
    c.key = std::make_shared<const core::SecureBytes>(
        core::SecureBytes::fromBytes(raw.constData(), size_t(raw.size())));
    // Keeps a test from waiting long on a locked file: the open gives up after about 200 ms.
    c.busyTimeoutMs = 200;
    return c;
}

// Passwords in the form the commands read them from standard input, newline included. Tests join
// them in the order in which the command asks, so Recovery + Program means the recovery password
// first and then the program password's text as the next answer.
const QByteArray Recovery = line(SecretPassword);
const QByteArray Program = line(ProgramPassword);

} // namespace

class TestVaultOps : public QObject {
    Q_OBJECT

private slots:
    // Each row gives the passwd flags and the two passwords that must work afterwards. A password
    // whose flag is absent keeps its constant: the "recovery" row still expects ProgramPassword.
    // newKey says whether the database password on the sheet must differ from the earlier one.
    void passwdChanges_data()
    {
        QTest::addColumn<QStringList>("flags");
        QTest::addColumn<QString>("program"); // expected afterwards
        QTest::addColumn<QString>("recovery");
        QTest::addColumn<bool>("newKey");
        QTest::newRow("program") << QStringList{"--program"} << "new main" << SecretPassword << false;
        QTest::newRow("recovery") << QStringList{"--recovery"} << ProgramPassword << "new recovery" << false;
        QTest::newRow("both") << QStringList{"--program", "--recovery"} << "new main"
                              << "new recovery" << false;
        QTest::newRow("both and the database key")
            << QStringList{"--program", "--recovery", "--new-database-key"} << "new main"
            << "new recovery" << true;
        // No new password goes in here, only the recovery password that authorises the change.
        // Both existing passwords must still work although the key they lead to is another one.
        QTest::newRow("database key only")
            << QStringList{"--new-database-key"} << ProgramPassword << SecretPassword << true;
    }

    void passwdChanges()
    {
        QFETCH(QStringList, flags);
        QFETCH(QString, program);
        QFETCH(QString, recovery);
        QFETCH(bool, newKey);
        TestVault vault;
        vault.fill(5);
        const auto rows = vault.rows();
        // Stores a preference first, so that the comparison after passwd has something in the file
        // to lose. With defaults only, dropped preferences could look the same as kept ones.
        QCOMPARE(runCli(vault, {"config", "ClipboardClearSeconds", "45"}).code, cli::ExitOk);
        const store::Settings before = vault.settings();
        const store::SheetPasswords old = sheet(vault, SecretPassword);

        // The order of the lines matters: the current recovery password, then the new program
        // password, then the new recovery password, the last two only if their flag is given. For
        // "both" the input is the recovery password, "new main", "new recovery". Nothing is typed
        // twice, because piped input is not asked for a repeat.
        QByteArray input = Recovery;
        if (flags.contains("--program"))
            input += line(program);
        if (flags.contains("--recovery"))
            input += line(recovery);
        const CliResult r = runCli(vault, QStringList{"passwd"} + flags, input);
        QCOMPARE(r.code, cli::ExitOk);
        QVERIFY(!r.out.contains(program.toUtf8()) && !r.err.contains(program.toUtf8()));

        const QString path = vault.settingsPath();
        // The old password must fail only if it was replaced. In the rows that keep it, the same
        // text has to open the settings in the checks that follow.
        if (program != ProgramPassword)
            QCOMPARE(access(path, ProgramPassword), Unlocked::Access::None);
        if (recovery != SecretPassword)
            QCOMPARE(access(path, SecretPassword), Unlocked::Access::None);
        QCOMPARE(access(path, program), Unlocked::Access::Program);
        QCOMPARE(access(path, recovery), Unlocked::Access::SecretSheet);

        // The sheet shows the new values.
        const store::SheetPasswords now = sheet(vault, recovery);
        QCOMPARE(now.programPassword, program);
        QCOMPARE(now.secretSheetPassword, recovery);
        // Compares two booleans, so it works in both directions: with --new-database-key the
        // database password must change, and without it the password must stay exactly as it was.
        QCOMPARE(now.databasePassword != old.databasePassword, newKey);

        // The old database password opens the file no longer; the new one does, with every row.
        const store::Settings after = vault.settings();
        const QString db = after.resolvedDatabaseFile(path);
        // The old key must open the file exactly when no new one was asked for. In those rows the
        // old and new hex are equal, so this check and the next both expect success.
        QCOMPARE(store::opensWith(withKeyHex(db, old.databasePassword)), !newKey);
        QVERIFY(store::opensWith(withKeyHex(db, now.databasePassword)));
        // Opens the database the way a client does, from the program password through the unlocked
        // settings, so it proves that the settings carry the key the file is now under. The
        // connection may be dereferenced because the access was found to be Program above.
        const Unlocked u = after.unlock(program, path);
        auto conn = store::Database::open(*u.connection);
        QCOMPARE(store::Records(*conn).readAll(), rows);

        // What passwd must keep: where the database is, the preferences, and the cost of the key derivation.
        QCOMPARE(after.databaseFile, before.databaseFile);
        QVERIFY(after.preferences.inFile());
        QCOMPARE(after.preferences.toJson(), before.preferences.toJson());
        QCOMPARE(after.kdf.opslimit, before.kdf.opslimit);
        QCOMPARE(after.kdf.memlimit, before.kdf.memlimit);
        // The costs stay but the salt must be fresh after every change, even in the row where only
        // the database key is replaced.
        QVERIFY(after.kdf.salt != before.kdf.salt);
        QCOMPARE(fileMode(path), 0600);
        QVERIFY(!QFileInfo::exists(path + ".new"));
    }

    void passwdRefuses_data()
    {
        QTest::addColumn<QStringList>("flags");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("says");
        // A valid password of the wrong kind gets its own explanation, unlike the password in the
        // next row, which opens nothing and is simply called wrong.
        QTest::newRow("program password instead of recovery") << QStringList{"--program"} << Program + "x\n"
                                                              << "takes the recovery password";
        QTest::newRow("wrong recovery password") << QStringList{"--program"} << QByteArray("nope\nx\n") << "wrong";
        // The first line authorises the change and the second offers the same text as the new
        // program password. With --new-database-key in the flags, the refusal must come before the
        // database is touched, which the byte comparison in passwdRefuses checks.
        QTest::newRow("new program password equals the recovery one")
            << QStringList{"--program", "--new-database-key"} << Recovery + Recovery << "must differ";
        // Only the recovery password is changing here, so the clash is with the program password
        // already in use and not with another new one.
        QTest::newRow("new recovery password equals the program one")
            << QStringList{"--recovery"} << Recovery + Program << "must differ";
        QTest::newRow("empty new password") << QStringList{"--program"} << Recovery + "\n"
                                            << "empty";
        // Two new passwords are due but the input ends after "x". The message has to name the one
        // that is missing, and the program password already read must not be applied on its own.
        QTest::newRow("new password missing") << QStringList{"--program", "--recovery"} << Recovery + "x\n"
                                              << "new recovery password";
    }

    void passwdRefuses()
    {
        QFETCH(QStringList, flags);
        QFETCH(QByteArray, input);
        QFETCH(QString, says);
        TestVault vault;
        vault.fill(2);
        // Both files are kept as raw bytes, so even a rewrite that means the same, for instance
        // one with a new salt, counts as a change.
        const QByteArray settings = readFile(vault.settingsPath());
        const QByteArray database = readFile(vault.databasePath());
        const CliResult r = runCli(vault, QStringList{"passwd"} + flags, input);
        QCOMPARE(r.code, cli::ExitFailure);
        // A refusal is exactly one line on standard error. The whole text is printed if the check
        // fails, since the count alone would not show what was said.
        QVERIFY2(r.err.count('\n') == 1 && r.err.contains(says.toUtf8()), r.err.constData());
        QCOMPARE(readFile(vault.settingsPath()), settings);
        QCOMPARE(readFile(vault.databasePath()), database);
    }

    void passwdOnATerminalAsksForConfirmation()
    {
        TestVault vault;
        ScriptedTerminal terminal;
        // The repeat has a zero where the first answer has the letter o, a difference of one
        // character.
        terminal.answers << SecretPassword << "new one"
                         << "new 0ne";
        const QByteArray settings = readFile(vault.settingsPath());
        const CliResult r = runCli({"--settings", vault.settingsPath(), "passwd", "--program"}, {}, &terminal);
        QCOMPARE(r.code, cli::ExitFailure);
        QVERIFY(r.err.contains("differ"));
        // The recovery password is asked for once and only the new password is repeated: a
        // mistyped recovery password is simply refused, while a mistyped new one would be stored.
        QCOMPARE(terminal.prompts,
                 (QStringList{"Recovery password: ", "New program password: ", "Repeat the new program password: "}));
        QCOMPARE(readFile(vault.settingsPath()), settings);
    }

    // SQLCipher's rekey fails silently when it cannot lock the file; the check afterwards sees it.
    void rekeyThatCouldNotLockIsDetected()
    {
        TestVault vault;
        vault.fill(3);
        store::ConnectionSettings conn = vault.connection();
        conn.busyTimeoutMs = 100;
        auto holder = store::Database::open(conn);
        // Takes the write lock and holds it through the rekey attempt below. The pending insert
        // belongs to this transaction and must be gone at the end.
        holder->exec("BEGIN IMMEDIATE");
        holder->exec("INSERT INTO Info (DomainName) VALUES ('pending')");

        core::SecureBytes fresh(32);
        // Fills the key with fixed, distinct bytes: 1, 8, 15 and so on up to 31 * 7 + 1 = 218,
        // which still fits in a byte without wrapping.
        for (size_t i = 0; i < fresh.size(); ++i)
            fresh.data()[i] = static_cast<unsigned char>(i * 7 + 1);
        {
            auto db = store::Database::open(conn);
            // Both outcomes are accepted, an exception or a plain return. What counts is which key
            // opens the file afterwards. The enclosing block closes this connection before the
            // lock is given up.
            try {
                store::rekey(*db, fresh);
            } catch (const core::Error&) {
            }
        }
        // Ends the holder's transaction before the checks, so that its lock cannot be the reason
        // why a key fails to open the file.
        holder->exec("ROLLBACK");
        store::ConnectionSettings withFresh = conn;
        withFresh.key = std::make_shared<const core::SecureBytes>(
            core::SecureBytes::fromBytes(reinterpret_cast<const char*>(fresh.data()), fresh.size()));
        // The two checks belong together: the fresh key must fail and the old one must work. The
        // first alone would also pass for a file that no key opens any more.
        QVERIFY(!store::opensWith(withFresh));
        QVERIFY(store::opensWith(conn));
        QCOMPARE(vault.rows().size(), size_t(3));
    }

    void passwdLeavesNoStalePendingSettings()
    {
        TestVault vault;
        // A leftover of an interrupted run, which the current settings prove stale.
        QFile stale(vault.settingsPath() + ".new");
        QVERIFY(stale.open(QIODevice::WriteOnly));
        // Three bytes that are no settings at all. passwd must not stop on them, and must not take
        // them for a change to be finished: the program password still works at the end.
        stale.write("old");
        stale.close();
        const CliResult r = runCli(vault, {"passwd", "--new-database-key"}, Recovery);
        QCOMPARE(r.code, cli::ExitOk);
        QVERIFY(!QFileInfo::exists(vault.settingsPath() + ".new"));
        QCOMPARE(access(vault.settingsPath(), ProgramPassword), Unlocked::Access::Program);
    }

    // A power cut in the middle of "passwd --new-database-key" leaves tresk.json.new. The next
    // unlock works out which file opens the database, finishes or undoes the change, and says so
    // in one line; then the command goes on with the settings that are in place.
    void interruptedChangeIsSettled_data()
    {
        // rekeyed tells whether the interruption came after the database got its new key. That
        // alone decides which settings survive. The answer typed decides whether the command can
        // go on: it succeeds only if it is the password of the surviving settings.
        QTest::addColumn<bool>("rekeyed");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("settled");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("opens"); // the program password afterwards
        const QString fresh = "the new program password";
        // The old password is enough to settle the change, but the new settings win because the
        // database is already under the new key. The old password then no longer opens them, so
        // the command itself fails.
        QTest::newRow("new key, old password")
            << true << ProgramPassword << "was finished" << cli::ExitFailure << fresh;
        QTest::newRow("new key, new password") << true << fresh << "was finished" << cli::ExitOk << fresh;
        // The mirror case: the database still has its old key, so the pending settings are dropped
        // and the old password carries on working.
        QTest::newRow("old key, old password")
            << false << ProgramPassword << "was undone" << cli::ExitOk << ProgramPassword;
        QTest::newRow("old key, new password") << false << fresh << "was undone" << cli::ExitFailure << ProgramPassword;
        // Settles nothing, so the last column stays empty; the test returns before it would be
        // used.
        QTest::newRow("wrong password decides nothing") << true << "wrong"
                                                        << "" << cli::ExitFailure << "";
    }

    void interruptedChangeIsSettled()
    {
        QFETCH(bool, rekeyed);
        QFETCH(QString, answer);
        QFETCH(QString, settled);
        QFETCH(int, code);
        QFETCH(QString, opens);
        TestVault vault;
        vault.fill(2);
        QVERIFY(interruptPasswordChange(vault, "the new program password", rekeyed));
        const QString path = vault.settingsPath();

        const CliResult r = runCli(vault, {"list"}, line(answer));
        QCOMPARE(r.code, code);
        // Splitting gives at least one element even for empty output, so first() is valid below.
        // In the rows that fail, the command's own error may follow the notice, which is why only
        // the first line is matched.
        const QList<QByteArray> lines = r.err.trimmed().split('\n');
        if (settled.isEmpty()) {
            QVERIFY2(!r.err.contains("interrupted"), r.err.constData());
            QVERIFY(QFileInfo::exists(path + ".new")); // both files stay for a right answer
            return;
        }
        QVERIFY2(lines.first().contains(settled.toUtf8()) && lines.first().contains("tresk.json.new"),
                 r.err.constData());
        QVERIFY(!QFileInfo::exists(path + ".new"));
        if (code == cli::ExitOk)
            QCOMPARE(r.out.count('\n'), 2);
        // The settings in place open the database with both passwords.
        const CliResult list = runCli(vault, {"list"}, line(opens));
        // The second run must be silent on standard error: the change was settled once and there
        // is nothing left to report.
        QCOMPARE(list.code, cli::ExitOk);
        QVERIFY2(list.err.isEmpty(), list.err.constData());
        QCOMPARE(list.out.count('\n'), 2);
        // The recovery password was not part of the interrupted change, so it must open whichever
        // settings won, and their key must fit the database.
        const Unlocked recovery = vault.settings().unlock(SecretPassword, path);
        QCOMPARE(recovery.access, Unlocked::Access::SecretSheet);
        QVERIFY(store::opensWith(*recovery.connection));
    }

    // passwd itself settles a leftover before it changes anything.
    void passwdSettlesAnInterruptedChange()
    {
        TestVault vault;
        vault.fill(2);
        QVERIFY(interruptPasswordChange(vault, "the new program password", true));
        const CliResult r = runCli(vault, {"passwd", "--new-database-key"}, Recovery);
        QCOMPARE(r.code, cli::ExitOk);
        QVERIFY2(r.err.contains("was finished"), r.err.constData());
        QVERIFY(!QFileInfo::exists(vault.settingsPath() + ".new"));
        // Finishing the leftover made this password the current one, and the key change that
        // followed must keep it. Had passwd started from the old settings, the listing would fail.
        QCOMPARE(runCli(vault, {"list"}, line("the new program password")).out.count('\n'), 2);
    }

    // --- backup -----------------------------------------------------------------------------

    void backupIsAPrivateVaultOfItsOwn()
    {
        TestVault vault;
        vault.fill(4);
        {
            // A record's extras and the History of an edit are part of the vault too.
            auto db = vault.openDatabase();
            store::RecordExtras(*db).set(store::uuidOf(*db, 4), QStringLiteral("otp"),
                                         QStringLiteral("otpauth://totp/x?secret=AB"));
            // This edit of the first record is the one History entry looked for in the copy.
            // Setting the extras above is not expected to add another.
            store::Recordset rs(*db);
            rs.open();
            rs.moveTo(0);
            rs.setValue(store::FieldEMail, QStringLiteral("changed"));
            rs.update();
        }
        const QString dir = vault.dir() + "/backups";
        const CliResult r = runCli(vault, {"backup", dir}, Program);
        QCOMPARE(r.code, cli::ExitOk);
        const QString folder = QString::fromUtf8(r.out).trimmed();
        QVERIFY2(QFileInfo(folder).isDir() && QFileInfo(folder).fileName().startsWith("tresk-backup-"),
                 r.out.constData());
        QCOMPARE(QFileInfo(folder).absolutePath(), QDir(dir).absolutePath());
        QCOMPARE(fileMode(folder), 0700);
        // An exact list with hidden files included, so a journal or a temporary file left beside
        // the two would fail it. entryList sorts by name.
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), (QStringList{"Tresk.db", "tresk.json"}));
        QCOMPARE(fileMode(folder + "/Tresk.db"), 0600);
        QCOMPARE(fileMode(folder + "/tresk.json"), 0600);
        QCOMPARE(readFile(folder + "/tresk.json"), readFile(vault.settingsPath()));
        // The backup folder must be the only entry, so no half-made folder stays next to it.
        QCOMPARE(QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{QFileInfo(folder).fileName()});

        // The copy opens with the same passwords while the original keeps changing.
        vault.add("after", "the", "backup", "was", "taken");
        // The copied settings are byte for byte those of the vault, with whatever database path
        // they name. --database makes sure that the copy is read and not the original.
        const CliResult copy = runCli(
            {"--settings", folder + "/tresk.json", "list", "--database", folder + "/Tresk.db"}, Program);
        QCOMPARE(copy.code, cli::ExitOk);
        QCOMPARE(copy.out.count('\n'), 4);
        QVERIFY(!copy.out.contains("after"));
        const store::Unlocked u =
            store::Settings::load(folder + "/tresk.json").unlock(SecretPassword, folder + "/tresk.json");
        QCOMPARE(u.access, Unlocked::Access::SecretSheet);
        QCOMPARE(u.sheet->programPassword, ProgramPassword);

        // The stock sqlcipher page size and key: the copy is a database like the original.
        store::ConnectionSettings c = vault.connection();
        c.databaseFile = folder + "/Tresk.db";
        auto db = store::Database::open(c);
        const auto rows = store::Records(*db).readAll();
        QCOMPARE(rows.size(), size_t(4));
        // fill numbers its rows from 0, so the fourth row has "pw-3-secret". It is also the record
        // with ID 4 that got the extras.
        QCOMPARE(rows.back().values[store::FieldPassword], store::Value("pw-3-secret"));
        QCOMPARE(rows.back().extras, (store::Extras{{"otp", "otpauth://totp/x?secret=AB"}}));
        QCOMPARE(store::schemaVersion(*db), store::SchemaCurrent);
        QCOMPARE(int(store::history(*db).size()), 1);
        QCOMPARE(store::history(*db)[0].cause, store::Cause::Local);
    }

    // Export and import carry a record's one-time-password setting from one vault to another.
    void exportAndImportCarryTheOtpSetting()
    {
        TestVault from;
        from.fill(2);
        {
            auto db = from.openDatabase();
            store::RecordExtras(*db).set(store::uuidOf(*db, 2), QStringLiteral("otp"),
                                         QStringLiteral("otpauth://totp/y?secret=CD"));
        }
        const QString file = from.dir() + "/export.csv";
        QCOMPARE(runCli(from, {"export", "--format", "csv", "--output", file}, Program).code, cli::ExitOk);
        TestVault to;
        QCOMPARE(runCli(to, {"import", "--format", "csv", file}, Program).code, cli::ExitOk);
        auto db = to.openDatabase();
        const auto rows = store::Records(*db).readAll();
        QCOMPARE(rows.size(), size_t(2));
        // Only the second record had a setting. The first must arrive without one, so the import
        // neither shifts extras by a row nor invents empty ones.
        QVERIFY(rows[0].extras.empty());
        QCOMPARE(rows[1].extras, (store::Extras{{"otp", "otpauth://totp/y?secret=CD"}}));
    }

    // A writer's uncommitted rows are not in the copy, and the writer is not disturbed.
    void backupIsConsistentWhileAnotherConnectionWrites()
    {
        TestVault vault;
        vault.fill(3);
        auto writer = vault.openDatabase();
        // An immediate transaction reserves the right to write but still lets others read, so the
        // backup can run while it is open.
        writer->exec("BEGIN IMMEDIATE");
        writer->exec("INSERT INTO Info (DomainName) VALUES ('uncommitted')");
        const CliResult r = runCli(vault, {"backup", vault.dir() + "/b"}, Program);
        QCOMPARE(r.code, cli::ExitOk);
        // The commit must still succeed after the backup. The vault then has 3 + 1 = 4 rows, while
        // the copy taken before it has 3.
        writer->exec("COMMIT");
        QCOMPARE(vault.rows().size(), size_t(4));

        store::ConnectionSettings c = vault.connection();
        c.databaseFile = QString::fromUtf8(r.out).trimmed() + "/Tresk.db";
        auto db = store::Database::open(c);
        QCOMPARE(store::Records(*db).readAll().size(), size_t(3));
    }

    void backupsTakenTogetherGetTheirOwnFolders()
    {
        TestVault vault;
        const QString dir = vault.dir() + "/b";
        QStringList folders;
        for (int i = 0; i < 3; ++i) {
            const CliResult r = runCli(vault, {"backup", dir}, Program);
            QCOMPARE(r.code, cli::ExitOk);
            folders << QString::fromUtf8(r.out).trimmed();
        }
        folders.removeDuplicates();
        QCOMPARE(folders.size(), 3);
    }

    // Restoring is copying the two files back.
    void restoringIsCopyingTheTwoFilesBack()
    {
        TestVault vault;
        vault.fill(2);
        const CliResult r = runCli(vault, {"backup", vault.dir() + "/b"}, Program);
        QCOMPARE(r.code, cli::ExitOk);
        const QString folder = QString::fromUtf8(r.out).trimmed();
        // Change the vault after the backup: other passwords, another key, one more row.
        QCOMPARE(runCli(vault, {"passwd", "--program", "--new-database-key"}, Recovery + "other\n").code, cli::ExitOk);
        // The first input line is the new program password and the rest is the CSV that "-" reads
        // from standard input. Its one row has five commas, thus six empty fields for the six
        // columns.
        QCOMPARE(runCli(vault, {"import", "--format", "csv", "-"},
                        "other\nID,DomainName,EMail,AccountName,Password,MoreInformation\n,,,,,\n")
                     .code,
                 cli::ExitOk);
        // Shows that the backup's password no longer opens the changed vault, so the success at
        // the end can only come from the restored files.
        QCOMPARE(runCli(vault, {"list"}, Program).code, cli::ExitFailure);

        // QFile::copy does not overwrite an existing file, so both must be removed first.
        QVERIFY(QFile::remove(vault.settingsPath()) && QFile::remove(vault.databasePath()));
        QVERIFY(QFile::copy(folder + "/tresk.json", vault.settingsPath()));
        QVERIFY(QFile::copy(folder + "/Tresk.db", vault.databasePath()));
        const CliResult list = runCli(vault, {"list"}, Program);
        QCOMPARE(list.code, cli::ExitOk);
        QCOMPARE(list.out.count('\n'), 2);
    }

    void backupRefusesTheRecoveryPasswordAndABadFolder()
    {
        TestVault vault;
        CliResult r = runCli(vault, {"backup", vault.dir() + "/b"}, Recovery);
        QCOMPARE(r.code, cli::ExitFailure);
        // The refusal must come before anything is created, the target folder included.
        QVERIFY(!QFileInfo::exists(vault.dir() + "/b"));

        // A plain file stands where the folder should be, so no backup folder can be made inside
        // it.
        QFile file(vault.dir() + "/plain-file");
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        r = runCli(vault, {"backup", vault.dir() + "/plain-file"}, Program);
        QCOMPARE(r.code, cli::ExitFailure);
        QCOMPARE(r.err.count('\n'), 1);
    }
};

// Runs with a QCoreApplication only, so these tests need no display.
QTEST_GUILESS_MAIN(TestVaultOps)
#include "test_vaultops.moc"
