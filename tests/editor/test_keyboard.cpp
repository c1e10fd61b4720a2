// SPDX-License-Identifier: GPL-3.0-or-later
// The main window from the keyboard alone: Tab reaches the navigation bar, Ctrl+Page Up/Down and
// Ctrl+Home/End move between records, Enter and Escape end edit mode; the tool tips say so.
#include "editorfixture.h"

#include <QApplication>

using namespace editor_tests;

// Drives a fresh Editor with simulated key presses and checks what follows: the text shown,
// whether edit mode is on, which messages were raised and what the vault's rows hold. A function
// ending in _data fills a table, and Qt Test runs the slot of the same name once for each row of
// it. The column names and types there must match the QFETCH lines in that slot. Tests that press
// keys first wait for the window to become active, since QApplication::focusWidget() is null while
// no window of the application has the focus.
class TestKeyboard : public QObject {
    Q_OBJECT

private slots:
    void tabReachesTheNavigationBar()
    {
        Editor e(sampleRows());
        QVERIFY(QTest::qWaitForWindowActive(e.w()));
        e.button("cmdexit")->setFocus();
        QStringList reached;
        // Each Tab goes to whatever the previous one focused, so the list records the real chain:
        // four bar buttons, then the fifth Tab has to leave the bar for txtdname.
        for (int i = 0; i < 5; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            reached << QApplication::focusWidget()->objectName();
        }
        QCOMPARE(reached, (QStringList{"First", "Previous", "Next", "Last", "txtdname"}));
        // Space on a focused bar button presses it, as a click would.
        auto* last = child<QToolButton>(e.data(), "Last");
        last->setFocus();
        QTest::keyClick(last, Qt::Key_Space);
        QCOMPARE(e.text("txtdname"), QStringLiteral("gamma.example"));
    }

    void keysMoveBetweenRecords_data()
    {
        QTest::addColumn<QString>("box"); // where the focus is
        QTest::addColumn<QStringList>("domains");
        // From the first record: Next, Next, Next (stays on the last), Previous, Last, First.
        const QStringList walk{"beta.example", "gamma.example", "gamma.example",
                               "beta.example", "gamma.example", "alpha.example"};
        for (const char* box : FieldBoxes)
            QTest::newRow(box) << box << walk;
        // A button holding the focus must not swallow the keys either, so the same walk is run
        // from one.
        QTest::newRow("cmdedit") << "cmdedit" << walk;
    }

    // The focus is set once, and each key then goes to whichever widget holds it, so a move that
    // shifted the focus to a place where the keys fail would show up. Counting records from 0, the
    // walk is 1, 2, 2, 1, 2, 0. The third Page Down must not step past the end, or the Page Up
    // after it would not land on 1.
    void keysMoveBetweenRecords()
    {
        QFETCH(QString, box);
        QFETCH(QStringList, domains);
        Editor e(sampleRows());
        QVERIFY(QTest::qWaitForWindowActive(e.w()));
        QWidget* focus = e.w()->findChild<QWidget*>(box);
        focus->setFocus();
        const std::pair<Qt::Key, Qt::KeyboardModifiers> keys[] = {
            {Qt::Key_PageDown, Qt::ControlModifier}, {Qt::Key_PageDown, Qt::ControlModifier},
            {Qt::Key_PageDown, Qt::ControlModifier}, {Qt::Key_PageUp, Qt::ControlModifier},
            {Qt::Key_End, Qt::ControlModifier},      {Qt::Key_Home, Qt::ControlModifier}};
        QStringList shown;
        for (const auto& [key, modifiers] : keys) {
            QTest::keyClick(QApplication::focusWidget(), key, modifiers);
            shown << e.text("txtdname");
        }
        QCOMPARE(shown, domains);
    }

    // With something typed, a key asks first, as the bar's buttons do; Cancel stays put.
    void aMoveKeyAsksAboutTyping()
    {
        Editor e(sampleRows());
        QVERIFY(QTest::qWaitForWindowActive(e.w()));
        e.click("cmdedit");
        e.type("txtaname", QStringLiteral("typed"));
        // The answer has to be waiting before the key is pressed, because the message is expected
        // to be over by the time keyClick returns.
        e.dialogs.messageAnswers.enqueue(ui::IDCANCEL);
        QTest::keyClick(e.line("txtaname"), Qt::Key_PageDown, Qt::ControlModifier);
        QCOMPARE(e.dialogs.messages().size(), 1);
        QCOMPARE(e.text("txtdname"), QStringLiteral("alpha.example"));
        QCOMPARE(e.text("txtaname"), QStringLiteral("typed"));
        QVERIFY(e.editMode());
    }

    void enterUpdatesAndEscapeCancels_data()
    {
        QTest::addColumn<QString>("box"); // where the key is pressed
        QTest::addColumn<int>("key");
        // Key and modifiers travel as plain ints, which a test table takes without registering a
        // type, and are cast back when the key is sent.
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<bool>("saved"); // false: cancelled
        QTest::addColumn<bool>("stillEditing");
        for (const char* box : {"txtdname", "txtemail", "txtaname", "txtpassword"}) {
            QTest::newRow(qPrintable(QStringLiteral("Enter in %1").arg(box)))
                << box << int(Qt::Key_Return) << 0 << true << false;
            QTest::newRow(qPrintable(QStringLiteral("Escape in %1").arg(box)))
                << box << int(Qt::Key_Escape) << 0 << false << false;
        }
        // The keypad's Enter has its own key code and arrives with KeypadModifier set, so a check
        // for Key_Return without modifiers would miss it.
        QTest::newRow("keypad Enter") << "txtaname" << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << true << false;
        // In More Information Enter starts a new line; Ctrl+Enter is Update there.
        QTest::newRow("Enter in txtminfo") << "txtminfo" << int(Qt::Key_Return) << 0 << false << true;
        QTest::newRow("Ctrl+Enter in txtminfo")
            << "txtminfo" << int(Qt::Key_Return) << int(Qt::ControlModifier) << true << false;
        QTest::newRow("Escape in txtminfo") << "txtminfo" << int(Qt::Key_Escape) << 0 << false << false;
        // Enter on a focused button presses that one.
        QTest::newRow("Enter on Cancel Update") << "cmdcupdate" << int(Qt::Key_Return) << 0 << false << false;
    }

    void enterUpdatesAndEscapeCancels()
    {
        QFETCH(QString, box);
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(bool, saved);
        QFETCH(bool, stillEditing);
        Editor e(sampleRows());
        QVERIFY(QTest::qWaitForWindowActive(e.w()));
        e.click("cmdedit");
        // The change is made in txtaname whichever box gets the key, so one field tells the
        // outcome for every row: "changed" after an update, "alice" after a cancel.
        e.type("txtaname", QStringLiteral("changed"));
        QWidget* at = e.w()->findChild<QWidget*>(box);
        at->setFocus();
        QTest::keyClick(at, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        QCOMPARE(e.editMode(), stillEditing);
        // Here the key must have gone into the notes as a line break. Nothing was saved or
        // cancelled, so the checks below do not apply.
        if (stillEditing) {
            QVERIFY(e.notes()->toPlainText().contains(QLatin1Char('\n')));
            return;
        }
        // Unlike a move key, Escape drops the typed text without asking.
        QCOMPARE(e.dialogs.messages().size(), 0);
        QCOMPARE(e.text("txtaname"), saved ? QStringLiteral("changed") : QStringLiteral("alice"));
        // The box and the vault are checked apart, since a box can show text that was never
        // stored.
        QCOMPARE(e.vault.rows().front().values[store::FieldAccountName],
                 saved ? QStringLiteral("changed") : QStringLiteral("alice"));
    }

    // In view mode Enter and Escape change nothing (the boxes are read-only there).
    void enterAndEscapeDoNothingInViewMode()
    {
        Editor e(sampleRows());
        QVERIFY(QTest::qWaitForWindowActive(e.w()));
        e.line("txtdname")->setFocus();
        QTest::keyClick(e.line("txtdname"), Qt::Key_Return);
        QTest::keyClick(e.line("txtdname"), Qt::Key_Escape);
        QVERIFY(!e.editMode());
        QVERIFY(e.dialogs.messages().isEmpty());
        QCOMPARE(e.text("txtdname"), QStringLiteral("alpha.example"));
    }

    void tipsNameTheKeys_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("tip");
        QTest::newRow("First") << "First"
                               << "First (Ctrl+Home)";
        QTest::newRow("Previous") << "Previous"
                                  << "Previous (Ctrl+Page Up)";
        QTest::newRow("Next") << "Next"
                              << "Next (Ctrl+Page Down)";
        QTest::newRow("Last") << "Last"
                              << "Last (Ctrl+End)";
        QTest::newRow("cmdupdate") << "cmdupdate"
                                   << "Click To Update Current Descriptions (Enter)";
        QTest::newRow("cmdcupdate") << "cmdcupdate"
                                    << "Click To Cancel Update For Current Account Information (Escape)";
    }

    void tipsNameTheKeys()
    {
        QFETCH(QString, name);
        QFETCH(QString, tip);
        Editor e;
        QWidget* w = e.w()->findChild<QWidget*>(name);
        // findChild gives null for an unknown name, so this ends the test before the pointer is
        // used.
        QVERIFY(w);
        QCOMPARE(w->toolTip(), tip);
    }
};

QTEST_MAIN(TestKeyboard)
#include "test_keyboard.moc"
