// SPDX-License-Identifier: GPL-3.0-or-later
// The data control: navigation bar, bound widgets, typed values and the move guard.

#include "scripteddialogs.h"
#include "testvault.h"

#include "ui/datacontrol.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSignalSpy>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtTest>

using store::Recordset;
using testing_support::TestVault;

namespace {

// A window as the editor builds one: a bar and four bound widgets.
struct Window {
    // Declared before the window, so it is destroyed after it: the control and its record set go
    // while the vault is still there.
    TestVault vault;
    QWidget window;
    // These are raw pointers because Qt's parent and child rule owns the widgets: the window
    // deletes them, and nothing here may.
    ui::DataControl* dc = nullptr;
    QLabel* id = nullptr;
    QLineEdit* domain = nullptr;
    QLineEdit* email = nullptr;
    QPlainTextEdit* notes = nullptr;
    testing_support::ScriptedDialogs dialogs;

    // With the default of three rows the vault holds d0, d1 and d2. Row 0 is "d0", "e0", "a0",
    // "p0" and the notes "line one 0" over "line two", so a value seen in a widget tells which
    // record it came from.
    explicit Window(int rows = 3)
    {
        std::vector<store::AccountRecord> recs;
        for (int i = 0; i < rows; ++i)
            recs.push_back(testing_support::record(QStringLiteral("d%1").arg(i), QStringLiteral("e%1").arg(i),
                                                   QStringLiteral("a%1").arg(i), QStringLiteral("p%1").arg(i),
                                                   QStringLiteral("line one %1\nline two").arg(i)));
        // Row 1 has a Null e-mail, so moving between records also covers a missing value. Index 1
        // exists only from two rows up.
        if (rows > 1)
            recs[1].values[store::FieldEMail] = std::nullopt;
        if (rows)
            vault.add(recs);

        auto* layout = new QVBoxLayout(&window);
        dc = new ui::DataControl(&window);
        dc->setObjectName("Adodc1");
        dc->setCaption("Accounts");
        dc->setFixedSize(300, 24);
        // Messages go to the scripted dialogs, where a test can count and read them.
        dc->setDialogs(&dialogs);
        id = new QLabel(&window);
        domain = new QLineEdit(&window);
        email = new QLineEdit(&window);
        notes = new QPlainTextEdit(&window);
        for (QWidget* w : {static_cast<QWidget*>(dc), static_cast<QWidget*>(id), static_cast<QWidget*>(domain),
                           static_cast<QWidget*>(email), static_cast<QWidget*>(notes)})
            layout->addWidget(w);
        // Binding comes before open(), and the tests then read the first record from the widgets
        // straight after construction, with no move in between.
        dc->bind(id, store::FieldID);
        dc->bind(domain, store::FieldDomainName);
        dc->bind(email, store::FieldEMail);
        dc->bind(notes, store::FieldMoreInformation);
        dc->open(vault.connection());
        // The window has to be shown for the tests that check visibility, bar geometry and
        // scrolling.
        window.show();
    }
    // Clicks a bar button found by its object name. If there is none, QVERIFY2 records the failure
    // and returns from this helper only; the calling test runs on.
    void press(const QString& name)
    {
        auto* b = dc->findChild<QToolButton*>(name);
        QVERIFY2(b, qPrintable(name));
        QTest::mouseClick(b, Qt::LeftButton);
    }
    // Looks the record set up on every call, so it stays right after a second open(). The control
    // must have one: no test calls this after close().
    Recordset& rs() { return *dc->recordset(); }
};

} // namespace

// Qt Test runs the private slots in the order declared. Each test builds its own Window with its
// own vault, so edits in one can't reach another.
class TestDataControl : public QObject {
    Q_OBJECT
private slots:
    void barLayout();
    // Not a test itself: Qt Test pairs it with navigation() by the _data suffix and runs that once
    // for each row.
    void navigation_data();
    void navigation();
    void boundWidgetsShowFields();
    void notesStartAtTheTopOfEachRecord();
    void emptySetAndClosedShowEmptyText();
    void typedTextBecomesPendingValue();
    void readOnlyWidgetsDoNotEdit();
    void addNewShowsEmptyFieldsThenTheId();
    void guardVetoesMove();
    void failedMoveIsShownAndKeepsTypedValues();
};

void TestDataControl::barLayout()
{
    Window w;
    // Waits until the window is visible, because the positions compared below are set by a layout
    // that has to run first.
    QTRY_VERIFY(w.window.isVisible());
    const QStringList names{"First", "Previous", "Next", "Last"};
    QList<QToolButton*> buttons;
    for (const QString& n : names) {
        auto* b = w.dc->findChild<QToolButton*>(n);
        QVERIFY2(b, qPrintable(n));
        QCOMPARE(b->accessibleName(), n);
        QVERIFY(b->isVisible());
        buttons << b;
    }
    // First, Previous, the caption, Next, Last from left to right.
    auto* caption = w.dc->findChild<QLabel*>("Caption");
    QVERIFY(caption);
    QCOMPARE(w.dc->caption(), QStringLiteral("Accounts"));
    QCOMPARE(caption->text(), QStringLiteral("Accounts"));
    // QRect::right() is left + width - 1, so buttons that touch still pass: one at 0 with width 20
    // ends at 19, and the next may start at 20.
    QVERIFY(buttons[0]->geometry().right() < buttons[1]->geometry().left());
    QVERIFY(buttons[1]->geometry().right() < caption->geometry().left());
    QVERIFY(caption->geometry().right() < buttons[2]->geometry().left());
    QVERIFY(buttons[2]->geometry().right() < buttons[3]->geometry().left());
    // The bar is 300 wide, so the last button may end at 299 at most.
    QVERIFY(buttons[3]->geometry().right() < w.dc->width());
}

void TestDataControl::navigation_data()
{
    // The two lists run in parallel and must have the same length: domains[i] is read for every
    // presses[i].
    QTest::addColumn<QStringList>("presses");
    QTest::addColumn<QStringList>("domains"); // DomainName shown after each press
    // Starting on d0, two presses reach d2, the last of three records; the other two leave it
    // there.
    QTest::newRow("next to the end and beyond")
        << QStringList{"Next", "Next", "Next", "Next"} << QStringList{"d1", "d2", "d2", "d2"};
    QTest::newRow("previous on first stays") << QStringList{"Previous", "Previous"} << QStringList{"d0", "d0"};
    QTest::newRow("last then back") << QStringList{"Last", "Previous", "Previous", "Previous"}
                                    << QStringList{"d2", "d1", "d0", "d0"};
    QTest::newRow("first and last") << QStringList{"Last", "First", "Last"} << QStringList{"d2", "d0", "d2"};
}

void TestDataControl::navigation()
{
    QFETCH(QStringList, presses);
    QFETCH(QStringList, domains);
    Window w;
    // Created after the Window, so nothing emitted while it was built and opened is counted.
    QSignalSpy moved(w.dc, &ui::DataControl::moved);
    QCOMPARE(w.domain->text(), QStringLiteral("d0"));
    for (int i = 0; i < presses.size(); ++i) {
        w.press(presses[i]);
        QCOMPARE(w.domain->text(), domains[i]);
        // The end rules keep a record current: never BOF or EOF after a press.
        QVERIFY(w.rs().hasCurrent());
        // Checks the record set as well as the widget, so the two can't drift apart unnoticed.
        QCOMPARE(*w.rs().value(store::FieldDomainName), domains[i]);
    }
    // A press that stays on the same record counts too: four times Next from d0 changes the record
    // twice but gives four signals.
    QCOMPARE(moved.count(), presses.size());
    QVERIFY(w.dialogs.calls.isEmpty());
}

void TestDataControl::boundWidgetsShowFields()
{
    Window w;
    // The ids are read back from the vault instead of being assumed to start at some number.
    const auto ids = w.vault.rows();
    QCOMPARE(w.id->text(), QString::number(ids[0].id));
    QCOMPARE(w.email->text(), QStringLiteral("e0"));
    QCOMPARE(w.notes->toPlainText(), QStringLiteral("line one 0\nline two"));
    w.press("Next");
    QCOMPARE(w.id->text(), QString::number(ids[1].id));
    QCOMPARE(w.email->text(), QString()); // Null
    QCOMPARE(w.notes->toPlainText(), QStringLiteral("line one 1\nline two"));
    w.press("Next");
    QCOMPARE(w.email->text(), QStringLiteral("e2"));
    // The record set moving by itself (a grid pick) refreshes the widgets too.
    w.rs().moveTo(1);
    // moveTo() counts from zero, so this went from d2 back to d1, the record with the Null e-mail.
    QCOMPARE(w.domain->text(), QStringLiteral("d1"));
    QCOMPARE(w.email->text(), QString());
}

// Moving on shows the next record's notes from their first line, and undo cannot bring back the
// notes of the record before.
void TestDataControl::notesStartAtTheTopOfEachRecord()
{
    Window w;
    QString many;
    // Sixty lines are more than the widget can show at once, which gives the scroll bar somewhere
    // to go.
    for (int i = 0; i < 60; ++i)
        many += QStringLiteral("note line %1\n").arg(i);
    w.vault.add("long", "l@mail.example", "long", "pw", many);
    // The row was added to the vault directly, so the control opens again to get a record set that
    // includes it.
    w.dc->open(w.vault.connection());
    w.rs().moveLast();
    w.notes->moveCursor(QTextCursor::End);
    // Proves that the view really is scrolled down; otherwise the checks for zero below would pass
    // without showing anything. It retries because scrolling may follow the layout later.
    QTRY_VERIFY(w.notes->verticalScrollBar()->value() > 0);

    w.press("First");
    QCOMPARE(w.notes->toPlainText(), QStringLiteral("line one 0\nline two"));
    QCOMPARE(w.notes->textCursor().position(), 0);
    QCOMPARE(w.notes->verticalScrollBar()->value(), 0);
    QVERIFY(!w.notes->document()->isUndoAvailable());

    // The stronger half of the test: the long notes can scroll again, so a value of zero here
    // means that the view was put at the top.
    w.press("Last");
    QCOMPARE(w.notes->textCursor().position(), 0);
    QCOMPARE(w.notes->verticalScrollBar()->value(), 0);
}

void TestDataControl::emptySetAndClosedShowEmptyText()
{
    Window w(0);
    QCOMPARE(w.id->text(), QString());
    QCOMPARE(w.domain->text(), QString());
    QCOMPARE(w.notes->toPlainText(), QString());
    for (const char* b : {"Next", "Previous", "Last", "First"})
        w.press(b);
    QVERIFY(w.dialogs.calls.isEmpty()); // moving over nothing is not an error
    QCOMPARE(w.domain->text(), QString());

    Window full;
    QCOMPARE(full.domain->text(), QStringLiteral("d0"));
    full.dc->close();
    QVERIFY(!full.dc->isOpen());
    QCOMPARE(full.id->text(), QString());
    QCOMPARE(full.domain->text(), QString());
    QCOMPARE(full.notes->toPlainText(), QString());
    full.press("Next"); // a closed control ignores its bar
    QCOMPARE(full.domain->text(), QString());
}

void TestDataControl::typedTextBecomesPendingValue()
{
    Window w;
    w.domain->clear();
    QTest::keyClicks(w.domain, "typed.example");
    // value() already gives the typed text, while the vault still has d0: until update() the edit
    // lives in the record set alone.
    QCOMPARE(*w.rs().value(store::FieldDomainName), QStringLiteral("typed.example"));
    QVERIFY(w.rs().hasPendingValues());
    QCOMPARE(*w.vault.rows()[0].values[store::FieldDomainName], QStringLiteral("d0")); // not written yet

    // Without this the cursor would still be at the start and the text would go in before "line
    // one 0".
    w.notes->moveCursor(QTextCursor::End);
    QTest::keyClicks(w.notes, " more");
    QCOMPARE(*w.rs().value(store::FieldMoreInformation), QStringLiteral("line one 0\nline two more"));

    // CancelUpdate shows the stored values again.
    w.rs().cancelUpdate();
    QCOMPARE(w.domain->text(), QStringLiteral("d0"));
    QCOMPARE(w.notes->toPlainText(), QStringLiteral("line one 0\nline two"));
    QVERIFY(!w.rs().hasPendingValues());

    // Typed again, then written by Update.
    w.email->selectAll();
    // The selection makes the first key replace "e0" instead of adding to it.
    QTest::keyClicks(w.email, "new@mail.example");
    w.rs().update();
    QCOMPARE(*w.vault.rows()[0].values[store::FieldEMail], QStringLiteral("new@mail.example"));
    QCOMPARE(w.email->text(), QStringLiteral("new@mail.example"));
}

void TestDataControl::readOnlyWidgetsDoNotEdit()
{
    Window w;
    w.domain->setReadOnly(true);
    w.notes->setReadOnly(true);
    QTest::keyClicks(w.domain, "ignored");
    QTest::keyClicks(w.notes, "ignored");
    QVERIFY(!w.rs().hasPendingValues());
    QCOMPARE(w.domain->text(), QStringLiteral("d0"));
    // Refreshing a read-only widget on a move is not an edit either.
    w.press("Next");
    QVERIFY(!w.rs().hasPendingValues());
    QCOMPARE(w.notes->toPlainText(), QStringLiteral("line one 1\nline two"));
}

void TestDataControl::addNewShowsEmptyFieldsThenTheId()
{
    Window w;
    // Starts from d2, so the new record is begun with a filled one on show and the empty widgets
    // below mean something.
    w.press("Last");
    w.rs().addNew();
    // A new record has no id to show until update() has written it.
    QCOMPARE(w.id->text(), QString());
    QCOMPARE(w.domain->text(), QString());
    QCOMPARE(w.notes->toPlainText(), QString());
    QTest::keyClicks(w.domain, "added.example");
    QTest::keyClicks(w.notes, "one");
    // Return starts a new paragraph in the editor, which reaches the database as a single "\n".
    QTest::keyClick(w.notes, Qt::Key_Return);
    QTest::keyClicks(w.notes, "two");
    w.rs().update();
    const auto rows = w.vault.rows();
    QCOMPARE(rows.size(), size_t(4));
    QCOMPARE(w.id->text(), QString::number(rows.back().id));
    QCOMPARE(*rows.back().values[store::FieldDomainName], QStringLiteral("added.example"));
    QCOMPARE(*rows.back().values[store::FieldMoreInformation], QStringLiteral("one\ntwo"));
    // An untouched field is stored as Null and not as an empty string, though the widget looks the
    // same for both.
    QCOMPARE(rows.back().values[store::FieldEMail], store::Value()); // never typed: Null

    // Cancelling another new record goes back to where it was.
    w.rs().addNew();
    QTest::keyClicks(w.domain, "dropped");
    w.rs().cancelUpdate();
    // The record current before this addNew() was the one just added, not d2 or the first.
    QCOMPARE(w.domain->text(), QStringLiteral("added.example"));
    QCOMPARE(w.vault.rows().size(), size_t(4));
}

void TestDataControl::guardVetoesMove()
{
    Window w;
    bool allow = false;
    int asked = 0;
    // The guard holds references, so setting allow later changes its answer without installing it
    // again. Returning false stops the move.
    w.dc->setMoveGuard([&] {
        ++asked;
        return allow;
    });
    QSignalSpy moved(w.dc, &ui::DataControl::moved);
    w.press("Next");
    w.press("Last");
    // One question for each press, refused or not.
    QCOMPARE(asked, 2);
    QCOMPARE(moved.count(), 0);
    QCOMPARE(w.domain->text(), QStringLiteral("d0"));
    QCOMPARE(w.rs().currentRow(), 0);
    allow = true;
    w.press("Last");
    QCOMPARE(w.domain->text(), QStringLiteral("d2"));
    QCOMPARE(moved.count(), 1);
}

void TestDataControl::failedMoveIsShownAndKeepsTypedValues()
{
    Window w;
    // Another program changes the row while the user types into it.
    {
        // The second connection lives only in this block. The record set has already read d0 and
        // doesn't know of the change.
        auto other = w.vault.openDatabase();
        other->exec("UPDATE Info SET DomainName = 'theirs' WHERE DomainName = 'd0'");
    }
    w.domain->selectAll();
    QTest::keyClicks(w.domain, "mine");
    QSignalSpy moved(w.dc, &ui::DataControl::moved);
    // Leaving the record means writing the pending "mine" first, and that fails because the row no
    // longer holds the d0 that was read.
    w.press("Next");
    QCOMPARE(moved.count(), 0);
    const auto messages = w.dialogs.messages();
    QCOMPARE(messages.size(), 1);
    // The message has to name the database file, so the user can tell which vault it is about.
    QVERIFY2(messages[0].prompt.contains(w.vault.databasePath()), qPrintable(messages[0].prompt));
    // After the failure neither side is lost: the record stays current, the widget and the record
    // set keep "mine", and the database keeps "theirs".
    QCOMPARE(w.rs().currentRow(), 0);
    QCOMPARE(w.domain->text(), QStringLiteral("mine"));
    QCOMPARE(*w.rs().value(store::FieldDomainName), QStringLiteral("mine"));
    QCOMPARE(*w.vault.rows()[0].values[store::FieldDomainName], QStringLiteral("theirs"));
}

// Widgets need a QApplication, which this macro creates when the test is built with Qt Widgets.
QTEST_MAIN(TestDataControl)
#include "test_datacontrol.moc"
