// SPDX-License-Identifier: GPL-3.0-or-later
// The record commands of the main window, the close question, and what happens to typed values
// when a write is refused or fails.
#include "editorfixture.h"

#include <QApplication>

using namespace editor_tests;

namespace {

// Another program working on the same file while the window has it open.
enum class Obstacle { ChangedElsewhere, RemovedElsewhere, Locked };

// Gives the part of the message that checkError looks for. A changed and a deleted record share
// one text; only a lock is reported differently.
QString causeOf(Obstacle o)
{
    return o == Obstacle::Locked ? QStringLiteral("locked") : QStringLiteral("another program changed or deleted it");
}

// Reopens the window's record source with a short lock wait, so that a held lock fails quickly.
void shortLockWait(Editor& e)
{
    // Opens the record source anew with the vault's own connection data and a wait of 50 ms.
    // Callers do this right after building the Editor, before they move to a record or start an
    // edit.
    store::ConnectionSettings cs = e.vault.connection();
    cs.busyTimeoutMs = 50;
    e.data()->open(cs);
}

// Puts the obstacle in place against record `id`; it lasts as long as the returned connection.
std::unique_ptr<store::Database> interfere(Editor& e, Obstacle o, qint64 id)
{
    // A separate connection plays the other program. The update and the delete commit at once as
    // single statements, so they outlast it. Only the lock depends on the caller keeping the
    // returned pointer.
    auto db = e.vault.openDatabase();
    switch (o) {
    case Obstacle::ChangedElsewhere: {
        store::Statement s(*db, "UPDATE Info SET Password = 'changed elsewhere' WHERE ID = ?");
        s.bind(1, id);
        s.step();
        break;
    }
    case Obstacle::RemovedElsewhere: {
        store::Statement s(*db, "DELETE FROM Info WHERE ID = ?");
        s.bind(1, id);
        s.step();
        break;
    }
    // Opens a transaction and leaves it open. Closing the connection rolls it back and frees the
    // file. The id is not used here, so a caller may pass 0.
    case Obstacle::Locked: db->exec("BEGIN EXCLUSIVE"); break;
    }
    return db;
}

// Checks a box that reports a failed write, whichever of its two forms it takes. A failing
// QCOMPARE in here returns from this function only: the test is marked as failed, but the caller
// runs on.
void checkError(const ScriptedDialogs::Call& box, const QString& cause)
{
    if (box.kind == ScriptedDialogs::Call::Choice) {
        // Changed elsewhere: the person chooses how to go on (closed, as here: back to editing).
        QCOMPARE(box.title, QStringLiteral("Changed Elsewhere"));
        QCOMPARE(box.buttons, (QStringList{"Keep Mine", "Take Theirs", "Back To Editing"}));
    } else {
        QCOMPARE(box.title, QStringLiteral("Error"));
        QCOMPARE(box.flags, int(ui::MB_ICONERROR));
    }
    QVERIFY2(box.prompt.contains(cause), qPrintable(box.prompt));
}

} // namespace

// Lets QTest carry an Obstacle in a data column. The macro has to stand at global scope, outside
// the unnamed namespace.
Q_DECLARE_METATYPE(Obstacle)

class TestCommands : public QObject {
    Q_OBJECT
private slots:
    // QTest runs the slots in the order they are declared and uses a slot ending in _data to fill
    // the table of the test it is named after. Every test builds its own Editor, so none relies on
    // what an earlier one left behind.
    void addThenUpdate();
    void addThenCancel();
    void updateRefusesAnEmptyField_data();
    void updateRefusesAnEmptyField();
    void editThenCancel();
    void editThenUpdate();
    void typedWithNoRecordIsNotLost();

    void deleteAnsweredNo();
    void deleteAnsweredYes();
    void deleteLastRecord();
    void deleteFails_data();
    void deleteFails();

    void updateFails_data();
    void updateFails();

    void changeToAnotherFieldIsAsked_data();
    void changeToAnotherFieldIsAsked();
    void closeQuestion_data();
    void closeQuestion();
    void closeWhenSaveFails();
    void closeYesWithEmptyField();
    void exitClosesInViewMode();

    void moveInEditMode_data();
    void moveInEditMode();
    void moveWithNoRecordAsks();
};

// Adds from the middle of the table, to show that the new record goes to the end wherever the
// window stood, and that the window then stays on it.
void TestCommands::addThenUpdate()
{
    Editor e(sampleRows());
    e.navigate("Next");
    e.click("cmdadd");
    QVERIFY(e.editMode());
    QCOMPARE(e.texts(), QStringList({"", "", "", "", ""}));
    // The number stays blank until the save, because the row does not exist yet and has no ID.
    // After Update it shows the ID of the stored row.
    QCOMPARE(e.number()->text(), QString());
    // The focus may only move once events are processed, so this check is retried for a while and
    // not made once.
    QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(e.line("txtdname")));

    const QStringList typed{"delta.example", "d@mail.example", "dave", "  ", "line one\nline two"};
    e.typeAll(typed);
    e.click("cmdupdate");

    QVERIFY(e.dialogs.calls.isEmpty());
    QVERIFY(!e.editMode());
    QVERIFY(e.fieldsLocked());
    const auto rows = e.vault.rows();
    QCOMPARE(rows.size(), size_t(4));
    QCOMPARE(values(rows.back()), typed); // spaces only are not empty
    QCOMPARE(e.number()->text(), QString::number(rows.back().id));
    QCOMPARE(e.texts(), typed);
    QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(e.line("txtdname")));
}

// Cancelling an add must leave the table alone and bring back the record shown before, here the
// second one, and not the first or the last.
void TestCommands::addThenCancel()
{
    Editor e(sampleRows());
    const auto before = e.vault.rows();
    e.navigate("Next");
    e.click("cmdadd");
    e.typeAll({"x", "y", "z", "w", "v"});
    e.click("cmdcupdate");

    QVERIFY(!e.editMode());
    QCOMPARE(e.vault.rows(), before);
    QCOMPARE(e.texts(), values(before[1])); // back on the record that was current
    QCOMPARE(e.number()->text(), QString::number(before[1].id));
    QVERIFY(e.dialogs.calls.isEmpty());
}

// Makes ten rows: each of the five boxes left empty once in a new record and once in an existing
// one.
void TestCommands::updateRefusesAnEmptyField_data()
{
    QTest::addColumn<int>("empty");
    QTest::addColumn<bool>("adding");
    for (int i = 0; i < 5; ++i) {
        QTest::addRow("new record, %s empty", FieldBoxes[i]) << i << true;
        QTest::addRow("edited record, %s emptied", FieldBoxes[i]) << i << false;
    }
}

// A refused Update must write nothing, leave edit mode on and keep the boxes as typed. The second
// half then fixes only the empty box and saves, so the other four values must have come through
// the refusal unharmed.
void TestCommands::updateRefusesAnEmptyField()
{
    QFETCH(int, empty);
    QFETCH(bool, adding);
    Editor e(sampleRows());
    const auto before = e.vault.rows();
    QStringList typed{"new.example", "n@mail.example", "nina", "pw-n", "notes"};
    typed[empty] = QString();
    e.click(adding ? "cmdadd" : "cmdedit");
    e.typeAll(typed);
    e.click("cmdupdate");

    const auto msgs = e.dialogs.messages();
    QCOMPARE(msgs.size(), 1);
    QCOMPARE(msgs[0].prompt, EmptyFieldMessage);
    QCOMPARE(msgs[0].flags, int(ui::MB_ICONERROR));
    QCOMPARE(msgs[0].title, QStringLiteral("Error"));
    QVERIFY(e.editMode());
    QVERIFY(!e.fieldsLocked());
    QCOMPARE(e.texts(), typed);
    QCOMPARE(e.vault.rows(), before);

    // Filling the gap and pressing Update again saves what was typed.
    typed[empty] = QStringLiteral("/");
    // One slash is enough to count as filled. Only this box is typed again; the rest is still
    // there from the first attempt.
    e.type(FieldBoxes[empty], typed[empty]);
    e.click("cmdupdate");
    QVERIFY(!e.editMode());
    const auto after = e.vault.rows();
    // A new record is stored last, while the edited one is the first, since the window starts
    // there.
    QCOMPARE(values(adding ? after.back() : after.front()), typed);
}

void TestCommands::editThenCancel()
{
    Editor e(sampleRows());
    const auto before = e.vault.rows();
    e.click("cmdedit");
    QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(e.line("txtdname")));
    // Every box is changed, so a single value that Cancel fails to put back shows up in the
    // comparison.
    e.typeAll({"changed", "changed", "changed", "changed", "changed"});
    e.click("cmdcupdate");
    QVERIFY(!e.editMode());
    QCOMPARE(e.texts(), values(before[0]));
    QCOMPARE(e.vault.rows(), before);
}

void TestCommands::editThenUpdate()
{
    Editor e(sampleRows());
    // A copy of the stored rows that gets one value patched below and is then compared whole. This
    // proves that the save changed the password of the third row and nothing else in the table.
    auto expected = e.vault.rows();
    e.navigate("Last");
    e.click("cmdedit");
    e.type("txtpassword", "new secret");
    e.click("cmdupdate");
    QVERIFY(!e.editMode());
    QVERIFY(e.dialogs.calls.isEmpty());
    expected[2].values[store::FieldPassword] = QStringLiteral("new secret");
    QCOMPARE(e.vault.rows(), expected);
    QCOMPARE(e.text("txtpassword"), QStringLiteral("new secret"));
}

void TestCommands::typedWithNoRecordIsNotLost()
{
    // Edit on an empty table unlocks the boxes, but there is no record to keep what is typed.
    Editor e;
    e.click("cmdedit");
    const QStringList typed{"a", "b", "c", "d", "e"};
    e.typeAll(typed);
    e.click("cmdupdate");
    QCOMPARE(e.dialogs.messages().size(), 1);
    checkError(e.dialogs.messages()[0], QStringLiteral("no current record"));
    QVERIFY(e.editMode());
    QCOMPARE(e.texts(), typed);
    QVERIFY(e.vault.rows().empty());

    // Cancel is the way out of this state: the boxes are emptied again, as there is no record to
    // show.
    e.click("cmdcupdate");
    QVERIFY(!e.editMode());
    QCOMPARE(e.texts(), QStringList({"", "", "", "", ""}));
}

// ---------------------------------------------------------------------------------------------
// Delete

void TestCommands::deleteAnsweredNo()
{
    Editor e(sampleRows());
    const auto before = e.vault.rows();
    // Answers have to be queued before the click, because the box opens and is answered while the
    // click is being handled.
    e.dialogs.messageAnswers.enqueue(ui::IDNO);
    e.click("cmddelete");
    const auto msgs = e.dialogs.messages();
    // Both answers lead to two boxes: the question, then a report of the outcome. Here the report
    // must say that nothing was deleted, and the row and the window must be as before.
    QCOMPARE(msgs.size(), 2);
    QCOMPARE(msgs[0].prompt, QStringLiteral("Are You Sure You Want To Delete This Record?"));
    QCOMPARE(msgs[0].flags, int(ui::MB_YESNO_QUESTION));
    QCOMPARE(msgs[0].title, QStringLiteral("Message"));
    QCOMPARE(msgs[1].prompt, QStringLiteral("Record Wans't Deleted!"));
    QCOMPARE(msgs[1].flags, int(ui::MB_OK));
    QCOMPARE(msgs[1].title, QStringLiteral("Deleted"));
    QCOMPARE(e.vault.rows(), before);
    QCOMPARE(e.texts(), values(before[0]));
    QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(e.line("txtdname")));
}

void TestCommands::deleteAnsweredYes()
{
    Editor e(sampleRows());
    const auto before = e.vault.rows();
    e.dialogs.messageAnswers.enqueue(ui::IDYES);
    e.click("cmddelete");
    const auto msgs = e.dialogs.messages();
    QCOMPARE(msgs.size(), 2);
    QCOMPARE(msgs[1].prompt, QStringLiteral("Record Deleted!"));
    QCOMPARE(msgs[1].flags, int(ui::MB_OK));
    QCOMPARE(msgs[1].title, QStringLiteral("Deleted"));
    // The expected table is the old one without its first row, so a delete that hits the wrong
    // record or more than one is caught.
    QCOMPARE(e.vault.rows(), std::vector<store::AccountRecord>(before.begin() + 1, before.end()));
    QCOMPARE(e.texts(), values(before[1])); // MoveNext went on to the next record
    QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(e.line("txtdname")));
}

void TestCommands::deleteLastRecord()
{
    Editor e(sampleRows());
    const auto before = e.vault.rows();
    e.navigate("Last");
    e.dialogs.messageAnswers.enqueue(ui::IDYES);
    e.click("cmddelete");
    QCOMPARE(e.dialogs.messageTexts().last(), QStringLiteral("Record Deleted!"));
    QCOMPARE(e.vault.rows().size(), size_t(2));
    // With no next record to go to, the window stands past the end with blank boxes; it does not
    // fall back to the record before.
    QVERIFY(e.data()->recordset()->isEOF());
    QCOMPARE(e.texts(), QStringList({"", "", "", "", ""}));
    QCOMPARE(e.number()->text(), QString());
    // The navigation bar still finds the records that are left.
    e.navigate("Previous");
    QCOMPARE(e.texts(), values(before[1]));
}

// The first column picks how deleteFails prepares the window, the second is the text the message
// must contain. An empty table and a position past the end fail for the same reason, no current
// record, but are reached in different ways.
void TestCommands::deleteFails_data()
{
    QTest::addColumn<QString>("situation");
    QTest::addColumn<QString>("cause");
    QTest::newRow("empty table") << "empty"
                                 << "no current record";
    QTest::newRow("past the end") << "past end"
                                  << "no current record";
    // Deleted elsewhere before the press: said as such, before any question (the window looks
    // first), and the window moves to the record next to it.
    QTest::newRow("removed elsewhere") << "removed"
                                       << "was deleted by another program";
    QTest::newRow("locked elsewhere") << "locked"
                                      << "locked";
}

void TestCommands::deleteFails()
{
    QFETCH(QString, situation);
    QFETCH(QString, cause);
    Editor e(situation == "empty" ? std::vector<store::AccountRecord>{} : sampleRows());
    shortLockWait(e);
    std::unique_ptr<store::Database> other;
    // Deleting the last record is the way to get past the end. The boxes of that first delete are
    // cleared, so that the counts below cover only the second.
    if (situation == "past end") {
        e.navigate("Last");
        e.dialogs.messageAnswers.enqueue(ui::IDYES);
        e.click("cmddelete");
        e.dialogs.clear();
    } else if (situation == "removed") {
        // The ID comes from the window, so the row removed is the one on display.
        other = interfere(e, Obstacle::RemovedElsewhere, e.number()->text().toLongLong());
    } else if (situation == "locked") {
        other = interfere(e, Obstacle::Locked, 0);
    }
    // Taken after the preparation, since that may already have changed what is shown. A failed
    // delete must leave exactly this in the boxes.
    const QStringList shown = e.texts();

    // Used up by the question in all situations but "removed", where the window reports the loss
    // without asking.
    e.dialogs.messageAnswers.enqueue(ui::IDYES);
    e.click("cmddelete");
    const auto msgs = e.dialogs.messages();
    if (situation == "removed") {
        QCOMPARE(msgs.size(), 1);
        QCOMPARE(msgs[0].title, QStringLiteral("Deleted Elsewhere"));
        QVERIFY2(msgs[0].prompt.contains(cause), qPrintable(msgs[0].prompt));
        QCOMPARE(e.text("txtdname"), QStringLiteral("beta.example"));
        QCOMPARE(e.vault.rows().size(), size_t(2));
        return;
    }
    QCOMPARE(msgs.size(), 2); // the question, then the cause instead of "Record Deleted!"
    checkError(msgs[1], cause);
    QVERIFY(!e.dialogs.messageTexts().contains(QStringLiteral("Record Deleted!")));
    QCOMPARE(e.texts(), shown);
    QVERIFY(!e.editMode());
    // Lets go of the lock before the rows are counted; reading them while it is held could fail.
    other.reset();
    if (situation == "locked")
        QCOMPARE(e.vault.rows().size(), size_t(3));
}

// ---------------------------------------------------------------------------------------------
// Update that fails

void TestCommands::updateFails_data()
{
    // Only the lock is tried with a new record: a row not yet stored cannot be changed or removed
    // by another program.
    QTest::addColumn<Obstacle>("obstacle");
    QTest::addColumn<bool>("adding");
    QTest::newRow("changed elsewhere") << Obstacle::ChangedElsewhere << false;
    QTest::newRow("removed elsewhere") << Obstacle::RemovedElsewhere << false;
    QTest::newRow("locked, edit") << Obstacle::Locked << false;
    QTest::newRow("locked, new record") << Obstacle::Locked << true;
}

// Whatever stops the write, the typed values must stay in the boxes, still editable, and the other
// program's state must stay in the file. For a lock the test goes on and retries.
void TestCommands::updateFails()
{
    QFETCH(Obstacle, obstacle);
    QFETCH(bool, adding);
    Editor e(sampleRows());
    shortLockWait(e);
    e.navigate("Next");
    const qint64 id = e.number()->text().toLongLong();
    e.click(adding ? "cmdadd" : "cmdedit");
    const QStringList typed{"edited.example", "e@mail.example", "eve", "pw-e", "edited notes"};
    e.typeAll(typed);
    // Comes after edit mode was entered and the boxes were filled, so the window still holds the
    // values it read before the other program stepped in.
    auto other = interfere(e, obstacle, id);
    // While the file is locked the rows cannot be relied on to be readable, so an empty list
    // stands in and the comparison after Update is left out. In the other cases this is the table
    // as the other program left it.
    const auto before = [&] {
        if (obstacle == Obstacle::Locked)
            return std::vector<store::AccountRecord>{};
        return e.vault.rows();
    }();

    e.click("cmdupdate");
    QCOMPARE(e.dialogs.messages().size(), 1);
    checkError(e.dialogs.messages()[0], causeOf(obstacle));
    QVERIFY(e.editMode());
    QVERIFY(!e.fieldsLocked());
    QCOMPARE(e.texts(), typed);
    if (obstacle != Obstacle::Locked)
        QCOMPARE(e.vault.rows(), before);

    if (obstacle == Obstacle::Locked) {
        // Once the other program lets go, the same Update saves the same values.
        other.reset();
        // Forgets the box of the failed attempt, so the next check sees only what the retry brings
        // up.
        e.dialogs.clear();
        e.click("cmdupdate");
        QVERIFY(e.dialogs.calls.isEmpty());
        QVERIFY(!e.editMode());
        const auto rows = e.vault.rows();
        QCOMPARE(values(adding ? rows.back() : rows[1]), typed);
    }
}

// Another program changed a field the person did not touch: Update asks all the same (they saw
// the old value), and each choice does what it says.
void TestCommands::changeToAnotherFieldIsAsked_data()
{
    QTest::addColumn<int>("choice"); // -1: the box closed
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("account");
    QTest::addColumn<bool>("editing");
    // The result is a mix: the e-mail address the person did not touch keeps the other program's
    // value, and the typed account name is written. "Take Theirs" differs in the account name
    // only, which stays "bob".
    QTest::newRow("Keep Mine") << 0 << "theirs@mail.example"
                               << "typed" << false;
    QTest::newRow("Take Theirs") << 1 << "theirs@mail.example"
                                 << "bob" << false;
    QTest::newRow("Back To Editing") << 2 << "b@mail.example"
                                     << "bob" << true;
}

void TestCommands::changeToAnotherFieldIsAsked()
{
    QFETCH(int, choice);
    QFETCH(QString, email);
    QFETCH(QString, account);
    QFETCH(bool, editing);
    Editor e(sampleRows());
    e.navigate("Next"); // bob
    const qint64 id = e.number()->text().toLongLong();
    e.click("cmdedit");
    e.type("txtaname", QStringLiteral("typed"));
    {
        // The inner block closes the other connection before Update is pressed, so the test meets
        // a changed record and not a lock.
        auto db = e.vault.openDatabase();
        store::Statement s(*db, "UPDATE Info SET EMail = 'theirs@mail.example' WHERE ID = ?");
        s.bind(1, id);
        s.step();
    }
    e.dialogs.choiceAnswers.enqueue(choice);
    e.click("cmdupdate");
    QCOMPARE(e.dialogs.messages().size(), 1);
    checkError(e.dialogs.messages()[0], QStringLiteral("another program changed"));
    QCOMPARE(e.editMode(), editing);
    const auto rows = e.vault.rows();
    // While editing goes on, nothing of the person's has been written and the file holds the other
    // program's address. The email column is read only for the two choices that end the edit.
    QCOMPARE(rows[1].values[store::FieldEMail], editing ? QStringLiteral("theirs@mail.example") : email);
    QCOMPARE(rows[1].values[store::FieldAccountName], account);
    // The typed name is still in the box although the database keeps "bob".
    if (editing)
        QCOMPARE(e.text("txtaname"), QStringLiteral("typed"));
}

// ---------------------------------------------------------------------------------------------
// Closing

void TestCommands::closeQuestion_data()
{
    // mode is the state in which the window is closed, answer the reply to the question, shown the
    // exact series of box texts, and saved whether the typed values must be in the table
    // afterwards.
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("answer");
    QTest::addColumn<QStringList>("shown");
    QTest::addColumn<bool>("saved");
    const QString question = QStringLiteral("Do You Want To Save Before You Exit?");
    QTest::newRow("view mode") << "view" << 0 << QStringList{} << false;
    QTest::newRow("edit, Yes") << "edit" << ui::IDYES << QStringList{question, "Record Saved!"} << true;
    QTest::newRow("edit, No") << "edit" << ui::IDNO << QStringList{question, "Record Wasnt Saved!"} << false;
    QTest::newRow("new record, Yes") << "add" << ui::IDYES << QStringList{question, "Record Saved!"} << true;
    QTest::newRow("new record, No") << "add" << ui::IDNO << QStringList{question, "Record Wasnt Saved!"} << false;
    // Escape, or the question's own close box: back to editing, nothing thrown away.
    QTest::newRow("edit, Escape or closed") << "edit" << ui::IDCANCEL << QStringList{question} << false;
    QTest::newRow("new record, Escape or closed") << "add" << ui::IDCANCEL << QStringList{question} << false;
}

// Closes the window in view mode, while editing and while adding, and checks the boxes, the window
// and the table together. In view mode the queued 0 stays unused, because no question may come.
void TestCommands::closeQuestion()
{
    QFETCH(QString, mode);
    QFETCH(int, answer);
    QFETCH(QStringList, shown);
    QFETCH(bool, saved);
    Editor e(sampleRows());
    const auto before = e.vault.rows();
    const QStringList typed{"closing.example", "c@mail.example", "cy", "pw-c2", "closing notes"};
    if (mode != "view") {
        e.click(mode == "add" ? "cmdadd" : "cmdedit");
        e.typeAll(typed);
    }
    e.dialogs.messageAnswers.enqueue(answer);

    const bool backToEditing = answer == ui::IDCANCEL;
    // close() returns false when the window turns the request down, and that must happen only for
    // the cancel answer. Both Yes and No let it go.
    QCOMPARE(e.window->close(), !backToEditing); // the close box
    QCOMPARE(e.window->isVisible(), backToEditing);
    QCOMPARE(e.dialogs.messageTexts(), shown);
    const auto msgs = e.dialogs.messages();
    if (!msgs.isEmpty()) {
        QCOMPARE(msgs[0].flags, int(ui::MB_YESNO_OR_BACK));
        QCOMPARE(msgs[0].title, QStringLiteral("Tresk Message"));
    }
    // A second box is there only after Yes or No; it reports the outcome and has nothing but an OK
    // button.
    if (msgs.size() > 1) {
        QCOMPARE(msgs[1].flags, int(ui::MB_OK));
        QCOMPARE(msgs[1].title, QStringLiteral("Message"));
    }
    if (backToEditing) {
        QVERIFY(e.editMode());
        QCOMPARE(e.texts(), typed);
    }
    // The table is read through the vault and not through the window, so this also works once the
    // window is closed.
    const auto after = e.vault.rows();
    if (!saved) {
        QCOMPARE(after, before);
    } else if (mode == "add") {
        QCOMPARE(after.size(), before.size() + 1);
        QCOMPARE(values(after.back()), typed);
    } else {
        QCOMPARE(values(after.front()), typed);
    }
}

void TestCommands::closeWhenSaveFails()
{
    Editor e(sampleRows());
    const auto before = e.vault.rows();
    e.click("cmdedit");
    const QStringList typed{"kept.example", "k@mail.example", "kim", "pw-k", "kept notes"};
    e.typeAll(typed);
    auto other = interfere(e, Obstacle::ChangedElsewhere, before[0].id);
    // This is what the table must still be at the end, and not `before`: the other program's
    // password is a legitimate change that the failed save must not overwrite.
    const auto changed = e.vault.rows();

    // Only the save question gets an answer. The conflict box that follows is left without one,
    // which counts as going back to editing.
    e.dialogs.messageAnswers.enqueue(ui::IDYES);
    QVERIFY(!e.window->close()); // the failed save keeps the window open
    QVERIFY(e.window->isVisible());
    const auto msgs = e.dialogs.messages();
    QCOMPARE(msgs.size(), 2);
    QCOMPARE(msgs[0].prompt, QStringLiteral("Do You Want To Save Before You Exit?"));
    checkError(msgs[1], causeOf(Obstacle::ChangedElsewhere));
    QVERIFY(!e.dialogs.messageTexts().contains(QStringLiteral("Record Saved!")));
    QVERIFY(e.editMode());
    QCOMPARE(e.texts(), typed);
    QCOMPARE(e.vault.rows(), changed);

    // Answering No next time discards and closes.
    e.dialogs.clear();
    // The conflict is still there, but No writes nothing, so it cannot keep the window open a
    // second time.
    e.dialogs.messageAnswers.enqueue(ui::IDNO);
    QVERIFY(e.window->close());
    QCOMPARE(e.dialogs.messageTexts().last(), QStringLiteral("Record Wasnt Saved!"));
    QCOMPARE(e.vault.rows(), changed);
}

// Yes on closing runs the check "Update" runs: an untouched new row or an emptied field is not
// written behind the user's back, and the window stays open in edit mode.
void TestCommands::closeYesWithEmptyField()
{
    Editor e(sampleRows());
    const auto before = e.vault.rows();
    // Nothing is typed, so all five boxes of the new record are blank when the window is closed.
    e.click("cmdadd");
    e.dialogs.messageAnswers.enqueue(ui::IDYES);
    QVERIFY(!e.window->close());
    QVERIFY(e.window->isVisible());
    QVERIFY(e.editMode());
    // The texts are compared in full and in order, which also shows that no "Record Saved!" came
    // after the refusal. The doubled backslash in the source is a single one on screen.
    QCOMPARE(e.dialogs.messageTexts(),
             (QStringList{"Do You Want To Save Before You Exit?",
                          "Please Make Sure You Filled All The Fields, At Least Place \\ Or / In The Empty Field"}));
    QCOMPARE(e.vault.rows(), before);

    e.dialogs.clear();
    e.dialogs.messageAnswers.enqueue(ui::IDNO);
    QVERIFY(e.window->close());
    QCOMPARE(e.vault.rows(), before);
}

void TestCommands::exitClosesInViewMode()
{
    Editor e(sampleRows());
    // With nothing being edited, the exit button closes the window without a question.
    e.click("cmdexit");
    QVERIFY(!e.window->isVisible());
    QVERIFY(e.dialogs.calls.isEmpty());
}

// ---------------------------------------------------------------------------------------------
// The navigation bar in edit mode

void TestCommands::moveInEditMode_data()
{
    QTest::addColumn<QString>("start");     // "edit" or "add"
    QTest::addColumn<QStringList>("typed"); // empty: nothing typed
    QTest::addColumn<bool>("conflict");
    QTest::addColumn<int>("answer"); // to "Save the changes to this record?"; 0: not asked
    QTest::addColumn<bool>("moves");
    QTest::addColumn<QString>("message"); // empty: no box after the question
    const QStringList full{"moved.example", "m@mail.example", "max", "pw-m", "moved notes"};
    // A copy of the full set with the fourth value, "pw-m", blanked, for the rows that meet the
    // check for empty fields.
    QStringList gap = full;
    gap[3] = QString();
    // Being in edit mode is not enough to be asked; something must have been typed. An answer of 0
    // in this table means that no question is expected.
    QTest::newRow("edit, nothing typed") << "edit" << QStringList{} << false << 0 << true << "";
    QTest::newRow("edit, typed, Save") << "edit" << full << false << ui::IDSAVE << true << "";
    QTest::newRow("edit, typed, Discard") << "edit" << full << false << ui::IDDISCARD << true << "";
    QTest::newRow("edit, typed, Cancel") << "edit" << full << false << ui::IDCANCEL << false << "";
    QTest::newRow("edit, a field empty, Save") << "edit" << gap << false << ui::IDSAVE << false << EmptyFieldMessage;
    // Discard does not run the check for empty fields, since nothing is going to be written.
    QTest::newRow("edit, a field empty, Discard") << "edit" << gap << false << ui::IDDISCARD << true << "";
    // The save is refused by the conflict, so the move does not happen either. The message is
    // matched by checkError, which also expects the three choices on this box.
    QTest::newRow("edit, changed elsewhere, Save")
        << "edit" << full << true << ui::IDSAVE << false << "another program";
    QTest::newRow("new record, nothing typed") << "add" << QStringList{} << false << 0 << true << "";
    QTest::newRow("new record, typed, Save") << "add" << full << false << ui::IDSAVE << true << "";
    QTest::newRow("new record, typed, Discard") << "add" << full << false << ui::IDDISCARD << true << "";
    QTest::newRow("new record, typed, Cancel") << "add" << full << false << ui::IDCANCEL << false << "";
    QTest::newRow("new record, a field empty, Save")
        << "add" << gap << false << ui::IDSAVE << false << EmptyFieldMessage;
}

// A move with something typed asks first; nothing is written or dropped without an answer.
void TestCommands::moveInEditMode()
{
    QFETCH(QString, start);
    QFETCH(QStringList, typed);
    QFETCH(bool, conflict);
    QFETCH(int, answer);
    QFETCH(bool, moves);
    QFETCH(QString, message);
    Editor e(sampleRows());
    const auto before = e.vault.rows();
    e.click(start == "add" ? "cmdadd" : "cmdedit");
    if (!typed.isEmpty())
        e.typeAll(typed);
    std::unique_ptr<store::Database> other;
    // The window starts on the first record, so that is the one to change behind its back.
    if (conflict)
        other = interfere(e, Obstacle::ChangedElsewhere, before[0].id);
    // Read after the other program's change. A move that is refused must leave exactly this in the
    // table, which in the conflict row differs from `before`.
    const auto stored = e.vault.rows();
    const QStringList shown = e.texts();
    if (answer)
        e.dialogs.messageAnswers.enqueue(answer);

    // The move starts at the first sample record. A discarded new record counts as if it had not
    // been begun, so from there too the bar goes on to the second record.
    e.navigate("Next");

    auto msgs = e.dialogs.messages();
    if (answer) {
        QVERIFY(!msgs.isEmpty());
        QCOMPARE(msgs[0].prompt, QStringLiteral("Save the changes to this record?"));
        QCOMPARE(msgs[0].flags, int(ui::MB_SAVEDISCARDCANCEL));
        QCOMPARE(msgs[0].title, QStringLiteral("Tresk Message"));
        // Takes the question off the list, so that what remains is only the box that may follow a
        // Save.
        msgs.removeFirst();
    }
    if (message.isEmpty()) {
        QVERIFY(msgs.isEmpty());
    } else {
        QCOMPARE(msgs.size(), 1);
        checkError(msgs[0], message);
    }
    const auto after = e.vault.rows();
    if (!moves) {
        QVERIFY(e.editMode()); // refused or cancelled: still on the record, typed values kept
        QCOMPARE(e.texts(), shown);
        QCOMPARE(after, stored);
        return;
    }
    // Saved or dropped, the window is back in view mode as after "Update" or "Cancel Update";
    // with nothing typed the move leaves the mode as it was.
    QCOMPARE(e.editMode(), answer == 0);
    if (answer != ui::IDSAVE) {
        // Comparing with the first snapshot is right here, because the one row with a conflict
        // does not move and has returned already.
        QCOMPARE(after, before); // nothing typed, or dropped: nothing is written
    } else if (start == "add") {
        QCOMPARE(after.size(), before.size() + 1);
        QCOMPARE(values(after.back()), typed);
    } else {
        QCOMPARE(values(after.front()), typed);
    }
    // Where the bar went: on from the saved new row (the last) stays there; otherwise the next.
    if (start == "add" && answer == ui::IDSAVE)
        QCOMPARE(e.texts(), typed);
    else
        QCOMPARE(e.texts(), values(before[1]));
}

// Typed into the boxes with no record under them: the question comes, and a Save that cannot
// keep them says why and stays.
void TestCommands::moveWithNoRecordAsks()
{
    Editor e;
    e.click("cmdedit");
    const QStringList typed{"a", "b", "c", "d", "e"};
    e.typeAll(typed);
    e.dialogs.messageAnswers.enqueue(ui::IDSAVE);
    // On an empty table the move has nowhere to go, yet the question must come first because the
    // boxes hold typed text.
    e.navigate("First");
    QCOMPARE(e.dialogs.messages().size(), 2);
    QCOMPARE(e.dialogs.messages()[0].prompt, QStringLiteral("Save the changes to this record?"));
    // The Save runs into the same refusal as Update does on an empty table. The window stays in
    // edit mode, so the text can still be copied out or cancelled.
    checkError(e.dialogs.messages()[1], QStringLiteral("no current record"));
    QVERIFY(e.editMode());
    QCOMPARE(e.texts(), typed);
}

// Runs with a full QApplication, which the widgets, the focus checks and the window's close
// handling need.
QTEST_MAIN(TestCommands)
#include "test_commands.moc"
