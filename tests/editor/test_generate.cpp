// SPDX-License-Identifier: GPL-3.0-or-later
// Ctrl+G in the main window: a generated password in the password box, as typed text.
#include "editorfixture.h"

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QMenu>

using namespace editor_tests;

namespace {

// The main window over one record, with the generator preferences given.
struct GeneratorEditor {
    // Members are destroyed in reverse order, so the window goes first, while the dialogs it talks
    // to and the vault behind its database still exist.
    TestVault vault;
    ScriptedDialogs dialogs;
    std::unique_ptr<frmtresk> window;
    qint64 id = 0;

    // Writes one record, passes the gate with the right password and returns once the window is on
    // screen, in view mode on that record.
    GeneratorEditor(const QString& length, const QString& groups)
    {
        id = vault.add("site.example", "me@mail.example", "me", "old password", "notes");
        // A copy, so the two generator preferences reach the window through its constructor
        // argument and leave the vault's own settings as they were.
        store::Settings settings = vault.settings();
        settings.preferences.set("GeneratorLength", length);
        settings.preferences.set("GeneratorGroups", groups);
        dialogs.inputAnswers.enqueue(ProgramPassword);
        window = std::make_unique<frmtresk>(dialogs, settings, vault.settingsPath());
        // qFatal ends the run. A QVERIFY would merely return from the constructor and let the test
        // go on with a window that is not ready.
        if (window->frmtresk_Load() != frmtresk::LoadResult::MainWindow)
            qFatal("the main window did not open");
        if (!QTest::qWaitForWindowExposed(window.get()))
            qFatal("the main window was not exposed");
        // Forgets the password prompt, so that later checks on messages see what the test itself
        // caused.
        dialogs.clear();
    }

    QLineEdit* line(const char* name) const { return child<QLineEdit>(window.get(), name); }
    QLineEdit* password() const { return line("txtpassword"); }
    void click(const char* name) const { QTest::mouseClick(child<QPushButton>(window.get(), name), Qt::LeftButton); }
    // The key goes to the given widget, which must have the focus first, because whether the
    // shortcut applies depends on the focused box.
    void ctrlG(QWidget* w) const
    {
        w->setFocus();
        QTRY_VERIFY(w->hasFocus());
        QTest::keyClick(w, Qt::Key_G, Qt::ControlModifier);
    }
    // Reads the password from the database and not from the screen. It takes the first row, which
    // is the record added by the constructor, and expects a value that is not Null.
    QString stored() const { return *vault.rows().front().values[store::FieldPassword]; }
};

} // namespace

// Each test builds its own GeneratorEditor, so no record, preference or mode carries over from one
// test or row to the next.
class TestGenerate : public QObject {
    Q_OBJECT
private slots:
    void preferredLengthAndGroups_data();
    void preferredLengthAndGroups();
    void updateStoresIt();
    void cancelUpdateDropsIt();
    void onlyInEditModeAndInThePasswordBox();
    void emptyFieldCheck();
    void contextMenu();
};

void TestGenerate::preferredLengthAndGroups_data()
{
    QTest::addColumn<QString>("length");
    QTest::addColumn<QString>("groups");
    QTest::addColumn<QString>("pattern"); // each generated password matches it
    // Each lookahead demands one character from a group, and the range from ! to ~ is printable
    // ASCII without the space. The anchors fix the length at 20.
    QTest::newRow("defaults") << "20"
                              << "lower,upper,digits,symbols"
                              << "^(?=.*[a-z])(?=.*[A-Z])(?=.*[0-9])(?=.*[^a-zA-Z0-9])[!-~]{20}$";
    QTest::newRow("12, upper and digits") << "12"
                                          << "upper,digits"
                                          << "^(?=.*[A-Z])(?=.*[0-9])[A-Z0-9]{12}$";
    QTest::newRow("39 digits") << "39"
                               << "digits"
                               << "^[0-9]{39}$";
    // One character cannot cover four groups, so the pattern asks for any printable character and
    // has no lookaheads.
    QTest::newRow("1 of four groups") << "1"
                                      << "lower,upper,digits,symbols"
                                      << "^[!-~]$";
}

void TestGenerate::preferredLengthAndGroups()
{
    QFETCH(QString, length);
    QFETCH(QString, groups);
    QFETCH(QString, pattern);
    GeneratorEditor e(length, groups);
    e.click("cmdedit");
    QSet<QString> seen;
    // Generates over the previous result each time. Since the pattern fixes the whole length, a
    // password added to the old text instead of replacing it would fail.
    for (int i = 0; i < 20; ++i) {
        e.ctrlG(e.password());
        const QString p = e.password()->text();
        QVERIFY2(QRegularExpression(pattern).match(p).hasMatch(), qPrintable(p));
        seen.insert(p);
    }
    // More than 19 distinct values out of 20 means no repeats at all. With a single character
    // repeats are expected, so more than 5 different ones are enough to show that the output
    // varies.
    QVERIFY(seen.size() > (length == "1" ? 5 : 19));
    QVERIFY(e.window->isEditMode());
}

void TestGenerate::updateStoresIt()
{
    GeneratorEditor e("16", "lower,digits");
    e.click("cmdedit");
    e.ctrlG(e.password());
    const QString generated = e.password()->text();
    QCOMPARE(generated.size(), 16);
    QVERIFY(e.window->isEditMode());
    e.click("cmdupdate");
    QVERIFY(!e.window->isEditMode());
    QCOMPARE(e.stored(), generated);
    // The box is read again after Update, when it shows the saved record and no longer the typed
    // text.
    QCOMPARE(e.password()->text(), generated);
    QVERIFY(e.dialogs.messages().isEmpty());
}

void TestGenerate::cancelUpdateDropsIt()
{
    GeneratorEditor e("16", "lower,digits");
    e.click("cmdedit");
    e.ctrlG(e.password());
    QVERIFY(e.password()->text() != "old password");
    e.click("cmdcupdate");
    QCOMPARE(e.password()->text(), QString("old password"));
    // Generating changes the box alone. The database still holds the old password, so Cancel
    // Update has nothing to undo there.
    QCOMPARE(e.stored(), QString("old password"));
    // And Ctrl+Z in the box, as after typing, brings the old text back.
    e.click("cmdedit");
    e.ctrlG(e.password());
    // One undo step must bring the old text back, so the generated password has to go in as a
    // single edit.
    QTest::keyClick(e.password(), Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(e.password()->text(), QString("old password"));
}

void TestGenerate::onlyInEditModeAndInThePasswordBox()
{
    GeneratorEditor e("20", "lower");
    e.ctrlG(e.password()); // view mode
    QCOMPARE(e.password()->text(), QString("old password"));
    e.click("cmdedit");
    // In edit mode but in another box: neither that box nor the password box may change.
    e.ctrlG(e.line("txtaname"));
    QCOMPARE(e.line("txtaname")->text(), QString("me"));
    QCOMPARE(e.password()->text(), QString("old password"));
    e.click("cmdcupdate");
    QVERIFY(e.dialogs.messages().isEmpty());
}

void TestGenerate::emptyFieldCheck()
{
    GeneratorEditor e("20", "lower");
    // A new record with nothing but a generated password is still refused as incomplete.
    e.click("cmdadd");
    e.ctrlG(e.password());
    QCOMPARE(e.password()->text().size(), 20);
    e.click("cmdupdate");
    // Exactly one message, and the window stays in edit mode so that the missing fields can be
    // filled in.
    QCOMPARE(e.dialogs.messageTexts(), QStringList{EmptyFieldMessage});
    QVERIFY(e.window->isEditMode());
    QCOMPARE(e.password()->text().size(), 20); // nothing lost
    // Filled in, it saves with the generated password.
    e.dialogs.clear();
    const QString generated = e.password()->text();
    // Typing into the other boxes must leave the generated password alone, which the comparison
    // with the stored row confirms at the end.
    for (const char* name : {"txtdname", "txtemail", "txtaname"})
        QTest::keyClicks(e.line(name), "x");
    QTest::keyClicks(child<QPlainTextEdit>(e.window.get(), "txtminfo"), "y");
    e.click("cmdupdate");
    QVERIFY(e.dialogs.messages().isEmpty());
    QVERIFY(!e.window->isEditMode());
    const auto rows = e.vault.rows();
    QCOMPARE(rows.size(), size_t(2));
    // The new record comes after the one the constructor added, so it is the last row.
    QCOMPARE(*rows.back().values[store::FieldPassword], generated);
}

void TestGenerate::contextMenu()
{
    GeneratorEditor e("10", "digits");
    auto* action = e.window->findChild<QAction*>("actGeneratePassword");
    QVERIFY(action);
    QCOMPARE(action->text(), QString("Generate Password"));
    QCOMPARE(action->shortcut(), QKeySequence("Ctrl+G"));
    // The menu a right click on the box pops up.
    const auto openMenu = [&]() -> QMenu* {
        // The event is built by hand and sent straight to the box, so no real mouse is involved.
        // The menu is then picked up as the active popup, or null if none opened.
        QContextMenuEvent request(QContextMenuEvent::Mouse, QPoint(5, 5), e.password()->mapToGlobal(QPoint(5, 5)));
        QApplication::sendEvent(e.password(), &request);
        return qobject_cast<QMenu*>(QApplication::activePopupWidget());
    };
    QMenu* menu = openMenu();
    QVERIFY(menu);
    QVERIFY(!menu->actions().contains(action)); // view mode: not an action that applies
    QVERIFY(!action->isEnabled());
    // Closed before the next one is opened, since openMenu takes whatever popup is active.
    menu->close();

    e.click("cmdedit");
    menu = openMenu();
    QVERIFY(menu);
    QVERIFY(menu->actions().contains(action));
    QVERIFY(action->isEnabled());
    // The box's own entries stay, Copy among them still the one that marks the copy secret.
    QVERIFY(menu->findChild<QAction*>("edit-copy"));
    menu->close();
    // Triggered directly, with the menu already closed. A disabled action would ignore this, so it
    // works here because the window is in edit mode.
    action->trigger();
    QVERIFY(QRegularExpression("^[0-9]{10}$").match(e.password()->text()).hasMatch());
    e.click("cmdupdate");
    QCOMPARE(e.stored(), e.password()->text());
}

QTEST_MAIN(TestGenerate)
#include "test_generate.moc"
