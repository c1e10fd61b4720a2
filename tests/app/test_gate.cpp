// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/setupdialog.h"
#include "lock/frmsecpass.h"
#include "lock/gate.h"

#include "clirun.h"
#include "scripteddialogs.h"
#include "testvault.h"

#include "core/error.h"
#include "ui/dialogs.h"

#include <QApplication>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QtTest>

#include <sys/stat.h>

using testing_support::ProgramPassword;
using testing_support::ScriptedDialogs;
using testing_support::SecretPassword;
using testing_support::TestVault;
using Access = store::Unlocked::Access;

// QTest::addColumn and QFETCH carry values through QVariant, so the enum has to be declared as a
// metatype before outcomes_data() can use it as a column.
Q_DECLARE_METATYPE(Access)

class TestGate : public QObject {
    Q_OBJECT
private slots:
    // Qt Test pairs a slot with its _data twin by name: the twin fills the table, then the slot
    // runs once per row. Renaming one without the other breaks the pair.
    void promptText_data();
    void promptText();
    void outcomes_data();
    void outcomes();
    void secretAnswerRevealsAllThree();
    void answerIsCarriedOut_data();
    void answerIsCarriedOut();
    void settlesAnInterruptedPasswordChange_data();
    void settlesAnInterruptedPasswordChange();
    void looseModesAreSaidAndTightened();

    void sheetText();
    void sheetWindow();

    void setupRefuses_data();
    void setupRefuses();
    void setupCreatesVault();
    void setupNeverOverwrites();
    void setupWeakPasswordAsksOnce();
    void setupStrengthLinesAreNotClipped();
};

// Start-up and the lock carry out the gate's answer through the one function: what opens, what
// the person is told, and where the asking window goes, in order.
void TestGate::answerIsCarriedOut_data()
{
    // Outcomes are stored as int, so lock::GateOutcome needs no metatype declaration; the test
    // casts the result the same way before comparing.
    QTest::addColumn<QStringList>("answers");
    QTest::addColumn<bool>("opens");        // whether opening the vault succeeds
    QTest::addColumn<int>("outcome");       // lock::GateOutcome
    QTest::addColumn<QStringList>("trace"); // boxes (after the prompts), opening, the sheet, leaving
    const QString wrong = QStringLiteral("Information: Please Check Your Password!");
    // The leave callback is not run for the program password: the trace ends at "open".
    QTest::newRow("program password") << QStringList{ProgramPassword} << true << int(lock::GateOutcome::Program)
                                      << QStringList{"open"};
    // The wrong "x" uses up one prompt, then the right password reaches the open callback, which
    // throws. The gate shows the error's text before it leaves, and reports Failed although the
    // password was right.
    QTest::newRow("the vault does not open")
        << QStringList{"x", ProgramPassword} << false << int(lock::GateOutcome::Failed)
        << QStringList{"open", "Error: the vault is gone", "leave"};
    // The recovery password never reaches the open callback, even though opening would succeed
    // here.
    QTest::newRow("recovery password") << QStringList{SecretPassword} << true << int(lock::GateOutcome::SecretSheet)
                                       << QStringList{"sheet", "leave"};
    // Here leaving comes before the box, the reverse of the failed opening above.
    QTest::newRow("three wrong") << QStringList{"a", "b", "c"} << true << int(lock::GateOutcome::Failed)
                                 << QStringList{"leave", wrong};
}

void TestGate::answerIsCarriedOut()
{
    QFETCH(QStringList, answers);
    QFETCH(bool, opens);
    QFETCH(int, outcome);
    QFETCH(QStringList, trace);
    // Each row gets a vault of its own, so nothing one row does to the files reaches the next.
    TestVault vault;
    ScriptedDialogs dialogs;
    for (const QString& a : answers)
        dialogs.inputAnswers.enqueue(a);
    QStringList seen;
    // Boxes and callbacks write to the same list, which is what makes their relative order
    // testable. Input prompts are skipped, and every box without the error icon is recorded as
    // "Information: ".
    dialogs.onShow = [&](const ScriptedDialogs::Call& c) {
        if (c.kind == ScriptedDialogs::Call::Message)
            seen << (c.flags == int(ui::MB_ICONERROR) ? "Error: " : "Information: ") + c.prompt;
    };
    const lock::GateOutcome result = lock::answerPasswordGate(
        dialogs, vault.settings(), vault.settingsPath(),
        [&](const store::ConnectionSettings& connection) {
            seen << "open";
            // A failed QCOMPARE returns from the enclosing function, which is this lambda: the row
            // is marked as failed, but the gate carries on as if the vault had opened.
            QCOMPARE(connection.databaseFile, vault.databasePath());
            if (!opens)
                throw core::Error(QStringLiteral("the vault is gone"));
        },
        [&] {
            // The gate returns an outcome and no window, so the sheet is looked for among the
            // top-level widgets. Looking from inside the leave callback proves that it is already
            // on screen when the asking window goes.
            for (QWidget* w : QApplication::topLevelWidgets())
                if (qobject_cast<lock::frmsecpass*>(w) && w->isVisible())
                    seen << "sheet";
            seen << "leave";
        });
    QCOMPARE(int(result), outcome);
    QCOMPARE(seen, trace);
    // The sheet outlives the gate's call. Left visible, it would add a "sheet" entry to the trace
    // of the "three wrong" row, which also leaves.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (qobject_cast<lock::frmsecpass*>(w))
            w->close();
}

// A power cut in the middle of a password change that gave the database a new key: the gate
// settles it at the first answer, says so in one box, and opens with the settings in place.
void TestGate::settlesAnInterruptedPasswordChange_data()
{
    QTest::addColumn<bool>("rekeyed");
    QTest::addColumn<QStringList>("answers");
    QTest::addColumn<QString>("settled");
    const QString fresh = QStringLiteral("the new program password");
    // Once the change is finished the old password no longer opens the vault, so it settles the
    // change and the new one is asked for. When the change is undone, the old password opens at
    // once.
    QTest::newRow("finished, then the new password") << true << QStringList{ProgramPassword, fresh} << "was finished";
    QTest::newRow("undone") << false << QStringList{ProgramPassword} << "was undone";
}

void TestGate::settlesAnInterruptedPasswordChange()
{
    QFETCH(bool, rekeyed);
    QFETCH(QStringList, answers);
    QFETCH(QString, settled);
    TestVault vault;
    vault.fill(1);
    // This leaves the vault as the power cut would: rekeyed says whether the database had already
    // taken the new key, which decides between finishing and undoing.
    QVERIFY(testing_support::interruptPasswordChange(vault, QStringLiteral("the new program password"), rekeyed));
    ScriptedDialogs dialogs;
    for (const QString& a : answers)
        dialogs.inputAnswers.enqueue(a);
    const store::Unlocked result = lock::runPasswordGate(dialogs, vault.settings(), vault.settingsPath());
    QCOMPARE(result.access, Access::Program);
    // One call per answer plus the one box: prompt, box, prompt makes 3 when the change is
    // finished, and prompt, box makes 2 when it is undone.
    QCOMPARE(dialogs.calls.size(), answers.size() + 1);
    // Index 0 is the first prompt, so the box has to follow straight after the first answer in
    // both rows.
    const auto& box = dialogs.calls[1];
    QCOMPARE(box.kind, ScriptedDialogs::Call::Message);
    QCOMPARE(box.flags, int(ui::MB_ICONINFORMATION));
    QVERIFY2(box.prompt.contains(settled) && !box.prompt.contains(QLatin1Char('\n')), qPrintable(box.prompt));
    // The ".new" file beside the settings must be gone, or the change would still look half done.
    QVERIFY(!QFileInfo::exists(vault.settingsPath() + QStringLiteral(".new")));
    // The access level alone would not show that settings and database agree again; opening with
    // the returned connection does.
    QVERIFY(store::Database::open(*result.connection));
}

// A vault others can read: the unlock says which file, sets it back to 0600, and opens.
void TestGate::looseModesAreSaidAndTightened()
{
    TestVault vault;
    // 0644 lets the group and everyone else read the file. encodeName gives the path in the bytes
    // the system call expects.
    QVERIFY(::chmod(QFile::encodeName(vault.databasePath()).constData(), 0644) == 0);
    ScriptedDialogs dialogs;
    dialogs.inputAnswers.enqueue(ProgramPassword);
    bool opened = false;
    const lock::GateOutcome result = lock::answerPasswordGate(
        dialogs, vault.settings(), vault.settingsPath(), [&](const store::ConnectionSettings&) { opened = true; },
        [] {});
    QCOMPARE(int(result), int(lock::GateOutcome::Program));
    QVERIFY(opened);
    // The whole list is compared, so a second box, or one about the settings file, would fail the
    // test too.
    QCOMPARE(
        dialogs.messageTexts(),
        QStringList{QStringLiteral("The file \"%1\" could be read by other users (mode 0644); Tresk set it to 0600.")
                        .arg(vault.databasePath())});
    // The word struct is needed because stat is also the name of the function called below.
    struct stat st {};
    QVERIFY(::stat(QFile::encodeName(vault.databasePath()).constData(), &st) == 0);
    // st_mode holds the file type as well; the mask keeps just the nine permission bits.
    QCOMPARE(int(st.st_mode & 0777), 0600);
}

void TestGate::promptText_data()
{
    QTest::addColumn<int>("attempt");
    QTest::addColumn<QString>("prompt");
    // Attempts count from 0, so the third prompt reads "Attempt: 2."
    QTest::newRow("first") << 0 << "Please Insert Password!, Attempt: 0.";
    QTest::newRow("third") << 2 << "Please Insert Password!, Attempt: 2.";
}

void TestGate::promptText()
{
    QFETCH(int, attempt);
    QFETCH(QString, prompt);
    QCOMPARE(lock::gatePrompt(qint16(attempt)), prompt);
}

void TestGate::outcomes_data()
{
    QTest::addColumn<QStringList>("answers");
    QTest::addColumn<int>("prompts");
    QTest::addColumn<Access>("access");

    const QString p = ProgramPassword;
    const QString s = SecretPassword;
    // The prompts column holds how many times the gate asks, which can be fewer or more than the
    // answers queued.
    QTest::newRow("right first time") << QStringList{p} << 1 << Access::Program;
    QTest::newRow("right on third") << QStringList{"x", "y", p} << 3 << Access::Program;
    QTest::newRow("secret on first") << QStringList{s} << 1 << Access::SecretSheet;
    QTest::newRow("secret on third") << QStringList{"a", "", s} << 3 << Access::SecretSheet;
    QTest::newRow("three wrong") << QStringList{"a", "b", "c"} << 3 << Access::None;
    // Nothing is queued, so every prompt goes unanswered; a cancel uses up an attempt just as a
    // wrong password does.
    QTest::newRow("three cancels") << QStringList{} << 3 << Access::None;
    // The right password is still in the queue when the gate gives up after three.
    QTest::newRow("fourth never asked") << QStringList{"a", "b", "c", p} << 3 << Access::None;
    QTest::newRow("case differs") << QStringList{p.toUpper(), s.toLower(), "Open Sesame"} << 3 << Access::None;
    // The answer is compared as typed: trimming it would let these rows in.
    QTest::newRow("surrounding spaces") << QStringList{" " + p, p + " ", " " + s} << 3 << Access::None;
    // Accepting the text already in the box counts as a wrong attempt, so the password is taken at
    // the second prompt.
    QTest::newRow("default text") << QStringList{"Password Goes Here", p} << 2 << Access::Program;
}

void TestGate::outcomes()
{
    QFETCH(QStringList, answers);
    QFETCH(int, prompts);
    QFETCH(Access, access);

    TestVault vault;
    ScriptedDialogs dialogs;
    for (const QString& a : answers)
        dialogs.inputAnswers.enqueue(a);
    const store::Unlocked result = lock::runPasswordGate(dialogs, vault.settings(), vault.settingsPath());

    QCOMPARE(result.access, access);
    // All calls are counted, boxes included, so this also shows that runPasswordGate() puts up no
    // box of its own here. The "Please Check Your Password!" box appears with
    // answerPasswordGate().
    QCOMPARE(dialogs.calls.size(), prompts);
    for (int i = 0; i < prompts; ++i) {
        const auto& call = dialogs.calls[i];
        QCOMPARE(call.kind, ScriptedDialogs::Call::Input);
        QCOMPARE(call.prompt, QStringLiteral("Please Insert Password!, Attempt: %1.").arg(i));
        QCOMPARE(call.title, QStringLiteral("Password Check"));
        QCOMPARE(call.defaultText, QStringLiteral("Password Goes Here"));
    }
    // Both passwords yield a connection; they differ in whether a sheet comes with it, which is
    // checked last.
    QCOMPARE(result.connection.has_value(), access != Access::None);
    if (result.connection) {
        QCOMPARE(result.connection->databaseFile, vault.databasePath());
        // The keys are compared by content through equals(), since comparing the pointers would
        // say nothing about the key itself.
        QVERIFY(result.connection->key->equals(*vault.connection().key));
    }
    QCOMPARE(result.sheet.has_value(), access == Access::SecretSheet);
}

void TestGate::secretAnswerRevealsAllThree()
{
    TestVault vault;
    // This goes to the settings directly, with no prompts, to look at what the recovery password
    // gives back.
    const store::Unlocked u = vault.settings().unlock(SecretPassword, vault.settingsPath());
    // QVERIFY leaves the test when there is no sheet, so the lines below can dereference it.
    QVERIFY(u.sheet);
    QCOMPARE(u.sheet->programPassword, ProgramPassword);
    QCOMPARE(u.sheet->secretSheetPassword, SecretPassword);
    // 64 hexadecimal digits spell out 32 bytes; the pattern below also insists on capital letters.
    QCOMPARE(u.sheet->databasePassword.size(), 64);
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9A-F]{64}$")).match(u.sheet->databasePassword).hasMatch());
}

void TestGate::sheetText()
{
    // The fields are in the order database, program, recovery. Three different values make a
    // swapped pair visible in the text.
    const store::SheetPasswords p{QStringLiteral("ABC123"), QStringLiteral("prog pw"), QStringLiteral("sheet pw")};
    const QString amps(43, QLatin1Char('&'));
    // Spacing, doubled quotes and line ends are all part of the expected text, so a change to any
    // of them fails here.
    const QString expected = amps + "\r\n" + amps + "\r\n" + "        Database Password: \"\" ABC123 \"\"\r\n"
                             + "  Tresk Password: \"\" prog pw \"\"\r\n"
                             + "       Secret Passwords Password: \"\" sheet pw \"\"\r\n" + amps + "\r\n" + amps
                             + "\r\n" + "For More Information Contact Me At:\r\n" + "support@tresk.example\r\n" + amps
                             + "\r\n" + amps + "\r\n";
    QCOMPARE(lock::frmsecpass::sheetText(p), expected);
    // Two rulers, three passwords, two rulers, two contact lines and two rulers make 11 lines, and
    // the last one is ended as well.
    QCOMPARE(lock::frmsecpass::sheetText(p).count(QStringLiteral("\r\n")), 11);
}

void TestGate::sheetWindow()
{
    const store::SheetPasswords p{QStringLiteral("DB"), QStringLiteral("P"), QStringLiteral("S")};
    lock::frmsecpass sheet(p);
    QCOMPARE(sheet.objectName(), QStringLiteral("frmsecpass"));
    QCOMPARE(sheet.windowTitle(), QStringLiteral("Secret Passwords:"));
    QCOMPARE(sheet.size(), QSize(313, 185));
    QVERIFY(!(sheet.windowFlags() & Qt::WindowMinimizeButtonHint));
    QVERIFY(!(sheet.windowFlags() & Qt::WindowMaximizeButtonHint));
    auto* text = sheet.findChild<QPlainTextEdit*>(QStringLiteral("Text1"));
    QVERIFY(text);
    // The box leaves 16 pixels on every side of the 313 by 185 window: 16 + 281 + 16 = 313 and 16
    // + 153 + 16 = 185.
    QCOMPARE(text->geometry(), QRect(16, 16, 281, 153));
    QVERIFY(!text->isReadOnly());
    QCOMPARE(text->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    QString shown = lock::frmsecpass::sheetText(p);
    // toPlainText() separates lines with a bare newline, whatever the text was set with, so the
    // expected text is converted before comparing.
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    QCOMPARE(text->toPlainText(), shown);
    QVERIFY(text->toPlainText().contains(QStringLiteral("  Tresk Password: \"\" P \"\"")));
}

void TestGate::setupRefuses_data()
{
    QTest::addColumn<QStringList>("fields");
    QTest::addColumn<QString>("message");
    // The fields are program, program again, recovery, recovery again. Each row breaks one rule
    // and satisfies the others, so the message shows which check refused it.
    QTest::newRow("empty program") << QStringList{"", "", "rec", "rec"} << "Please type a program password.";
    QTest::newRow("program mismatch") << QStringList{"a", "b", "rec", "rec"}
                                      << "The two program passwords differ. Please type them again.";
    QTest::newRow("empty recovery") << QStringList{"a", "a", "", ""} << "Please type a recovery password.";
    // The repeat is compared with case, so "rec" and "Rec" differ.
    QTest::newRow("recovery mismatch") << QStringList{"a", "a", "rec", "Rec"}
                                       << "The two recovery passwords differ. Please type them again.";
    // Both repeats match here, so the refusal can come from nothing but the comparison between the
    // two passwords.
    QTest::newRow("equal passwords") << QStringList{"same", "same", "same", "same"}
                                     << "The program password and the recovery password must differ.";
}

void TestGate::setupRefuses()
{
    QFETCH(QStringList, fields);
    QFETCH(QString, message);
    QTemporaryDir dir;
    const QString settings = dir.filePath("cfg/tresk.json");
    const QString database = dir.filePath("data/Tresk.db");
    ScriptedDialogs dialogs;
    app::SetupDialog setup(dialogs, settings, database);
    QTest::keyClicks(setup.txtprogram, fields[0]);
    QTest::keyClicks(setup.txtprogram2, fields[1]);
    QTest::keyClicks(setup.txtsecret, fields[2]);
    QTest::keyClicks(setup.txtsecret2, fields[3]);
    QTest::mouseClick(setup.cmdcreate, Qt::LeftButton);

    // One text in the list means the refusal came without a question about a weak password before
    // it.
    QCOMPARE(dialogs.messageTexts(), QStringList{message});
    QCOMPARE(dialogs.messages().first().flags, int(ui::MB_ICONERROR));
    QCOMPARE(dialogs.messages().first().title, QStringLiteral("Error"));
    // Rejected is also the value a QDialog starts with, so this says that the dialog was not
    // accepted, not that it was closed.
    QCOMPARE(setup.result(), int(QDialog::Rejected));
    // A refusal has to come before anything is written: neither file may exist afterwards.
    QVERIFY(!QFileInfo::exists(settings));
    QVERIFY(!QFileInfo::exists(database));
}

void TestGate::setupCreatesVault()
{
    QTemporaryDir dir;
    // Neither cfg nor data exists in the fresh directory, so set-up has to create the folders as
    // well.
    const QString settings = dir.filePath("cfg/tresk.json");
    const QString database = dir.filePath("data/Tresk.db");
    ScriptedDialogs dialogs;
    app::SetupDialog setup(dialogs, settings, database);
    QCOMPARE(setup.txtprogram->echoMode(), QLineEdit::Password);
    // Strong enough not to be asked about.
    const QString program = "daily pw of Quince-Harbour 7", recovery = "recovery Marzipan;Tundra 42";
    QTest::keyClicks(setup.txtprogram, program);
    QTest::keyClicks(setup.txtprogram2, program);
    QTest::keyClicks(setup.txtsecret, recovery);
    QTest::keyClicks(setup.txtsecret2, recovery);
    QTest::mouseClick(setup.cmdcreate, Qt::LeftButton);

    // No call of any kind is expected; if a box did appear, its text becomes the failure message.
    QVERIFY2(dialogs.calls.isEmpty(), qPrintable(dialogs.messageTexts().join('\n')));
    QCOMPARE(setup.result(), int(QDialog::Accepted));
    QVERIFY(setup.txtprogram->text().isEmpty()); // typed passwords do not linger in the fields
    // The dialog must be usable again after the work, just as the cursor must be restored.
    QVERIFY(setup.isEnabled());
    QCOMPARE(QApplication::overrideCursor(), nullptr); // the busy cursor has gone again
    const store::Settings s = store::Settings::load(settings);
    QCOMPARE(s.resolvedDatabaseFile(settings), database);
    // Reloading from disk and unlocking with each password proves what was saved, and that the two
    // were not swapped.
    QCOMPARE(s.unlock(program, settings).access, Access::Program);
    QCOMPARE(s.unlock(recovery, settings).access, Access::SecretSheet);
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(settings).constData(), &st), 0);
    // The unsigned literal matches the type of st_mode, and both files must be private to their
    // owner from the start.
    QCOMPARE(st.st_mode & 0777, 0600u);
    QCOMPARE(::stat(QFile::encodeName(database).constData(), &st), 0);
    QCOMPARE(st.st_mode & 0777, 0600u);
}

void TestGate::setupNeverOverwrites()
{
    TestVault vault;
    QFile::remove(vault.settingsPath()); // a database with no settings: still not ours to replace
    // The lambda is called on the spot so that the bytes can be kept in a const and compared at
    // the end.
    const QByteArray before = [&] {
        QFile f(vault.databasePath());
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }();
    ScriptedDialogs dialogs;
    app::SetupDialog setup(dialogs, vault.settingsPath(), vault.databasePath());
    for (QLineEdit* e : {setup.txtprogram, setup.txtprogram2})
        QTest::keyClicks(e, "one");
    for (QLineEdit* e : {setup.txtsecret, setup.txtsecret2})
        QTest::keyClicks(e, "two");
    // One Yes for the program password and one for the recovery password: without them set-up
    // would stop at the weak-password question and never reach the existing database.
    dialogs.messageAnswers << ui::IDYES << ui::IDYES; // use them, weak as they are
    QTest::mouseClick(setup.cmdcreate, Qt::LeftButton);

    // Two questions and then the refusal. The two removals below take the questions away, so
    // first() is the refusal.
    QCOMPARE(dialogs.messages().size(), 3);
    dialogs.calls.removeFirst();
    dialogs.calls.removeFirst();
    QVERIFY(dialogs.messageTexts().first().contains(vault.databasePath()));
    QVERIFY(dialogs.messageTexts().first().contains(QStringLiteral("already exists")));
    // Settings written here would carry a key that does not belong to the database already in
    // place.
    QVERIFY(!QFileInfo::exists(vault.settingsPath()));
    QFile f(vault.databasePath());
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), before);
}

// A strength long enough to wrap is shown whole: the window grows, the line is not clipped.
void TestGate::setupStrengthLinesAreNotClipped()
{
    QTemporaryDir dir;
    ScriptedDialogs dialogs;
    app::SetupDialog setup(dialogs, dir.filePath("cfg/tresk.json"), dir.filePath("data/Tresk.db"));
    // The dialog has to be on screen, since label sizes mean little until the layout has run.
    setup.show();
    QVERIFY(QTest::qWaitForWindowExposed(&setup));
    for (auto [field, label] :
         {std::pair{setup.txtprogram, setup.lblprogramstrength}, std::pair{setup.txtsecret, setup.lblsecretstrength}}) {
        // "pass" is rated weak and gets a long line of text, which is what makes the label wrap.
        QTest::keyClicks(field, "pass");
        QVERIFY(!label->text().isEmpty());
        // heightForWidth() gives the height the wrapped text needs at the label's present width.
        // The layout catches up through the event loop, so the check is retried instead of made
        // once.
        QTRY_VERIFY2(label->height() >= label->heightForWidth(label->width()),
                     qPrintable(QStringLiteral("%1 is %2 px high, its text needs %3")
                                    .arg(label->objectName())
                                    .arg(label->height())
                                    .arg(label->heightForWidth(label->width()))));
    }
}

// Each password's strength shows as it is typed; one easy to guess is asked about once before the
// vault is made: No keeps the dialog open on that field, Yes is not asked again for it.
void TestGate::setupWeakPasswordAsksOnce()
{
    QTemporaryDir dir;
    const QString settings = dir.filePath("cfg/tresk.json");
    const QString database = dir.filePath("data/Tresk.db");
    ScriptedDialogs dialogs;
    app::SetupDialog setup(dialogs, settings, database);
    setup.show();
    QVERIFY(setup.lblprogramstrength->text().isEmpty());
    // The password is typed in two parts, so that the label can be read in the middle of typing.
    QTest::keyClicks(setup.txtprogram, "pass");
    QVERIFY2(setup.lblprogramstrength->text().startsWith("Strength: strength 0 of 4 (weak): could be guessed in "),
             qPrintable(setup.lblprogramstrength->text()));
    QTest::keyClicks(setup.txtprogram, "word");
    QTest::keyClicks(setup.txtprogram2, "password");
    // The strength is also set as the field's accessible description, so a screen reader user gets
    // the same text, and the two have to change together.
    QCOMPARE(setup.txtprogram->accessibleDescription(), setup.lblprogramstrength->text());
    const QString strong = "recovery Marzipan;Tundra 42";
    QTest::keyClicks(setup.txtsecret, strong);
    QTest::keyClicks(setup.txtsecret2, strong);
    QVERIFY2(setup.lblsecretstrength->text().contains("strength 4 of 4 (strong)"),
             qPrintable(setup.lblsecretstrength->text()));

    dialogs.messageAnswers << ui::IDNO;
    QTest::mouseClick(setup.cmdcreate, Qt::LeftButton);
    // A single question, although both passwords were checked: the strong recovery password raises
    // none.
    QCOMPARE(dialogs.messageTexts(),
             QStringList{"This password could be guessed in less than a second. Use it anyway?"});
    QCOMPARE(dialogs.messages()[0].flags, int(ui::MB_YESNO_QUESTION));
    QCOMPARE(dialogs.messages()[0].title, QStringLiteral("Tresk Set-up"));
    QVERIFY(!QFileInfo::exists(settings));
    QCOMPARE(setup.result(), int(QDialog::Rejected));
    // The fields are emptied after a successful set-up, but not after a No.
    QCOMPARE(setup.txtprogram->text(), QStringLiteral("password")); // nothing typed is lost

    // Forgetting the first question lets the count below cover the second click alone.
    dialogs.clear();
    dialogs.messageAnswers << ui::IDYES;
    QTest::mouseClick(setup.cmdcreate, Qt::LeftButton);
    QCOMPARE(dialogs.messages().size(), 1); // once for the weak one, never for the strong one
    QCOMPARE(setup.result(), int(QDialog::Accepted));
    // A weak password that was accepted works like any other: the vault opens with it.
    QCOMPARE(store::Settings::load(settings).unlock("password", settings).access, Access::Program);
}

QTEST_MAIN(TestGate)
#include "test_gate.moc"
