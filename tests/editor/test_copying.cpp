// SPDX-License-Identifier: GPL-3.0-or-later
// Copying record text from the main window and the recovery sheet: the four view-mode shortcuts,
// selections in either mode, the secret mark, and the clipboard clearing only its own copy.
#include "editorfixture.h"

#include "clipboard/secretclipboard.h"
#include "lock/frmsecpass.h"
#include "ui/secretcopy.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QMenu>
#include <QMimeData>

using namespace editor_tests;
using clipboard::SecretClipboard;

namespace {

// Known clipboard content put in place ahead of each test, so a key that should copy nothing is
// proved by this text still being there.
const QString Before = QStringLiteral("what the person had copied");

QString clipText()
{
    return QApplication::clipboard()->text();
}

// True only when the clipboard carries the password-manager hint with exactly the value "secret".
// Plain text set through setText has no such entry and gives false, and so does a clipboard with
// no data object.
bool markedSecret()
{
    const QMimeData* data = QApplication::clipboard()->mimeData();
    return data && data->data(QLatin1String(clipboard::PasswordManagerHint)) == "secret";
}

// Ctrl is the default modifier, so press(w, Qt::Key_C) sends Ctrl+C.
void press(QWidget* target, Qt::Key key, Qt::KeyboardModifiers mods = Qt::ControlModifier)
{
    QTest::keyClick(target, key, mods);
}

// Shortcuts and keyboard focus work only in the active window, so tests that send keys call this
// first. QVERIFY returns without a value on failure, which is why the helper is void.
void activate(QWidget* window)
{
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window));
}

} // namespace

// The tests share the application's one clipboard and the one SecretClipboard instance. Each slot
// with a _data partner runs once per row of that table.
class TestCopying : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls this before every test function and every data row, so neither a clear time
    // nor a copy left by one test reaches the next.
    void init()
    {
        // Zero switches off clearing by time. Without it the 50 ms or 7 s set by another test
        // would still be in force here.
        SecretClipboard::instance().setClearAfter(std::chrono::seconds(0));
        QApplication::clipboard()->setText(Before);
    }

    void viewModeShortcuts_data();
    void viewModeShortcuts();
    void nothingToCopy_data();
    void nothingToCopy();
    void selectionsAreSecret();
    void editModeKeepsBoxKeys();
    void contextMenuCopyIsSecret();
    void recoverySheetCopyIsSecret();
    void clearsOnlyItsOwnCopy();
    void clearTimeFromPreferences();
    void exitClears_data();
    void exitClears();
};

void TestCopying::viewModeShortcuts_data()
{
    // Keys travel through the table as int and are cast back to Qt::Key when pressed.
    QTest::addColumn<int>("key");
    QTest::addColumn<QString>("focus");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QString>("action");
    QTest::newRow("Ctrl+C password, from a box") << int(Qt::Key_C) << "txtdname"
                                                 << "pw-b"
                                                 << "actCopyPassword";
    QTest::newRow("Ctrl+C password, from a button") << int(Qt::Key_C) << "cmdedit"
                                                    << "pw-b"
                                                    << "actCopyPassword";
    // The notes box has a Ctrl+C of its own. With nothing selected in it, the password must be
    // copied all the same.
    QTest::newRow("Ctrl+C password, from the notes") << int(Qt::Key_C) << "txtminfo"
                                                     << "pw-b"
                                                     << "actCopyPassword";
    // The focused box is not the field being copied, so the result has to come from the shortcut
    // and not from where the cursor is.
    QTest::newRow("Ctrl+B account name") << int(Qt::Key_B) << "txtpassword"
                                         << "bob"
                                         << "actCopyAccountName";
    QTest::newRow("Ctrl+U domain name") << int(Qt::Key_U) << "txtemail"
                                        << "beta.example"
                                        << "actCopyDomainName";
    QTest::newRow("Ctrl+E e-mail") << int(Qt::Key_E) << "txtdname"
                                   << "b@mail.example"
                                   << "actCopyEMail";
}

void TestCopying::viewModeShortcuts()
{
    QFETCH(int, key);
    QFETCH(QString, focus);
    QFETCH(QString, expected);
    QFETCH(QString, action);

    Editor e(sampleRows());
    // Moves to the second record, so "pw-b" or "bob" can only come from the current record and not
    // from the first one.
    e.navigate("Next");
    QCOMPARE(e.text("txtdname"), QStringLiteral("beta.example"));
    activate(e.w());
    QWidget* target = e.w()->findChild<QWidget*>(focus);
    target->setFocus();
    // Focus can arrive late, through the event loop, so this polls before any key is sent.
    QTRY_COMPARE(QApplication::focusWidget(), target);
    auto* act = e.w()->findChild<QAction*>(action);
    QVERIFY(act);
    QVERIFY(act->isEnabled());
    // The spy has to exist before the key press. A count of exactly 1 shows that the key reached
    // the named action, and reached it once.
    QSignalSpy triggered(act, &QAction::triggered);

    press(target, Qt::Key(key));
    QCOMPARE(triggered.count(), 1);
    QCOMPARE(clipText(), expected);
    QVERIFY(markedSecret());
    // The boxes show what they showed; the record set did not move.
    QCOMPARE(e.text("txtdname"), QStringLiteral("beta.example"));
}

void TestCopying::nothingToCopy_data()
{
    QTest::addColumn<bool>("emptyTable");
    QTest::addColumn<int>("key");
    QTest::newRow("empty table, Ctrl+C") << true << int(Qt::Key_C);
    QTest::newRow("empty table, Ctrl+B") << true << int(Qt::Key_B);
    QTest::newRow("Null e-mail") << false << int(Qt::Key_E);
    QTest::newRow("empty account name") << false << int(Qt::Key_B);
    // What people type for "nothing" when every field must hold something.
    QTest::newRow("lone backslash domain name") << false << int(Qt::Key_U);
    // The password row relies on the "/" given to the record in the test body, as the domain name
    // row relies on its backslash.
    QTest::newRow("lone slash password") << false << int(Qt::Key_C);
}

void TestCopying::nothingToCopy()
{
    QFETCH(bool, emptyTable);
    QFETCH(int, key);
    std::vector<store::AccountRecord> rows;
    // With emptyTable set, rows stays empty and the editor opens on no record at all.
    if (!emptyTable) {
        store::AccountRecord r = testing_support::record("\\", "", "", "/", "n");
        // Turns the e-mail into a missing value, which is a different case from the empty account
        // name in the same record.
        r.values[store::FieldEMail].reset();
        rows.push_back(r);
    }
    Editor e(rows);
    activate(e.w());
    e.line("txtdname")->setFocus();
    press(e.line("txtdname"), Qt::Key(key));
    // Both checks matter: the earlier text must survive, and it must not have gained the secret
    // mark.
    QCOMPARE(clipText(), Before);
    QVERIFY(!markedSecret());
}

void TestCopying::selectionsAreSecret()
{
    Editor e(sampleRows());
    activate(e.w());
    // A selection in a view-mode box: Ctrl+C copies it, not the password.
    QLineEdit* domain = e.line("txtdname");
    domain->setFocus();
    // The first five characters of the first record's domain name are "alpha". Getting the
    // password here would mean the shortcut had overridden the selection.
    domain->setSelection(0, 5);
    press(domain, Qt::Key_C);
    QCOMPARE(clipText(), QStringLiteral("alpha"));
    QVERIFY(markedSecret());

    QPlainTextEdit* notes = e.notes();
    notes->setFocus();
    notes->selectAll();
    press(notes, Qt::Key_Insert); // Ctrl+Insert is a copy too
    QCOMPARE(clipText(), QStringLiteral("first notes"));
    QVERIFY(markedSecret());
}

void TestCopying::editModeKeepsBoxKeys()
{
    Editor e(sampleRows());
    activate(e.w());
    e.click("cmdedit");
    QVERIFY(e.editMode());
    for (const char* name : {"actCopyPassword", "actCopyAccountName", "actCopyDomainName", "actCopyEMail"})
        QVERIFY2(!e.w()->findChild<QAction*>(name)->isEnabled(), name);
    // The lock action stays enabled, so edit mode turns off the four copy actions and not every
    // shortcut.
    QVERIFY(e.w()->findChild<QAction*>("actLock")->isEnabled());

    QLineEdit* account = e.line("txtaname");
    account->setFocus();
    // Makes sure that the Ctrl+C below has no selection to work on.
    account->deselect();
    press(account, Qt::Key_B);
    press(account, Qt::Key_C); // nothing selected: nothing copied
    QCOMPARE(clipText(), Before);

    // Ctrl+U is still the box's own key: it clears the line being typed.
    press(account, Qt::Key_U);
    // In view mode this key copies the domain name. The untouched clipboard shows that the action
    // stayed out of the way.
    QCOMPARE(clipText(), Before);

    e.type("txtaname", "bobby");
    // Selects "bob" out of "bobby", so the cut must leave "by".
    account->setSelection(0, 3);
    press(account, Qt::Key_X); // a cut copies secret and removes the text
    QCOMPARE(clipText(), QStringLiteral("bob"));
    QVERIFY(markedSecret());
    QCOMPARE(account->text(), QStringLiteral("by"));
    // The cut reached the record's pending value as typing does.
    QCOMPARE(e.data()->recordset()->value(store::FieldAccountName).value_or(QString()), QStringLiteral("by"));
}

void TestCopying::contextMenuCopyIsSecret()
{
    Editor e(sampleRows());
    QLineEdit* email = e.line("txtemail");
    email->setSelection(0, 1);
    // The caller owns the menu createMenu returns, hence the unique_ptr. Its Copy entry is found
    // by object name, which does not depend on the caption.
    std::unique_ptr<QMenu> menu(ui::SecretCopy::createMenu(email));
    QAction* copy = menu->findChild<QAction*>(QStringLiteral("edit-copy"));
    QVERIFY(copy);
    copy->trigger();
    QCOMPARE(clipText(), QStringLiteral("a"));
    QVERIFY(markedSecret());

    // The menu a right-click opens is that one.
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5), email->mapToGlobal(QPoint(5, 5)));
    QApplication::sendEvent(email, &event);
    QMenu* shown = nullptr;
    // The assignment sits inside the polled condition, so shown holds the popup as soon as one is
    // active.
    QTRY_VERIFY((shown = qobject_cast<QMenu*>(QApplication::activePopupWidget())));
    QVERIFY(shown->findChild<QAction*>(QStringLiteral("edit-copy")));
    // An open popup would keep taking mouse and keyboard input, so it is closed before the test
    // ends.
    shown->close();
}

void TestCopying::recoverySheetCopyIsSecret()
{
    // Three different passwords, so each can be recognised in the sheet's text. The checks use
    // contains because the whole text is copied.
    store::SheetPasswords p;
    p.databasePassword = QStringLiteral("DBPW");
    p.programPassword = QStringLiteral("PROG");
    p.secretSheetPassword = QStringLiteral("SHEET");
    lock::frmsecpass sheet(p);
    sheet.show();
    activate(&sheet);
    QPlainTextEdit* text = sheet.Text1;
    text->setFocus();
    text->selectAll();
    press(text, Qt::Key_C);
    QVERIFY(clipText().contains(QStringLiteral("PROG")));
    QVERIFY(markedSecret());

    // Its context menu's Copy, too.
    QApplication::clipboard()->setText(Before);
    // In a scroll area such as QPlainTextEdit the viewport receives the mouse and context menu
    // events, so the event goes there and uses its coordinates.
    QWidget* viewport = text->viewport();
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5), viewport->mapToGlobal(QPoint(5, 5)));
    QApplication::sendEvent(viewport, &event);
    QMenu* shown = nullptr;
    QTRY_VERIFY((shown = qobject_cast<QMenu*>(QApplication::activePopupWidget())));
    QAction* copy = shown->findChild<QAction*>(QStringLiteral("edit-copy"));
    QVERIFY(copy);
    copy->trigger();
    shown->close();
    QVERIFY(clipText().contains(QStringLiteral("SHEET")));
    QVERIFY(markedSecret());
}

void TestCopying::clearsOnlyItsOwnCopy()
{
    SecretClipboard& cb = SecretClipboard::instance();
    cb.setClearAfter(std::chrono::milliseconds(50));

    cb.copy(QStringLiteral("secret one"));
    QCOMPARE(clipText(), QStringLiteral("secret one"));
    // QTRY_COMPARE runs the event loop while it waits, which lets the 50 ms timer fire.
    QTRY_COMPARE(clipText(), QString());
    QVERIFY(!cb.clearPending());

    // Copied since by the person: left alone by the timer, and by a lock or an exit.
    cb.copy(QStringLiteral("secret two"));
    QApplication::clipboard()->setText(QStringLiteral("the person's own"));
    // Waits for the timer to run out first. Checking the text sooner would pass without the timer
    // having had its chance to clear it.
    QTRY_VERIFY(!cb.clearPending());
    QCOMPARE(clipText(), QStringLiteral("the person's own"));
    // clearIfOurs reports whether it cleared: false here, where the text is the person's, and true
    // further down, where it is still our copy.
    QVERIFY(!cb.clearIfOurs());
    QCOMPARE(clipText(), QStringLiteral("the person's own"));

    // A later copy of ours restarts the time and is the one compared.
    cb.setClearAfter(std::chrono::seconds(0));
    cb.copy(QStringLiteral("secret three"));
    QVERIFY(!cb.clearPending()); // 0 = never by time
    QVERIFY(cb.holdsOurCopy());
    QVERIFY(cb.clearIfOurs());
    QCOMPARE(clipText(), QString());
}

void TestCopying::clearTimeFromPreferences()
{
    TestVault vault;
    store::Settings settings = vault.settings();
    settings.preferences.set(QStringLiteral("ClipboardClearSeconds"), QStringLiteral("7"));
    ScriptedDialogs dialogs;
    // Constructing the window is enough to apply the preference: 7 seconds become 7000 ms,
    // replacing the zero that init set.
    frmtresk window(dialogs, settings, vault.settingsPath());
    QCOMPARE(SecretClipboard::instance().clearAfter(), std::chrono::milliseconds(7000));
}

void TestCopying::exitClears_data()
{
    QTest::addColumn<QString>("copiedSince"); // by the person, after Tresk's copy
    // The null string means that nothing was copied since. It also serves as the expected
    // clipboard after closing, as Qt compares null and empty strings as equal.
    QTest::newRow("still Tresk's copy") << QString();
    QTest::newRow("the person copied since") << QStringLiteral("the person's own");
}

void TestCopying::exitClears()
{
    QFETCH(QString, copiedSince);
    Editor e(sampleRows());
    activate(e.w());
    e.line("txtdname")->setFocus();
    press(e.line("txtdname"), Qt::Key_C);
    QCOMPARE(clipText(), QStringLiteral("pw-a"));
    // Setting an empty text would itself replace Tresk's copy, and the first row would then no
    // longer test what closing does.
    if (!copiedSince.isEmpty())
        QApplication::clipboard()->setText(copiedSince);
    e.window->close();
    // The first row goes from "pw-a" to empty, while the second keeps the person's text.
    QCOMPARE(clipText(), copiedSince);
}

// Creates the QApplication that the widgets and the clipboard need, then runs the slots. The moc
// include below is required because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TestCopying)
#include "test_copying.moc"
