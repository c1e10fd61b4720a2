// SPDX-License-Identifier: GPL-3.0-or-later
// tresk-cli add, edit, rm and otp, and clip --copy TOTP: records and their two-factor settings
// changed from the command line with the window's rules, conflict check and History.

#include "clirun.h"
#include "files.h"
#include "xdesktop.h"

#include "cli/onetime.h"
#include "otp/otpcode.h"
#include "otp/otpsetting.h"
#include "passwords/generator.h"
#include "store/extras.h"
#include "store/history.h"
#include "store/schema.h"
#include "sync/merge.h"

#include <QDateTime>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

using namespace testing_support;
using store::AccountRecord;

namespace {

// Goes first in the standard input of these runs, since the program password is read before
// anything else. What a command reads next is appended, as in Program + "s3cret pass\n".
const QByteArray Program = line(ProgramPassword);
// In Base32. otpSetsShowsAndRemoves types it in lower case with spaces and hyphens and expects
// this plain form in the database.
const QString Secret = QStringLiteral("JBFHX9CSUMMI2IFV");
const QString OtpName = QString::fromLatin1(store::ExtraOtp);
// RFC 4226's secret, "12345678901234567890", and its codes for counters 0, 1, 2.
const QString RfcSecret = QStringLiteral("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
const QStringList RfcCodes{"755224", "287082", "359152"};

// The record's values in column order: domain, email, account, password, notes. Expected lists
// must follow that order, which is not the order of the options on the command line.
QStringList texts(const AccountRecord& r)
{
    QStringList out;
    // A null column becomes the text <null>, so a comparison can tell it from an empty string.
    for (int f = store::FieldDomainName; f < store::FieldCount; ++f)
        out << r.values[size_t(f)].value_or(QStringLiteral("<null>"));
    return out;
}

// Reads the setting straight from the database, so a check does not depend on the command under
// test. Extras are found by the record's uuid, not its ID, hence the lookup in between. The result
// is empty when the record has no setting; dereference it only where one must exist.
std::optional<QString> otpOf(const TestVault& vault, qint64 id)
{
    auto db = vault.openDatabase();
    return store::RecordExtras(*db).get(store::uuidOf(*db, id), OtpName);
}

// Entries come oldest first: otpSetsShowsAndRemoves relies on index 0 being the version that the
// first of two edits replaced.
std::vector<store::HistoryEntry> historyOf(const TestVault& vault)
{
    auto db = vault.openDatabase();
    return store::history(*db);
}

// A terminal whose typing takes a while: `during` runs when the prompt that starts with `at`
// is shown, as another program writing meanwhile would.
class SlowTerminal : public ScriptedTerminal {
public:
    // The other writer runs before the answer is handed over, so its change is in the database by
    // the time the command goes on to save.
    QString read(const QString& prompt) override
    {
        runIfDue(prompt);
        return ScriptedTerminal::read(prompt);
    }
    // Answers through ScriptedTerminal::read as well, so a yes/no question takes its reply from
    // the same script as a password prompt.
    QString ask(const QString& prompt) override
    {
        runIfDue(prompt);
        return ScriptedTerminal::read(prompt);
    }
    // Only the start of a prompt, because a question such as rm's goes on with the record's own
    // texts.
    QString at;
    std::function<void()> during;

private:
    void runIfDue(const QString& prompt)
    {
        // The function is taken out of `during` before it is called, so it runs once even if a
        // later prompt starts the same way.
        if (during && prompt.startsWith(at))
            std::exchange(during, nullptr)();
    }
};

// Everything typed comes from `terminal` instead of standard input. It is passed by reference, so
// the caller can look at its recorded prompts afterwards.
CliResult runOn(const TestVault& vault, const QStringList& args, cli::PasswordSource& terminal)
{
    return runCli(QStringList{"--settings", vault.settingsPath()} + args, {}, &terminal);
}

// The code `tresk-cli otp ID` prints and the one `expected()` gives in the same period: a run
// that crosses a period boundary is tried again.
bool sameCodeInOnePeriod(const TestVault& vault, qint64 id, const std::function<QString()>& expected, QString& why)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        // The number of the 30-second period: 59 s gives 1, 60 s gives 2. This fits only settings
        // with the default period of 30.
        const qint64 before = QDateTime::currentSecsSinceEpoch() / 30;
        const CliResult r = runCli(vault, {"otp", QString::number(id)}, Program);
        const QString other = expected();
        // Checked before the result is looked at: if the period changed between the two codes,
        // they may differ rightly, so nothing about this try counts.
        if (QDateTime::currentSecsSinceEpoch() / 30 != before)
            continue;
        const QStringList parts = QString::fromUtf8(r.out).trimmed().split('\t');
        // For a TOTP setting the command prints the code, a tab and one more field. Any other
        // shape is a failure, and `why` then carries what was printed.
        if (r.code != 0 || parts.size() != 2) {
            why = QString::fromUtf8(r.err + r.out);
            return false;
        }
        // Filled in even when the codes agree; callers show it only when the result is false.
        why = QStringLiteral("tresk-cli otp printed %1, expected %2").arg(parts[0], other);
        return parts[0] == other;
    }
    why = QStringLiteral("every try crossed a period boundary");
    return false;
}

} // namespace

// Each test, and each row of a _data function, makes its own TestVault, runs a command through
// runCli or runOn, and then checks the exit code, the messages and the database itself. The first
// record of a new vault gets ID 1, which many tests write out as "1". Exit code 2 stands for a
// command line that cannot be accepted, 1 for a command that was understood but could not be
// carried out.
class TestRecordCommands : public QObject {
    Q_OBJECT

private slots:
    // --- add -------------------------------------------------------------------------------

    void addRefuses_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("says");
        // Complete text fields, so that a row built on them is refused for the one thing it adds
        // or leaves out.
        const QStringList all{"--domain", "d", "--email", "e", "--account", "a", "--notes", "n"};
        QTest::newRow("fields not given")
            << QStringList{"--domain", "d", "--generate"} << Program << 2 << "missing: --email, --account, --notes";
        QTest::newRow("no password") << all << Program << 2 << "--password - or --generate";
        QTest::newRow("an empty field") << QStringList{"--domain", "",        "--email", "e",         "--account",
                                                       "a",        "--notes", "n",       "--generate"}
                                        << Program << 2 << "--domain is empty";
        // 40 characters where 39 are allowed, so the row sits just past the limit; the notes row
        // below does the same with 489 against 488.
        QTest::newRow("too long") << QStringList{"--domain", QString(40, 'x'), "--email", "e",         "--account",
                                                 "a",        "--notes",        "n",       "--generate"}
                                  << Program << 2 << "at most 39";
        QTest::newRow("notes too long") << QStringList{"--domain",  "d", "--email", "e",
                                                       "--account", "a", "--notes", QString(489, 'x'),
                                                       "--generate"}
                                        << Program << 2 << "at most 488";
        QTest::newRow("a line break in a one-line field")
            << QStringList{"--domain", "d", "--email", "e", "--account", "a\nb", "--notes", "n", "--generate"}
            << Program << 2 << "line break";
        // --password takes no value but "-", which means reading the password from input; any
        // other text is refused and not used as the password.
        QTest::newRow("a password on the command line")
            << all + QStringList{"--password", "hunter2"} << Program << 2 << "only -";
        QTest::newRow("both ways to a password")
            << all + QStringList{"--password", "-", "--generate"} << Program << 2 << "cannot go together";
        QTest::newRow("generator option without --generate")
            << all + QStringList{"--password", "-", "--length", "9"} << Program << 2 << "--length goes with --generate";
        // The generator keeps to the same limit as the field: 40 is one more than a record
        // password may have.
        QTest::newRow("length out of range")
            << all + QStringList{"--generate", "--length", "40"} << Program << 2 << "39";
        QTest::newRow("words and groups") << all + QStringList{"--generate", "--words", "3", "--digits"} << Program << 2
                                          << "--digits makes no sense with --words";
        // Here the line for the record password is there but empty, while in the next row the
        // input ends after the program password. Both exit with 1, because the command line itself
        // was in order.
        QTest::newRow("the record password empty") << all + QStringList{"--password", "-"} << Program + "\n"
                                                   << 1 << "The record password is empty";
        QTest::newRow("the record password missing")
            << all + QStringList{"--password", "-"} << Program << 1 << "record password";
    }

    void addRefuses()
    {
        QFETCH(QStringList, args);
        QFETCH(QByteArray, input);
        QFETCH(int, code);
        QFETCH(QString, says);
        TestVault vault;
        const CliResult r = runCli(vault, QStringList{"add"} + args, input);
        QCOMPARE(r.code, code);
        QVERIFY2(r.err.contains(says.toUtf8()), r.err.constData());
        // Exactly one line of error text: the reason alone, with no usage text after it.
        QCOMPARE(r.err.count('\n'), 1);
        // A refused add leaves no record behind, not even a partly filled one.
        QVERIFY(vault.rows().empty());
    }

    // The notes hold a line break, which is allowed there although addRefuses shows it refused in
    // the account name.
    void addSavesTheFiveFields()
    {
        TestVault vault;
        const CliResult r = runCli(vault,
                                   {"add", "--domain", "mail.example", "--email", "me@mail.example", "--account", "me",
                                    "--notes", "line 1\nline 2", "--password", "-"},
                                   Program + "s3cret pass\n");
        QVERIFY2(r.code == 0, r.err.constData());
        QCOMPARE(r.out, QByteArray("Record 1 added.\n"));
        // The password must not be echoed in either stream, as output often ends up in logs or on
        // a screen.
        QVERIFY(!r.out.contains("s3cret") && !r.err.contains("s3cret"));
        QCOMPARE(vault.rows().size(), size_t(1));
        QCOMPARE(texts(vault.rows()[0]),
                 (QStringList{"mail.example", "me@mail.example", "me", "s3cret pass", "line 1\nline 2"}));
    }

    // On a terminal the record password is asked twice, after the program password.
    void addOnATerminalAsksTwice()
    {
        TestVault vault;
        ScriptedTerminal terminal;
        terminal.answers << ProgramPassword << "pw one"
                         << "pw one";
        const CliResult r = runOn(
            vault, {"add", "--domain", "d", "--email", "e", "--account", "a", "--notes", "/", "--password", "-"},
            terminal);
        QVERIFY2(r.code == 0, r.err.constData());
        // Comparing the whole list fixes the order of the prompts and also shows that nothing else
        // was asked.
        QCOMPARE(terminal.prompts,
                 (QStringList{"Program password: ", "Record password: ", "Repeat the record password: "}));
        QCOMPARE(*vault.rows()[0].values[store::FieldPassword], QStringLiteral("pw one"));

        ScriptedTerminal typo;
        // Runs on the same vault as before, so the count of one at the end is the record of the
        // first run and the mistyped one added nothing.
        typo.answers << ProgramPassword << "pw one"
                     << "pw two";
        const CliResult refused = runOn(
            vault, {"add", "--domain", "d", "--email", "e", "--account", "a", "--notes", "/", "--password", "-"}, typo);
        QCOMPARE(refused.code, 1);
        QVERIFY2(refused.err.contains("differ"), refused.err.constData());
        QCOMPARE(vault.rows().size(), size_t(1));
    }

    void addGenerates_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("pattern");
        // Without options: the preferences' defaults, what Ctrl+G makes (20 characters, every group).
        QTest::newRow("the window's defaults") << QStringList{} << "^.{20}$";
        // Naming a character group leaves out the groups not named: --digits alone gives digits
        // and nothing else.
        QTest::newRow("12 digits") << QStringList{"--length", "12", "--digits"} << "^[0-9]{12}$";
        QTest::newRow("short options") << QStringList{"-L", "8", "-l", "-U"} << "^[a-zA-Z]{8}$";
        // Three lower-case words joined by the separator given. This row alone needs the word
        // list.
        QTest::newRow("a passphrase") << QStringList{"--words", "3", "--separator", "-"} << "^[a-z]+-[a-z]+-[a-z]+$";
    }

    void addGenerates()
    {
        QFETCH(QStringList, options);
        QFETCH(QString, pattern);
        // The word list is a file installed apart from the program, so its absence skips the
        // passphrase row instead of failing it.
        if (options.contains("--words") && !QFileInfo::exists(passwords::WordList::defaultPath()))
            QSKIP("the EFF word list is not installed (Debian package diceware)");
        TestVault vault;
        const CliResult r = runCli(
            vault,
            QStringList{"add", "--domain", "d", "--email", "e", "--account", "a", "--notes", "/", "--generate"}
                + options,
            Program);
        QVERIFY2(r.code == 0, r.err.constData());
        // The output says that a password was generated and how to copy it with clip, but does not
        // show it.
        QVERIFY2(r.out.contains("generated password") && r.out.contains("clip --id 1"), r.out.constData());
        // Taken from the database, because the command does not print it. The patterns are
        // anchored at both ends, so they check the length as well as the characters.
        const QString password = *vault.rows()[0].values[store::FieldPassword];
        QVERIFY2(QRegularExpression(pattern).match(password).hasMatch(), qPrintable(password));
        QVERIFY(!r.out.contains(password.toUtf8()));
    }

    // --- edit ------------------------------------------------------------------------------

    void editChangesOnlyTheFieldsGiven_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QByteArray>("typed"); // after the program password
        QTest::addColumn<QStringList>("after");
        // The names of the changed columns as the command reports them, not the option names:
        // --email and --notes are reported as "EMail, MoreInformation".
        QTest::addColumn<QString>("says");
        QTest::newRow("domain") << QStringList{"--domain", "new.example"} << QByteArray()
                                << QStringList{"new.example", "e@x", "acc", "pw", "notes"} << "DomainName";
        QTest::newRow("email and notes") << QStringList{"--email", "f@x", "--notes", "a\nb"} << QByteArray()
                                         << QStringList{"old.example", "f@x", "acc", "pw", "a\nb"}
                                         << "EMail, MoreInformation";
        QTest::newRow("account") << QStringList{"--account", "other"} << QByteArray()
                                 << QStringList{"old.example", "e@x", "other", "pw", "notes"} << "AccountName";
        QTest::newRow("password") << QStringList{"--password", "-"} << QByteArray("new pw\n")
                                  << QStringList{"old.example", "e@x", "acc", "new pw", "notes"} << "Password";
    }

    void editChangesOnlyTheFieldsGiven()
    {
        QFETCH(QStringList, options);
        QFETCH(QByteArray, typed);
        QFETCH(QStringList, after);
        QFETCH(QString, says);
        TestVault vault;
        // One record before and one after the edited one, so a change that reaches the wrong row,
        // or all rows, is noticed.
        vault.add("first.example", "1", "1", "1", "1");
        const qint64 id = vault.add("old.example", "e@x", "acc", "pw", "notes");
        vault.add("last.example", "3", "3", "3", "3");
        const CliResult r = runCli(vault, QStringList{"edit"} + options + QStringList{QString::number(id)},
                                   Program + typed);
        QVERIFY2(r.code == 0, r.err.constData());
        // The whole output is compared. The edited record is the second one added, so the first
        // row expects "Record 2 updated: DomainName." and a line end.
        QCOMPARE(r.out, QStringLiteral("Record %1 updated: %2.\n").arg(id).arg(says).toUtf8());
        const auto rows = vault.rows();
        QCOMPARE(texts(rows[1]), after);
        QCOMPARE(texts(rows[0]), (QStringList{"first.example", "1", "1", "1", "1"}));
        QCOMPARE(texts(rows[2]), (QStringList{"last.example", "3", "3", "3", "3"}));
        // The version replaced is kept, as replaced here.
        const auto history = historyOf(vault);
        QCOMPARE(history.size(), size_t(1));
        QCOMPARE(history[0].cause, store::Cause::Local);
        // The History entry refers to the record that is still there under the same ID.
        QCOMPARE(history[0].currentId, id);
        // Holds for each row, whichever field was edited: an entry keeps the complete old version,
        // not just the changed column.
        QCOMPARE(*history[0].values[store::FieldDomainName], QStringLiteral("old.example"));
        QCOMPARE(*history[0].values[store::FieldPassword], QStringLiteral("pw"));
    }

    // The first three rows can be refused from the command line alone and give 2. That ID 9 does
    // not exist shows only once the vault is open, so that row gives 1.
    void editRefuses_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("says");
        QTest::newRow("nothing to change") << QStringList{"1"} << 2 << "edit needs a field";
        // An empty value counts as given and is refused; it is not treated as if the option had
        // been left out.
        QTest::newRow("emptying a field") << QStringList{"--email", "", "1"} << 2 << "--email is empty";
        QTest::newRow("not an ID") << QStringList{"--email", "x", "one"} << 2 << "not a record ID";
        QTest::newRow("no such record") << QStringList{"--email", "x", "9"} << 1 << "no record with ID 9";
    }

    void editRefuses()
    {
        QFETCH(QStringList, args);
        QFETCH(int, code);
        QFETCH(QString, says);
        TestVault vault;
        vault.add("d", "e", "a", "p", "n");
        const CliResult r = runCli(vault, QStringList{"edit"} + args, Program);
        QCOMPARE(r.code, code);
        QVERIFY2(r.err.contains(says.toUtf8()), r.err.constData());
        QCOMPARE(texts(vault.rows()[0]), (QStringList{"d", "e", "a", "p", "n"}));
        // A refused edit must not leave an entry in History either.
        QVERIFY(historyOf(vault).empty());
    }

    // Giving the value a record already has is a success with exit code 0, but it must not fill
    // History with versions that differ in nothing.
    void editWithTheSameValuesChangesNothing()
    {
        TestVault vault;
        vault.add("d", "e", "a", "p", "n");
        const CliResult r = runCli(vault, {"edit", "--domain", "d", "1"}, Program);
        QCOMPARE(r.code, 0);
        QVERIFY2(r.out.contains("nothing was changed"), r.out.constData());
        QVERIFY(historyOf(vault).empty());
    }

    // Another program saves the record while the new password is being typed: as in the window,
    // this save is refused and the other program's values stay.
    void editDetectsAnotherWriter_data()
    {
        QTest::addColumn<bool>("deleteIt");
        QTest::newRow("changed") << false;
        QTest::newRow("deleted") << true;
    }

    void editDetectsAnotherWriter()
    {
        QFETCH(bool, deleteIt);
        TestVault vault;
        const qint64 id = vault.add("d", "e", "a", "p", "n");
        SlowTerminal terminal;
        // The new password is typed twice, since it is repeated as with add.
        terminal.answers << ProgramPassword << "typed"
                         << "typed";
        // Matches "Record password: " but neither "Program password: " before it nor "Repeat the
        // record password: " after it. The other writer therefore acts once the vault is unlocked
        // and before the edit is saved.
        terminal.at = QStringLiteral("Record password");
        // Opens a connection of its own and writes with plain SQL, past the command's own conflict
        // check.
        terminal.during = [&] {
            auto db = vault.openDatabase();
            store::Statement change(*db, deleteIt ? "DELETE FROM Info WHERE ID = ?"
                                                  : "UPDATE Info SET Password = 'theirs' WHERE ID = ?");
            change.bind(1, id);
            change.step();
        };
        const CliResult r = runOn(vault, {"edit", "--password", "-", "--account", "mine", QString::number(id)},
                                  terminal);
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.contains("another program changed or deleted it"), r.err.constData());
        if (deleteIt) {
            QVERIFY(vault.rows().empty());
        } else {
            // Neither the typed password nor the new account name is saved. The account was not
            // touched by the other program, yet the edit is refused as a whole and not merged
            // field by field.
            QCOMPARE(texts(vault.rows()[0]), (QStringList{"d", "e", "a", "theirs", "n"}));
        }
    }

    // --- rm --------------------------------------------------------------------------------

    void rmWithYesDeletesAndHistoryKeepsIt()
    {
        TestVault vault;
        vault.add("keep", "e", "a", "p", "n");
        const qint64 id = vault.add("gone", "e", "a", "p", "n");
        const CliResult r = runCli(vault, {"rm", "--yes", QString::number(id)}, Program);
        QVERIFY2(r.code == 0, r.err.constData());
        QCOMPARE(vault.rows().size(), size_t(1));
        QCOMPARE(*vault.rows()[0].values[store::FieldDomainName], QStringLiteral("keep"));
        const auto history = historyOf(vault);
        QCOMPARE(history.size(), size_t(1));
        QCOMPARE(history[0].cause, store::Cause::Local);
        QCOMPARE(*history[0].values[store::FieldDomainName], QStringLiteral("gone"));
        // restore takes the number of the History entry, not the ID of the deleted record.
        const CliResult back = runCli(vault, {"restore", QString::number(history[0].historyId)}, Program);
        QVERIFY2(back.code == 0, back.err.constData());
        QCOMPARE(vault.rows().size(), size_t(2));
    }

    // With input that is not a terminal there is nobody to ask, so rm must stop with an error and
    // not take silence for consent.
    void rmWithoutATerminalNeedsYes()
    {
        TestVault vault;
        vault.add("d", "e", "a", "p", "n");
        const CliResult r = runCli(vault, {"rm", "1"}, Program);
        QCOMPARE(r.code, 2);
        QVERIFY2(r.err.contains("not a terminal") && r.err.contains("--yes"), r.err.constData());
        QCOMPARE(vault.rows().size(), size_t(1));
    }

    void rmAsksOnATerminal_data()
    {
        // Only a clear yes deletes: "y" and "YES" do, while an empty line falls to the default
        // shown as the capital N, and "sure" counts as no.
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("deleted");
        QTest::newRow("y") << "y" << true;
        QTest::newRow("YES") << "YES" << true;
        QTest::newRow("n") << "n" << false;
        QTest::newRow("just Enter") << "" << false;
        QTest::newRow("anything else") << "sure" << false;
    }

    void rmAsksOnATerminal()
    {
        QFETCH(QString, answer);
        QFETCH(bool, deleted);
        TestVault vault;
        vault.add("site.example", "e", "alice", "p", "n");
        ScriptedTerminal terminal;
        terminal.answers << ProgramPassword << answer;
        const CliResult r = runOn(vault, {"rm", "1"}, terminal);
        // Index 1, because the program password is asked first. value() gives an empty string when
        // there is no second prompt, so the comparison fails cleanly instead of reading past the
        // list.
        QCOMPARE(terminal.prompts.value(1), QStringLiteral("Delete record 1, site.example (alice)? [y/N] "));
        // Declining exits with 1, so a script can tell it from a deletion.
        QCOMPARE(r.code, deleted ? 0 : 1);
        QCOMPARE(vault.rows().empty(), deleted);
        if (!deleted)
            QVERIFY2(r.err.contains("was not deleted"), r.err.constData());
    }

    // A record changed while the question waits is not deleted: the answer was about another version.
    void rmDetectsAnotherWriter()
    {
        TestVault vault;
        vault.add("d", "e", "a", "p", "n");
        SlowTerminal terminal;
        terminal.answers << ProgramPassword << "y";
        // The question names the domain and account, so the record has been read by then, and the
        // change made now falls between that reading and the deletion.
        terminal.at = QStringLiteral("Delete record");
        terminal.during = [&] {
            auto db = vault.openDatabase();
            store::Statement change(*db, "UPDATE Info SET Password = 'theirs' WHERE ID = 1");
            change.step();
        };
        const CliResult r = runOn(vault, {"rm", "1"}, terminal);
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.contains("another program changed"), r.err.constData());
        QCOMPARE(texts(vault.rows()[0]), (QStringList{"d", "e", "a", "theirs", "n"}));
    }

    // --- otp -------------------------------------------------------------------------------

    void otpSetsShowsAndRemoves()
    {
        TestVault vault;
        const qint64 id = vault.add("site.example", "e", "alice", "p", "n");
        // A bare secret as people paste it, read after the program password; named after the record.
        CliResult r = runCli(vault, {"otp", "--set", "-", "1"}, Program + "jbsw y3dp-ehpk 3pxp\n");
        QVERIFY2(r.code == 0, r.err.constData());
        QVERIFY2(r.out.contains("site.example (alice), TOTP, 6 digits, every 30 s"), r.out.constData());
        QVERIFY(!r.err.contains("warning")); // nothing was on the command line
        const QString stored = *otpOf(vault, id);
        // The secret is stored without its spaces and hyphens and in upper case. The label and
        // issuer come from the record's domain and account, and the defaults for algorithm, digits
        // and period are written out in full.
        QCOMPARE(stored, QStringLiteral("otpauth://totp/site.example:alice?secret=%1&issuer=site.example&algorithm="
                                        "SHA1&digits=6&period=30")
                             .arg(Secret));

        // The expected code is worked out from the secret alone, so this covers the whole way from
        // the pasted text through the database to the printed code.
        QString why;
        QVERIFY2(sameCodeInOnePeriod(
                     vault, id, [] { return otp::codeNow(otp::OtpSetting::fromSecret(Secret)).code; }, why),
                 qPrintable(why));

        // Only the secret is masked; the rest of the address is printed as stored. The mask has
        // eight characters for a secret of sixteen, so it does not give away the length.
        r = runCli(vault, {"otp", "--uri", "1"}, Program);
        QCOMPARE(r.out, QString(stored).replace(Secret, "********").toUtf8() + '\n');
        r = runCli(vault, {"otp", "--uri", "--show-password", "1"}, Program);
        QCOMPARE(r.out, stored.toUtf8() + '\n');

        // The secret stays out of everything else that prints records.
        for (const QStringList& args : {QStringList{"list"}, QStringList{"find", "--field", "ID", "1"},
                                        QStringList{"find", "--show-password", "--field", "ID", "1"},
                                        QStringList{"history", "--show-password"}}) {
            r = runCli(vault, args, Program);
            QVERIFY2(r.code == 0, qPrintable(args.join(' ')));
            QVERIFY2(!r.out.contains(Secret.toUtf8()) && !r.err.contains(Secret.toUtf8()), qPrintable(args.join(' ')));
        }

        r = runCli(vault, {"otp", "--remove", "1"}, Program);
        QVERIFY2(r.code == 0, r.err.constData());
        QVERIFY(!otpOf(vault, id));
        // Setting and removing are edits: History keeps the versions they replaced.
        const auto history = historyOf(vault);
        // Index 0 is the version before --set, which had no setting; index 1 is the one before
        // --remove, which still carries it. A restore can thus bring a removed setting back.
        QCOMPARE(history.size(), size_t(2));
        QVERIFY(history[0].extras.empty());
        QCOMPARE(history[1].extras.at(OtpName), stored);
        QCOMPARE(history[1].cause, store::Cause::Local);
        r = runCli(vault, {"otp", "1"}, Program);
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.contains("has no two-factor setting"), r.err.constData());
    }

    // The window's forms and settings of every kind give the codes oathtool's vectors give.
    void otpCodes_data()
    {
        QTest::addColumn<QString>("uri");
        QTest::addColumn<QString>("code"); // at the time given
        QTest::addColumn<qint64>("time");
        // RFC 6238 appendix B, at 59 s and 1111111109 s, 8 digits.
        QTest::newRow("sha1") << "otpauth://totp/x?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&digits=8"
                              << "94287082" << qint64(59);
        // Parameters come in another order here, with a longer secret. As with 59 s, the time is
        // the last second of its period (1111111109 = 30 × 37037036 + 29), so a wrong rounding of
        // the period would show.
        QTest::newRow("sha256")
            << "otpauth://totp/x?algorithm=SHA256&digits=8&secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZA"
            << "68084774" << qint64(1111111109);
    }

    void otpCodes()
    {
        QFETCH(QString, uri);
        QFETCH(QString, code);
        QFETCH(qint64, time);
        TestVault vault;
        const qint64 id = vault.add("d", "e", "a", "p", "n");
        QVERIFY(runCli(vault, {"otp", "--allow-secret-on-command-line", "--set", uri, "1"}, Program).code == 0);
        auto db = vault.openDatabase();
        // Calls takeCode directly, because a fixed clock can be passed here while the command uses
        // the present time. At 59 s the period is 59 / 30 = 1, and the expected 94287082 ends in
        // 287082, the six-digit code for counter 1 in RfcCodes.
        QCOMPARE(cli::takeCode(*db, id, otp::ManualClock(quint64(time))).code, code);
    }

    // Each printed HOTP code is the next counter's; the counter is stored before the code is
    // shown, and takes no place in History.
    void hotpAdvancesItsCounter()
    {
        TestVault vault;
        const qint64 id = vault.add("d", "e", "a", "p", "n");
        QCOMPARE(runCli(vault,
                        {"otp", "--allow-secret-on-command-line", "--set", "otpauth://hotp/Bank:me?secret=" + RfcSecret,
                         "1"},
                        Program)
                     .code,
                 0);
        // Counted after --set, which is an edit and makes an entry of its own; only the code runs
        // that follow must add none.
        const size_t kept = historyOf(vault).size();
        // Must not go past the entries of RfcCodes, which are indexed by the counter.
        for (int counter = 0; counter < 3; ++counter) {
            const CliResult r = runCli(vault, {"otp", "1"}, Program);
            QVERIFY2(r.code == 0, r.err.constData());
            // Just the code and a line end, without the tab and second field that a TOTP setting
            // prints.
            QCOMPARE(r.out, RfcCodes[counter].toUtf8() + '\n');
            // The address set above names no counter, so counting starts at 0: the first run
            // prints 755224 and leaves 1 stored, the second prints 287082 and leaves 2.
            QCOMPARE(otp::OtpSetting::fromUri(*otpOf(vault, id)).counter(), quint64(counter + 1));
        }
        QCOMPARE(historyOf(vault).size(), kept);
    }

    void otpRefuses_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("typed");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("says");
        // Rows with code 2 fail on the options or the ID as written; those with 1 fail on the
        // vault's contents, the setting's text or the image file.
        QTest::newRow("two actions") << QStringList{"--uri", "--remove", "1"} << QByteArray() << 2 << "one of";
        QTest::newRow("--show-password alone")
            << QStringList{"--show-password", "1"} << QByteArray() << 2 << "goes with --uri";
        QTest::newRow("not an ID") << QStringList{"x"} << QByteArray() << 2 << "not a record ID";
        QTest::newRow("no such record") << QStringList{"7"} << QByteArray() << 1 << "no record with ID 7";
        QTest::newRow("no setting") << QStringList{"1"} << QByteArray() << 1 << "has no two-factor setting";
        QTest::newRow("a web address") << QStringList{"--set", "-", "1"} << QByteArray("https://bank.example/\n") << 1
                                       << "web address";
        // The digits 1, 8, 9 and 0 are not in the Base32 alphabet. The word SECRET in the text
        // lets the test see whether an error message repeats what was typed.
        QTest::newRow("not Base32") << QStringList{"--set", "-", "1"} << QByteArray("SECRET1890\n") << 1
                                    << "neither an otpauth:// address nor a Base32 secret";
        // The permission option is given so that the command gets as far as parsing the address
        // and fails on the missing secret.
        QTest::newRow("no secret") << QStringList{"--allow-secret-on-command-line", "--set",
                                                  "otpauth://totp/x?digits=6", "1"}
                                   << QByteArray() << 1 << "no secret";
        QTest::newRow("missing image") << QStringList{"--set-qr", "/nonexistent/qr.png", "1"} << QByteArray() << 1
                                       << "does not exist";
        QTest::newRow("nothing typed") << QStringList{"--set", "-", "1"} << QByteArray() << 1 << "two-factor setting";
    }

    void otpRefuses()
    {
        QFETCH(QStringList, args);
        QFETCH(QByteArray, typed);
        QFETCH(int, code);
        QFETCH(QString, says);
        TestVault vault;
        vault.add("d", "e", "a", "p", "n");
        const CliResult r = runCli(vault, QStringList{"otp"} + args, Program + typed);
        QCOMPARE(r.code, code);
        QVERIFY2(r.err.contains(says.toUtf8()), r.err.constData());
        // Error messages must not quote the rejected text, which may be a mistyped real secret.
        QVERIFY(!r.err.contains("SECRET"));
        QVERIFY(!otpOf(vault, 1));
    }

    // A secret on the command line (readable in /proc/PID/cmdline by every user) is refused,
    // before the program password is asked for, unless asked for by name; then with a warning.
    void otpSetOnTheCommandLineIsRefused()
    {
        TestVault vault;
        vault.add("d", "e", "a", "p", "n");
        const QString uri = "otpauth://totp/I:a?secret=" + Secret;
        CliResult r = runCli(vault, {"otp", "--set", uri, "1"}, Program);
        QCOMPARE(r.code, 2);
        // The refusal names both ways on: reading the setting from input, or allowing it
        // explicitly.
        QVERIFY2(r.err.contains("--set -") && r.err.contains("--allow-secret-on-command-line"), r.err.constData());
        QVERIFY(!r.err.contains(Secret.toUtf8()));
        QVERIFY(!otpOf(vault, 1));
        r = runCli(vault, {"otp", "--set", "JBFHX9CSUMMI2IFV", "1"}, Program);
        QCOMPARE(r.code, 2);
        QVERIFY(!otpOf(vault, 1));

        r = runCli(vault, {"otp", "--allow-secret-on-command-line", "--set", uri, "1"}, Program);
        QCOMPARE(r.code, 0);
        QVERIFY2(r.err.contains("warning") && r.err.contains("--set -"), r.err.constData());
        QCOMPARE(otp::OtpSetting::fromUri(*otpOf(vault, 1)).issuer(), QStringLiteral("I"));
    }

    // The name a setting brings (from standard input, a file, a QR code) is printed as list
    // prints texts: its control characters as escapes, never sent to the terminal.
    void otpSetPrintsTheNameEscaped()
    {
        TestVault vault;
        vault.add("d", "e", "a", "p", "n");
        // %1B and %07 decode to the escape and bell characters. Printed raw, the issuer would
        // change the terminal's window title and then clear the screen.
        const QByteArray uri = "otpauth://totp/x:me?secret=" + Secret.toUtf8() + "&issuer=%1B]0;PWNED%07%1B[2J";
        const CliResult r = runCli(vault, {"otp", "--set", "-", "1"}, Program + uri + "\n");
        QCOMPARE(r.code, 0);
        // On failure the output is shown in hexadecimal, so the test's own report does not send
        // the control characters to the terminal.
        QVERIFY2(!r.out.contains('\x1b') && !r.out.contains('\x07'), r.out.toHex().constData());
        QVERIFY2(r.out.contains("\\x1b]0;PWNED\\x07\\x1b[2J"), r.out.constData());
    }

    // A QR code made by qrencode, read from the image file.
    void otpSetFromAQrCode_data()
    {
        QTest::addColumn<QStringList>("codes");
        QTest::addColumn<QString>("says"); // on failure
        QTest::newRow("one code") << QStringList{"otpauth://totp/Shop:me?secret=" + Secret + "&issuer=Shop"} << "";
        QTest::newRow("a web address") << QStringList{"https://shop.example/"} << "web address";
    }

    void otpSetFromAQrCode()
    {
        QFETCH(QStringList, codes);
        QFETCH(QString, says);
        // The image is made by an outside tool, so reading is checked against an independent
        // encoder; without that tool the test is skipped.
        const QString qrencode = QStandardPaths::findExecutable("qrencode");
        if (qrencode.isEmpty())
            QSKIP("qrencode is not installed (Debian package qrencode)");
        TestVault vault;
        vault.add("d", "e", "a", "p", "n");
        const QString image = vault.dir() + "/qr.png";
        // execute() returns the tool's exit code, so 0 means the image has been written before the
        // command reads it.
        QCOMPARE(QProcess::execute(qrencode, {"-o", image, "-s", "6", codes.front()}), 0);
        const CliResult r = runCli(vault, {"otp", "--set-qr", image, "1"}, Program);
        if (says.isEmpty()) {
            QVERIFY2(r.code == 0, r.err.constData());
            QCOMPARE(otp::OtpSetting::fromUri(*otpOf(vault, 1)).issuer(), QStringLiteral("Shop"));
            // Compares parsed settings, not texts, because the stored address may spell out
            // defaults that the one in the code leaves out.
            QCOMPARE(otp::OtpSetting::fromUri(*otpOf(vault, 1)), otp::OtpSetting::fromUri(codes.front()));
        } else {
            QCOMPARE(r.code, 1);
            QVERIFY2(r.err.contains(says.toUtf8()), r.err.constData());
            QVERIFY(!otpOf(vault, 1));
        }
    }

    // Every format that carries a two-factor setting brings it back.
    void formatsCarryTheSetting_data()
    {
        QTest::addColumn<QString>("format");
        QTest::newRow("csv") << "csv";
        QTest::newRow("keepass-xml") << "keepass-xml";
        QTest::newRow("bitwarden-csv") << "bitwarden-csv";
    }

    void formatsCarryTheSetting()
    {
        QFETCH(QString, format);
        TestVault vault;
        // Only the second record gets a setting, so the import must attach it to the right record
        // and leave the first without one.
        vault.add("a.example", "e", "alice", "p", "n");
        vault.add("b.example", "e", "bob", "p", "n");
        // Algorithm, digits and period all differ from the defaults. A format that lost one of
        // them would come back with the default and fail the comparison.
        const QString uri = "otpauth://totp/B:bob?secret=" + Secret + "&issuer=B&algorithm=SHA512&digits=8&period=60";
        QCOMPARE(runCli(vault, {"otp", "--allow-secret-on-command-line", "--set", uri, "2"}, Program).code, 0);
        const QString file = vault.dir() + "/export";
        QCOMPARE(runCli(vault, {"export", "--format", format, "-o", file}, Program).code, 0);
        // A second, empty vault, so the imported records get IDs 1 and 2 in the order of the file.
        TestVault again;
        const CliResult r = runCli(again, {"import", "--format", format, file}, Program);
        QVERIFY2(r.code == 0, r.err.constData());
        QVERIFY(!otpOf(again, 1));
        QCOMPARE(otp::OtpSetting::fromUri(*otpOf(again, 2)), otp::OtpSetting::fromUri(uri));
    }

    // --- clip --copy TOTP ------------------------------------------------------------------

    // The real program on a desktop of the test's own: the code goes to the clipboard, and is
    // cleared when clip ends.
    void clipCopiesTheCurrentCode()
    {
#ifndef TRESK_CLI_BINARY
        QSKIP("tresk-cli is not built");
#else
        for (const char* tool : {"Xvfb", "openbox", "dbus-daemon", "xclip"})
            if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
                QSKIP(qPrintable(QStringLiteral("%1 is not installed").arg(QLatin1String(tool))));
        XDesktop desktop;
        QVERIFY2(desktop.ok(), qPrintable(desktop.failure()));
        TestVault vault;
        vault.add("d", "e", "a", "p", "n");
        // Set through standard input, so the permission option is not needed.
        QCOMPARE(runCli(vault, {"otp", "--set", "-", "1"}, Program + Secret.toUtf8() + '\n').code, 0);

        QProcess clip;
        clip.setProcessEnvironment(desktop.environment());
        // With --timeout 0 clip stays running and holds the code until the test ends it below.
        clip.start(QStringLiteral(TRESK_CLI_BINARY),
                   {"--settings", vault.settingsPath(), "clip", "--id", "1", "--copy", "TOTP", "--timeout", "0"});
        // The password goes in as the only line; closing the channel then marks the end of the
        // input.
        clip.write(Program);
        clip.closeWriteChannel();
        const auto clipboard = [&] {
            return QString::fromUtf8(desktop.run("xclip", {"-o", "-selection", "clipboard"})).trimmed();
        };
        // Polls, since clip needs time to start and unlock the vault. Six characters is the length
        // of a code with the default settings.
        QTRY_VERIFY_WITH_TIMEOUT(clipboard().size() == 6, 20000);
        const QString copied = clipboard();
        const otp::OtpSetting setting = otp::OtpSetting::fromSecret(Secret);
        // The code may have been copied before a period ended and be checked after it. Copied at
        // 59 s and checked at 61 s, it is found by the second comparison: 61 - 30 = 31 lies in the
        // same period as 59.
        const quint64 now = quint64(QDateTime::currentSecsSinceEpoch());
        QVERIFY2(copied == otp::codeAt(setting, now) || copied == otp::codeAt(setting, now - 30)
                     || copied == otp::codeAt(setting, now - 60),
                 qPrintable(copied));
        // Asks the process to end and does not kill it, so it still has the chance to print its
        // message and clear the clipboard.
        clip.terminate();
        QVERIFY(clip.waitForFinished(20000));
        QVERIFY2(clip.readAllStandardOutput().contains("two-factor code"), "clip did not say what it copied");
        // It is enough that the code is gone; what the clipboard holds afterwards is not fixed
        // here.
        QTRY_VERIFY_WITH_TIMEOUT(clipboard() != copied, 20000);
#endif
    }
};

// Starts without a GUI application, so the tests run where there is no display; the clipboard test
// brings its own desktop. The .moc file is included below because the Q_OBJECT class is defined in
// this source file and not in a header.
QTEST_GUILESS_MAIN(TestRecordCommands)
#include "test_recordcommands.moc"
