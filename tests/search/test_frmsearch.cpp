// SPDX-License-Identifier: GPL-3.0-or-later
#include "search/frmsearch.h"

#include "scripteddialogs.h"
#include "testvault.h"

#include "store/database.h"
#include "ui/datacontrol.h"
#include "ui/dialogs.h"
#include "ui/recordsetmodel.h"

#include <QAbstractItemModelTester>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QToolButton>
#include <QWindow>
#include <QtTest>

using search::frmsearch;
using testing_support::ScriptedDialogs;
using testing_support::TestVault;

namespace {

// The full prompt is compared by equality, so a change of even one comma or capital in the
// window's wording fails inputCheck().
const QString SearchMessage = QStringLiteral(
    "Please Fill The Information You Would Like To look For, And Check The Field You Want To Look Into, Note: "
    "Remember To Press Retrieve Fields!");
// Expected when "Done" is pressed while the result box is empty, also with an empty table or a
// record source that did not open.
const QString DoneMessage = QStringLiteral("Please Choose Information From The Table Or Press Exit!");

// What the search window needs of the main window: a window to disable and a record source
// with a bound field, the way the editor has them.
struct MainStandIn {
    // Owns the two controls below through Qt's parent link, so they are destroyed with it and the
    // raw pointers are never deleted here.
    QWidget window;
    ui::DataControl* source = nullptr;
    QLineEdit* domain = nullptr;

    // The source reads the table here. Rows a test adds before building this object are seen by
    // the main window; rows added later are not, which doneWithIdTheMainSourceLacks() relies on.
    explicit MainStandIn(const TestVault& vault)
    {
        window.setObjectName(QStringLiteral("frmtresk"));
        source = new ui::DataControl(&window);
        source->setObjectName(QStringLiteral("Adodc1"));
        domain = new QLineEdit(&window);
        source->open(vault.connection());
        // The bound edit shows the domain of the source's current record, so a test can tell that
        // a move reached the controls and not just the recordset.
        source->bind(domain, store::FieldDomainName);
    }
    // Dereferences without a check, so it presumes that the open in the constructor succeeded.
    store::Recordset& rs() { return *source->recordset(); }
};

// Finds a control by type and object name. A missing one aborts the whole run with its name, so
// callers use the result without a null check.
template <typename T>
T* child(QWidget* window, const char* name)
{
    // The search goes through all descendants, so controls inside Frame1 and Frame2 are found from
    // the window itself.
    T* w = window->findChild<T*>(QString::fromLatin1(name));
    if (!w)
        qFatal("no control named %s", name);
    return w;
}

// Opens the window as the main window's "Search" button does, with a model tester on its grid.
QPointer<frmsearch> open(ScriptedDialogs& dialogs, const store::ConnectionSettings& connection, MainStandIn& main)
{
    frmsearch* w = search::openSearch(dialogs, connection, &main.window, main.source);
    auto* grid = child<QTableView>(w, "DataGrid1");
    // The tester checks the model's consistency whenever the model signals a change and reports a
    // breach as a test failure. With the model as its parent it is deleted along with it.
    new QAbstractItemModelTester(grid->model(), QAbstractItemModelTester::FailureReportingMode::QtTest, grid->model());
    return w;
}

void click(QWidget* window, const char* button)
{
    // A real mouse press and release, so the button's own event handling is exercised and not just
    // its slot.
    QTest::mouseClick(child<QPushButton>(window, button), Qt::LeftButton);
}

// Replaces the text of an edit as a person would; a text with a tab in it is pasted, since Tab
// moves the focus.
void type(QLineEdit* edit, const QString& text)
{
    // Selecting everything and pressing Backspace empties the edit first. An empty text then adds
    // no keys, which leaves the edit blank.
    edit->setFocus();
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Backspace);
    if (text.contains(QLatin1Char('\t')))
        edit->insert(text);
    else
        QTest::keyClicks(edit, text);
    // A failed QCOMPARE in a helper records the failure but returns from the helper alone; the
    // calling test carries on to its next line.
    QCOMPARE(edit->text(), text);
}

void typeField(QWidget* window, const QString& text)
{
    // Works because the combo is editable; a combo that is not has no line edit, and this would
    // pass on a null pointer.
    type(child<QComboBox>(window, "Combo1")->lineEdit(), text);
}

// Clicks the middle of the row's second column. For a row that does not exist the index is invalid
// and its rectangle empty, so in an empty grid the click lands on no item.
void clickRow(QWidget* window, int row)
{
    auto* grid = child<QTableView>(window, "DataGrid1");
    const QModelIndex index = grid->model()->index(row, 1);
    // A row outside the visible part has a rectangle outside the viewport, and a click there would
    // miss it, so it is scrolled into view first.
    grid->scrollTo(index);
    // Item views take mouse events on their viewport, and visualRect() is in viewport coordinates
    // too.
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, grid->visualRect(index).center());
}

// Looks for the button inside the record source control, by the names "First", "Previous", "Next"
// and "Last".
void clickNav(QWidget* window, const char* which)
{
    QTest::mouseClick(child<QToolButton>(child<ui::DataControl>(window, "Adodc1"), which), Qt::LeftButton);
}

// The search window's own recordset, separate from the one in MainStandIn. It is dereferenced
// unchecked, so use it just where the window's source has opened.
store::Recordset& searchSource(QWidget* window)
{
    return *child<ui::DataControl>(window, "Adodc1")->recordset();
}

// The grid's current row, or -1; checks that the selection shows the same row.
int gridRow(QWidget* window)
{
    // Tests expect a row number or -1, so the -2 returned below makes any comparison fail. It
    // stands for a current cell and a selection that disagree.
    auto* grid = child<QTableView>(window, "DataGrid1");
    const QModelIndex current = grid->currentIndex();
    const QModelIndexList selected = grid->selectionModel()->selectedRows();
    // Without a current cell there must be no selection either: -1 if that holds, -2 if a row is
    // still highlighted.
    if (!current.isValid())
        return selected.isEmpty() ? -1 : -2;
    // Exactly one whole row must be selected, and it must be the current one. With row 3 current
    // and rows 3 and 4 selected the answer is -2.
    return selected.size() == 1 && selected.front().row() == current.row() ? current.row() : -2;
}

// The text is the ID of the picked record, or empty while nothing has been picked.
QString resultBox(QWidget* window)
{
    return child<QLabel>(window, "lblresult")->text();
}

// Builds a record without setting its ID; tests take the IDs from what TestVault::add() returns.
// Every row gets the same e-mail address, so EMail cannot tell these rows apart.
store::AccountRecord row(const store::Value& domain, const store::Value& account, const store::Value& password,
                         const store::Value& notes)
{
    store::AccountRecord r;
    r.values[store::FieldDomainName] = domain;
    r.values[store::FieldEMail] = QStringLiteral("someone@mail.example");
    r.values[store::FieldAccountName] = account;
    r.values[store::FieldPassword] = password;
    r.values[store::FieldMoreInformation] = notes;
    return r;
}

// Rows the search cases look through; `none` is a Null.
const store::Value none = std::nullopt;
// Other tests depend on the positions 0 to 4: the expected rows in search_data(), the cell checks
// in designState() and the row numbers that are clicked. A row put in the middle shifts them all.
std::vector<store::AccountRecord> searchRows()
{
    // The order matters as well as the values. Rows 0 and 3 both read "ana" when case is ignored,
    // so the first must win. Row 0 has Null where row 1 has blank or empty text, so a search that
    // took Null for empty would stop one row too early.
    return {
        row(QStringLiteral("alpha.example"), QStringLiteral("Ana"), none, none),
        row(QStringLiteral("Beta.Example"), QStringLiteral("  Bob  "), QStringLiteral("   "), QStringLiteral("")),
        row(QStringLiteral("gamma.example"), QStringLiteral("\tCarl"), QStringLiteral("x"), QStringLiteral("   ")),
        row(QStringLiteral("delta.example"), QStringLiteral("ANA"), QStringLiteral(""), QStringLiteral("one\ntwo")),
        row(none, QStringLiteral("Ana\u00a0"), QStringLiteral("y"), QStringLiteral("z")),
    };
}

} // namespace

class TestFrmSearch : public QObject {
    Q_OBJECT
private slots:
    void designState();
    void controlsAtTheirPlaces_data();
    void controlsAtTheirPlaces();
    void focusStartsInGridAndTabFollowsTheOrder();

    void inputCheck_data();
    void inputCheck();
    void retrieveFieldsTwice();
    void search_data();
    void search();
    void searchOnEmptyTable();

    void gridAndRecordSourceMoveTogether();
    void picksFillTheResultBox();

    void doneWithoutPick();
    void doneMovesMainSource();
    void doneGoesWhereSearchLooked();
    void doneWithIdTheMainSourceLacks();
    void closingLeavesMainSource_data();
    void closingLeavesMainSource();
    void reopeningStartsFromDesignState();
    void gridReadsTheTableAfresh();
    void recordSourceThatDoesNotOpen();
};

// Checks the window as it first appears, before any input. reopeningStartsFromDesignState() checks
// again that a second window begins the same way.
void TestFrmSearch::designState()
{
    TestVault vault;
    const std::vector<qint64> ids = vault.add(searchRows());
    MainStandIn main(vault);
    ScriptedDialogs dialogs;
    QPointer<frmsearch> w = open(dialogs, vault.connection(), main);
    QVERIFY(QTest::qWaitForWindowExposed(w));

    QCOMPARE(w->objectName(), QStringLiteral("frmsearch"));
    QCOMPARE(w->windowTitle(), QStringLiteral("Search"));
    QCOMPARE(w->size(), QSize(345, 289));
    // Equal minimum and maximum sizes mean that the window cannot be resized.
    QCOMPARE(w->minimumSize(), w->maximumSize());
    QVERIFY(!(w->windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));
    QVERIFY(w->windowFlags() & Qt::WindowCloseButtonHint);
    // Closing also deletes the window. With no parent to own it, this is what frees it, and it is
    // why the tests can wait for their QPointer to become null.
    QVERIFY(w->testAttribute(Qt::WA_DeleteOnClose));
    QVERIFY(!w->parentWidget());
    QVERIFY(!main.window.isEnabled());
    QVERIFY(dialogs.calls.isEmpty());

    QCOMPARE(child<ui::DataControl>(w, "Adodc1")->caption(), QString(35, QLatin1Char(' ')) + "Search");
    // "Fields" is just text in the combo's edit and not an entry: the list stays empty until
    // "Retrieve Fields" is pressed.
    QCOMPARE(child<QComboBox>(w, "Combo1")->currentText(), QStringLiteral("Fields"));
    QCOMPARE(child<QComboBox>(w, "Combo1")->count(), 0);
    QVERIFY(child<QComboBox>(w, "Combo1")->isEditable());
    QVERIFY(child<QLineEdit>(w, "txtsearch")->text().isEmpty());
    QCOMPARE(child<QLineEdit>(w, "txtsearch")->maxLength(), 32767); // no limit of its own
    QVERIFY(resultBox(w).isEmpty());
    const QStringList captions{"Retrieve Fields", "Search", "Done", "Exit"};
    const char* buttons[] = {"Command1", "Command2", "Command3", "Command4"};
    // captions and buttons are read side by side by index, so their order must match.
    for (int i = 0; i < 4; ++i) {
        auto* b = child<QPushButton>(w, buttons[i]);
        QCOMPARE(b->text(), captions[i]);
        // Neither default nor auto-default, so Enter pressed in another control does not press a
        // button.
        QVERIFY(!b->isDefault());
        QVERIFY(!b->autoDefault());
    }
    QCOMPARE(child<QGroupBox>(w, "Frame1")->title(), QStringLiteral("Search:"));
    QCOMPARE(child<QGroupBox>(w, "Frame2")->title(), QStringLiteral("Search Result:"));
    QCOMPARE(child<QLabel>(w, "Label1")->text(), QStringLiteral("Search For:"));
    QCOMPARE(child<QLabel>(w, "Label2")->text(), QStringLiteral("Result Number:"));
    QVERIFY(child<QLabel>(w, "lblresult")->frameShape() != QFrame::NoFrame);
    // Every caption is readable whole inside its control.
    for (const char* name : {"Label1", "Label2"}) {
        auto* l = child<QLabel>(w, name);
        QVERIFY2(l->fontMetrics().horizontalAdvance(l->text()) <= l->contentsRect().width(), name);
    }
    for (const char* name : buttons) {
        auto* b = child<QPushButton>(w, name);
        // The button must be at least 8 pixels wider than its text. Command2 is 975 twips, or 65
        // pixels, so its caption may take up to 57.
        QVERIFY2(b->fontMetrics().horizontalAdvance(b->text()) + 8 <= b->width(), name);
    }

    // The grid: every row, the six fields in order under their names, passwords in plain text.
    auto* grid = child<QTableView>(w, "DataGrid1");
    QAbstractItemModel* model = grid->model();
    QCOMPARE(model->rowCount(), 5);
    QCOMPARE(model->columnCount(), 6);
    const QStringList names{"ID", "DomainName", "EMail", "AccountName", "Password", "MoreInformation"};
    for (int c = 0; c < 6; ++c)
        QCOMPARE(model->headerData(c, Qt::Horizontal).toString(), names[c]);
    // The columns add up to 61 + 5 * 116 = 641 pixels in a grid 329 pixels wide, so the later ones
    // are reached by scrolling sideways.
    QCOMPARE(grid->columnWidth(0), 61);
    for (int c = 1; c < 6; ++c)
        QCOMPARE(grid->columnWidth(c), 116);
    // Compared with the ID the vault returned and not with a fixed number, so the check does not
    // depend on how IDs are handed out.
    QCOMPARE(model->index(2, 0).data().toString(), QString::number(ids[2]));
    QCOMPARE(model->index(2, 4).data().toString(), QStringLiteral("x"));
    QVERIFY(!(model->flags(model->index(0, 1)) & Qt::ItemIsEditable));
    QCOMPARE(grid->editTriggers(), QAbstractItemView::NoEditTriggers);
    QCOMPARE(gridRow(w), 0); // the record source opens on its first record
    w->close();
}

// One row per control. Positions are relative to the named container, so a control in a frame
// counts from that frame's corner and not from the window's.
void TestFrmSearch::controlsAtTheirPlaces_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("container");
    QTest::addColumn<QRect>("twips"); // left, top, width, height
    auto add = [](const char* name, const char* container, int l, int t, int w, int h) {
        QTest::newRow(name) << QString::fromLatin1(name) << QString::fromLatin1(container) << QRect(l, t, w, h);
    };
    // The figures agree with the window size in designState(): 120 + 4935 + 120 = 5175 twips, or
    // 345 pixels across, and 3480 + 735 + 120 = 4335 twips, or 289 pixels down.
    add("Adodc1", "frmsearch", 120, 120, 4935, 330);
    add("DataGrid1", "frmsearch", 120, 480, 4935, 1695);
    add("Frame1", "frmsearch", 120, 2280, 4935, 1095);
    add("Combo1", "Frame1", 240, 240, 1575, 315);
    add("Command1", "Frame1", 240, 600, 1575, 375);
    add("Label1", "Frame1", 2040, 240, 855, 255);
    add("txtsearch", "Frame1", 2040, 480, 1575, 285);
    add("Command2", "Frame1", 3720, 600, 975, 375);
    add("Frame2", "frmsearch", 120, 3480, 4935, 735);
    add("Label2", "Frame2", 120, 240, 1095, 255);
    add("lblresult", "Frame2", 1320, 240, 1335, 255);
    add("Command3", "Frame2", 2760, 240, 975, 375);
    add("Command4", "Frame2", 3840, 240, 975, 375);
}

void TestFrmSearch::controlsAtTheirPlaces()
{
    QFETCH(QString, name);
    QFETCH(QString, container);
    QFETCH(QRect, twips);
    TestVault vault;
    MainStandIn main(vault);
    ScriptedDialogs dialogs;
    QPointer<frmsearch> w = open(dialogs, vault.connection(), main);
    auto* control = child<QWidget>(w, name.toLatin1().constData());
    // Checked before the geometry, because geometry() is relative to the parent and the numbers
    // mean nothing under another one.
    QCOMPARE(control->parentWidget()->objectName(), container);
    // 15 twips make a pixel. DataGrid1 at 120, 480, 4935, 1695 becomes 8, 32, 329, 113. Every
    // present figure divides evenly, so the rounding has no effect on them.
    const QRect px(qRound(twips.left() / 15.0), qRound(twips.top() / 15.0), qRound(twips.width() / 15.0),
                   qRound(twips.height() / 15.0));
    QCOMPARE(control->geometry(), px);
    w->close();
}

void TestFrmSearch::focusStartsInGridAndTabFollowsTheOrder()
{
    TestVault vault;
    vault.fill(3);
    MainStandIn main(vault);
    ScriptedDialogs dialogs;
    QPointer<frmsearch> w = open(dialogs, vault.connection(), main);
    w->activateWindow();
    // Keyboard focus exists in an active window, and activation is up to the window system, so the
    // test waits here and then polls for the focus widget.
    QVERIFY(QTest::qWaitForWindowActive(w));
    QTRY_COMPARE(QApplication::focusWidget(), child<QWidget>(w, "DataGrid1"));
    QStringList order;
    // Seven presses for seven stops: the last one must come back to the grid, which proves that
    // the circle is closed. It also shows that Tab leaves the grid instead of moving from cell to
    // cell, and that the navigation bar is not a stop.
    for (int i = 0; i < 7; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        order << QApplication::focusWidget()->objectName();
    }
    QCOMPARE(order, QStringList({"Combo1", "Command1", "txtsearch", "Command2", "Command3", "Command4", "DataGrid1"}));
    // No button answers Enter: the window stays open and the result box empty.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab); // on to Combo1
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    // The pointer is tested first, since a window that had closed might already be deleted.
    QVERIFY(w && w->isVisible());
    QVERIFY(dialogs.calls.isEmpty());
    w->close();
}

void TestFrmSearch::inputCheck_data()
{
    QTest::addColumn<bool>("retrieve");
    QTest::addColumn<QString>("field"); // typed into the combo; null: left as it is
    QTest::addColumn<QString>("text");
    // A null QString() for the field means the combo is not touched. That differs from an empty
    // string, which would be typed over its text.
    QTest::newRow("nothing typed") << false << QString() << "";
    QTest::newRow("combo still reads Fields") << false << QString() << "Ana";
    // The exact word "Fields" counts as no choice even when typed by hand. In small letters it
    // passes this check, as a row in search_data() shows.
    QTest::newRow("Fields typed again") << true << "Fields"
                                        << "Ana";
    QTest::newRow("field but no text") << false << "AccountName"
                                       << "";
    // "Retrieve Fields" leaves the combo's text blank, so a search right after it has no field to
    // look in.
    QTest::newRow("empty combo after Retrieve Fields") << true << QString() << "Ana";
}

void TestFrmSearch::inputCheck()
{
    QFETCH(bool, retrieve);
    QFETCH(QString, field);
    QFETCH(QString, text);
    TestVault vault;
    vault.add(searchRows());
    MainStandIn main(vault);
    ScriptedDialogs dialogs;
    QPointer<frmsearch> w = open(dialogs, vault.connection(), main);
    // Starting on the last of five records, row 4, lets the checks below tell "did not move" from
    // "went back to the first record".
    clickNav(w, "Last");
    if (retrieve)
        click(w, "Command1");
    if (!field.isNull())
        typeField(w, field);
    type(child<QLineEdit>(w, "txtsearch"), text);

    click(w, "Command2");
    // The count comes first: if it is wrong the test returns here, before front() is called on
    // what may be an empty list.
    QCOMPARE(dialogs.messages().size(), 1);
    QCOMPARE(dialogs.messages().front().prompt, SearchMessage);
    QCOMPARE(dialogs.messages().front().flags, int(ui::MB_ICONERROR));
    QCOMPARE(dialogs.messages().front().title, QStringLiteral("Error"));
    // Nothing moved and nothing was written.
    QCOMPARE(searchSource(w).currentRow(), 4);
    QCOMPARE(gridRow(w), 4);
    QVERIFY(resultBox(w).isEmpty());
    QVERIFY(w->isVisible());
    w->close();
}

void TestFrmSearch::retrieveFieldsTwice()
{
    TestVault vault;
    vault.add(searchRows());
    MainStandIn main(vault);
    ScriptedDialogs dialogs;
    QPointer<frmsearch> w = open(dialogs, vault.connection(), main);
    auto* combo = child<QComboBox>(w, "Combo1");
    const QStringList names{"ID", "DomainName", "EMail", "AccountName", "Password", "MoreInformation"};
    // The second pass shows that the list is rebuilt and not appended to; otherwise it would hold
    // twelve names.
    for (int pass = 0; pass < 2; ++pass) {
        typeField(w, "Password"); // the second press also clears what was typed
        click(w, "Command1");
        QStringList items;
        for (int i = 0; i < combo->count(); ++i)
            items << combo->itemText(i);
        QCOMPARE(items, names);
        QCOMPARE(combo->currentText(), QString());
    }
    // A name chosen from the list is searched.
    combo->setFocus();
    // The combo has no current entry after "Retrieve Fields", so the first Down goes to entry 0
    // and the second to entry 1.
    QTest::keyClick(combo, Qt::Key_Down); // ID
    QTest::keyClick(combo, Qt::Key_Down); // DomainName
    QCOMPARE(combo->currentText(), QStringLiteral("DomainName"));
    type(child<QLineEdit>(w, "txtsearch"), "GAMMA.example");
    click(w, "Command2");
    QCOMPARE(gridRow(w), 2);
    QVERIFY(dialogs.calls.isEmpty());
    w->close();
}

// Each row gives a field, a text and the row of searchRows() that must end up current. Together
// they set the matching rule: whole values, letter case ignored, ordinary spaces at both ends
// ignored, any other white space significant, Null equal to nothing.
void TestFrmSearch::search_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("expected"); // row made current; -1: none, past the last record

    QTest::newRow("letter case differs") << "AccountName"
                                         << "aNa" << 0;
    QTest::newRow("case of the stored value differs") << "DomainName"
                                                      << "beta.example" << 1;
    QTest::newRow("stored value has surrounding spaces") << "AccountName"
                                                         << "bob" << 1;
    QTest::newRow("search text has surrounding spaces") << "AccountName"
                                                        << "   bOB " << 1;
    QTest::newRow("stored tab is not a space") << "AccountName"
                                               << "Carl" << -1;
    QTest::newRow("search tab is not a space") << "AccountName"
                                               << "Ana\t" << -1;
    // The trailing spaces are dropped but the leading tab stays, so the text equals the "\tCarl"
    // of row 2.
    QTest::newRow("tab matches a tab") << "AccountName"
                                       << "\tcarl  " << 2;
    // Only the ordinary space at the end is dropped. The no-break space stays, so the match is row
    // 4 and not the plain "Ana" of row 0.
    QTest::newRow("no-break space is not a space") << "AccountName" << QString::fromUtf8("ana\u00a0 ") << 4;
    QTest::newRow("part of a value") << "DomainName"
                                     << "alpha" << -1;
    QTest::newRow("value plus more") << "DomainName"
                                     << "alpha.example.org" << -1;
    // Two spaces shrink to an empty text. Row 0 holds Null and is passed over; row 1 holds an
    // empty string and matches.
    QTest::newRow("spaces match empty, not Null") << "MoreInformation"
                                                  << "  " << 1;
    QTest::newRow("spaces match spaces, not Null") << "Password"
                                                   << " " << 1;
    QTest::newRow("several matches: the first wins") << "AccountName"
                                                     << "ANA" << 0;
    QTest::newRow("field name in any case") << "accountname"
                                            << "bob" << 1;
    QTest::newRow("no match") << "EMail"
                              << "nobody@mail.example" << -1;
    // The text shrinks to nothing, and the sole candidate is row 4, whose domain is Null. No match
    // is expected.
    QTest::newRow("Null never matches") << "DomainName"
                                        << " " << -1;
    // For a name that is no field the window shows no message and goes to the first record, hence
    // 0 here and in the next case.
    QTest::newRow("fields in small letters names no field") << "fields"
                                                            << "Ana" << 0;
    QTest::newRow("unknown field name") << "Nothing"
                                        << "bob" << 0;
    // The number after # is a row of searchRows(), not an ID; search() puts that row's real ID in
    // its place.
    QTest::newRow("ID by its digits") << "ID"
                                      << "#3" << 3;
    QTest::newRow("ID with surrounding spaces") << "ID"
                                                << "  #2 " << 2;
    QTest::newRow("ID as a part") << "ID"
                                  << "#2x" << -1;
}

void TestFrmSearch::search()
{
    QFETCH(QString, field);
    QFETCH(QString, text);
    QFETCH(int, expected);
    TestVault vault;
    vault.fill(2); // IDs 1 and 2 go to rows that are then deleted: ID text is not the row number
    {
        auto db = vault.openDatabase();
        db->exec("DELETE FROM Info");
    }
    const std::vector<qint64> ids = vault.add(searchRows());
    // Swaps each #i for the ID of row i. If the IDs were 3 to 7, "#3" would become "6" and "#2x"
    // would become "5x". Texts without a # stay as they are.
    for (int i = 0; i < int(ids.size()); ++i)
        text.replace(QStringLiteral("#%1").arg(i), QString::number(ids[size_t(i)]));
    MainStandIn main(vault);
    ScriptedDialogs dialogs;
    QPointer<frmsearch> w = open(dialogs, vault.connection(), main);
    clickNav(w, "Last"); // the scan must start again from the first record
    // Leaves a known pick in the result box, so the end of the test can tell a new pick from the
    // old one being kept. It also puts the current record at row 3, behind several of the expected
    // matches.
    clickRow(w, 3);
    const QString picked = resultBox(w);
    QCOMPARE(picked, QString::number(ids[3]));

    typeField(w, field);
    type(child<QLineEdit>(w, "txtsearch"), text);
    click(w, "Command2");

    // Ignores case as the window does, so "accountname" counts as a field while "fields" and
    // "Nothing" do not.
    const bool known = store::fieldNames().contains(field, Qt::CaseInsensitive);
    // A search in a field that finds nothing says so; one that finds a record says nothing.
    if (known && expected < 0) {
        QCOMPARE(dialogs.messages().size(), 1);
        QCOMPARE(dialogs.messages().first().title, QStringLiteral("Not Found"));
        QVERIFY2(dialogs.messages().first().prompt.startsWith(QStringLiteral("No record has \"")),
                 qPrintable(dialogs.messages().first().prompt));
    } else {
        QVERIFY2(dialogs.calls.isEmpty(), qPrintable(dialogs.messageTexts().join('|')));
    }
    QCOMPARE(gridRow(w), expected);
    store::Recordset& rs = searchSource(w);
    QCOMPARE(rs.currentRow(), expected);
    // After a search without a match the source stands past its last record, where currentRow() is
    // -1 and the grid has no current row.
    QCOMPARE(rs.isEOF(), expected < 0);
    // The row a search finds is picked, as a click on it would; without a match (or for a name
    // that is no field) the result box keeps the earlier pick.
    QCOMPARE(resultBox(w), known && expected >= 0 ? QString::number(ids[size_t(expected)]) : picked);
    QCOMPARE(main.rs().currentRow(), 0); // a search never moves the main window
    w->close();
}

void TestFrmSearch::searchOnEmptyTable()
{
    TestVault vault;
    MainStandIn main(vault);
    ScriptedDialogs dialogs;
    QPointer<frmsearch> w = open(dialogs, vault.connection(), main);
    typeField(w, "AccountName");
    type(child<QLineEdit>(w, "txtsearch"), "Ana");
    click(w, "Command2");
    // The message repeats the search text and the field name as they were typed.
    QCOMPARE(dialogs.messageTexts(), QStringList{"No record has \"Ana\" as its AccountName."});
    QCOMPARE(gridRow(w), -1);
    QVERIFY(searchSource(w).isEOF());
    clickRow(w, 0); // nothing there to pick
    QVERIFY(resultBox(w).isEmpty());
    // Drops the "Not Found" message, so that the next comparison sees just what "Done" produces.
    dialogs.clear();
    click(w, "Command3");
    QCOMPARE(dialogs.messageTexts(), QStringList{DoneMessage});
    w->close();
}

void TestFrmSearch::gridAndRecordSourceMoveTogether()
{
    TestVault vault;
    // Forty rows are more than a grid 113 pixels high can show, so reaching the last one requires
    // scrolling.
    vault.fill(40);
    MainStandIn main(vault);
    ScriptedDialogs dialogs;
    QPointer<frmsearch> w = open(dialogs, vault.connection(), main);
    store::Recordset& rs = searchSource(w);
    auto* grid = child<QTableView>(w, "DataGrid1");

    clickNav(w, "Last");
    QCOMPARE(rs.currentRow(), 39);
    QCOMPARE(gridRow(w), 39);
    QVERIFY(grid->viewport()->rect().intersects(grid->visualRect(grid->currentIndex()))); // scrolled into view
    clickNav(w, "Next"); // the end record stays current
    QCOMPARE(gridRow(w), 39);
    clickNav(w, "First");
    clickNav(w, "Next");
    QCOMPARE(gridRow(w), 1);

    // From here the link is tested the other way round: a click in the grid moves the record
    // source, and "Previous" then starts from the clicked row, 5 to 4.
    clickRow(w, 5);
    QCOMPARE(rs.currentRow(), 5);
    clickNav(w, "Previous");
    QCOMPARE(gridRow(w), 4);

    grid->setFocus();
    // A move by arrow key must reach the record source just as a click does: from row 4 to row 5.
    QTest::keyClick(grid, Qt::Key_Down);
    QCOMPARE(rs.currentRow(), 5);
    QCOMPARE(main.rs().currentRow(), 0); // the main window's record source is another one
    w->close();
}

// Follows the result box through clicks, navigation and searches. A click or a successful search
// writes it; the navigation bar and a failed search leave it alone.
void TestFrmSearch::picksFillTheResultBox()
{
    TestVault vault;
    const std::vector<qint64> ids = vault.add(searchRows());
    MainStandIn main(vault);
    ScriptedDialogs dialogs;
    QPointer<frmsearch> w = open(dialogs, vault.connection(), main);

    clickRow(w, 2);
    QCOMPARE(resultBox(w), QString::number(ids[2]));
    clickRow(w, 0); // a second pick replaces the first
    QCOMPARE(resultBox(w), QString::number(ids[0]));
    clickNav(w, "Last"); // moves by the navigation bar are not picks
    QCOMPARE(resultBox(w), QString::number(ids[0]));
    typeField(w, "AccountName");
    type(child<QLineEdit>(w, "txtsearch"), "bob");
    click(w, "Command2");
    QCOMPARE(gridRow(w), 1);
    QCOMPARE(resultBox(w), QString::number(ids[1])); // the row found is picked
    clickRow(w, 1);                                  // clicking it again changes nothing
    QCOMPARE(resultBox(w), QString::number(ids[1]));

    // After a search without a match there is no current row; a click picks again.
    type(child<QLineEdit>(w, "txtsearch"), "nobody");
    click(w, "Command2");
    QCOMPARE(gridRow(w), -1);
    QCOMPARE(resultBox(w), QString::number(ids[1]));
    clickRow(w, 4);
    QCOMPARE(resultBox(w), QString::number(ids[4]));
    QCOMPARE(dialogs.messageTexts(), QStringList{"No record has \"nobody\" as its AccountName."});
    w->close();
}

void TestFrmSearch::doneWithoutPick()
{
    TestVault vault;
    vault.add(searchRows());
    MainStandIn main(vault);
    ScriptedDialogs dialogs;
    QPointer<frmsearch> w = open(dialogs, vault.connection(), main);
    typeField(w, "AccountName");
    type(child<QLineEdit>(w, "txtsearch"), "nobody");
    click(w, "Command2"); // finds nothing (and says so): the result box stays empty
    QCOMPARE(dialogs.messages().size(), 1);
    dialogs.clear();
    click(w, "Command3");
    QCOMPARE(dialogs.messages().size(), 1);
    QCOMPARE(dialogs.messages().front().prompt, DoneMessage);
    QCOMPARE(dialogs.messages().front().flags, int(ui::MB_ICONERROR));
    QCOMPARE(dialogs.messages().front().title, QStringLiteral("Error"));
    // Lets queued events run before checking that "Done" without a pick has left the window open.
    QCoreApplication::processEvents();
    QVERIFY(w && w->isVisible());
    QVERIFY(!main.window.isEnabled());
    QCOMPARE(main.rs().currentRow(), 0);
    w->close();
    // Checked without waiting: the main window must be enabled again by the time close() returns,
    // not just after the search window is deleted.
    QVERIFY(main.window.isEnabled());
}

void TestFrmSearch::doneMovesMainSource()
{
    TestVault vault;
    vault.fill(30);
    // Read from the vault so that the ID and domain expected below come from the stored data and
    // not from the recordset under test.
    const std::vector<store::AccountRecord> stored = vault.rows();
    MainStandIn main(vault);
    ScriptedDialogs dialogs;
    QPointer<frmsearch> w = open(dialogs, vault.connection(), main);
    typeField(w, "AccountName");
    type(child<QLineEdit>(w, "txtsearch"), "USER17");
    click(w, "Command2");
    QCOMPARE(gridRow(w), 17);
    // The search has already picked row 17; clicking it again must not change where "Done" goes.
    clickRow(w, 17);
    click(w, "Command3");

    // Deletion on close is carried out later by the event loop, so the pointer is polled and not
    // checked once.
    QTRY_VERIFY(!w);
    QVERIFY(main.window.isEnabled());
    QCOMPARE(main.rs().currentRow(), 17);
    QCOMPARE(main.rs().value(store::FieldID), QString::number(stored[17].id));
    QVERIFY(!main.rs().isEditing());                                           // still in view mode: nothing pending
    QCOMPARE(main.domain->text(), *stored[17].values[store::FieldDomainName]); // bound fields followed
    QVERIFY(dialogs.calls.isEmpty());
}

// A row picked earlier, then a search finds another: "Done" goes to the one found, which the
// grid shows as current, not to the earlier pick.
void TestFrmSearch::doneGoesWhereSearchLooked()
{
    TestVault vault;
    const std::vector<qint64> ids = vault.add(searchRows());
    MainStandIn main(vault);
    ScriptedDialogs dialogs;
    QPointer<frmsearch> w = open(dialogs, vault.connection(), main);
    clickRow(w, 3);
    typeField(w, "AccountName");
    type(child<QLineEdit>(w, "txtsearch"), "bob");
    click(w, "Command2");
    QCOMPARE(gridRow(w), 1);
    click(w, "Command3");
    QTRY_VERIFY(!w);
    // ids[3] here would mean that the earlier click had won over the later search.
    QCOMPARE(main.rs().value(store::FieldID), QString::number(ids[1]));
    QVERIFY(dialogs.calls.isEmpty());
}

void TestFrmSearch::doneWithIdTheMainSourceLacks()
{
    TestVault vault;
    vault.fill(3);
    MainStandIn main(vault); // read before the row below was added
    const qint64 added = vault.add("new.example", "new@mail.example", "newbie", "pw", "notes");
    ScriptedDialogs dialogs;
    QPointer<frmsearch> w = open(dialogs, vault.connection(), main);
    // Row 3 is the added record, which the search window sees because it reads the table when it
    // opens.
    clickRow(w, 3);
    QCOMPARE(resultBox(w), QString::number(added));
    click(w, "Command3");
    QTRY_VERIFY(!w);
    QVERIFY(main.window.isEnabled());
    // An ID that the main source does not hold leaves it past its last record with the bound edit
    // blank. It does not stay on the record it had, and no message is shown.
    QVERIFY(main.rs().isEOF());
    QVERIFY(main.domain->text().isEmpty());
    QVERIFY(dialogs.calls.isEmpty());
}

void TestFrmSearch::closingLeavesMainSource_data()
{
    QTest::addColumn<bool>("closeBox");
    QTest::newRow("Exit") << false;
    QTest::newRow("close box") << true;
}

void TestFrmSearch::closingLeavesMainSource()
{
    QFETCH(bool, closeBox);
    TestVault vault;
    vault.fill(5);
    MainStandIn main(vault);
    // Two steps put the main source on row 2, while row 4 is picked below. Finding it on row 2 at
    // the end shows that it was neither reset to the first record nor moved to the pick.
    main.source->navigate(ui::DataControl::Next);
    main.source->navigate(ui::DataControl::Next);
    ScriptedDialogs dialogs;
    QPointer<frmsearch> w = open(dialogs, vault.connection(), main);
    QVERIFY(!main.window.isEnabled());
    clickRow(w, 4);
    QVERIFY(!resultBox(w).isEmpty());
    if (closeBox) {
        QVERIFY(w->windowHandle());
        // Goes through the native window, so the close takes the path of a title bar click and not
        // that of the "Exit" button.
        w->windowHandle()->close(); // what the title bar's close box does

    } else {
        click(w, "Command4");
    }
    QTRY_VERIFY(!w);
    QVERIFY(main.window.isEnabled());
    QCOMPARE(main.rs().currentRow(), 2);
    QVERIFY(dialogs.calls.isEmpty());
}

void TestFrmSearch::reopeningStartsFromDesignState()
{
    TestVault vault;
    vault.fill(5);
    MainStandIn main(vault);
    ScriptedDialogs dialogs;
    QPointer<frmsearch> w = open(dialogs, vault.connection(), main);
    click(w, "Command1");
    typeField(w, "EMail");
    type(child<QLineEdit>(w, "txtsearch"), "user3@mail.example");
    click(w, "Command2");
    clickRow(w, 3);
    QVERIFY(!resultBox(w).isEmpty());
    click(w, "Command4");
    // Waits until the first window is gone, so that w can be reused and whatever the second one
    // shows is its own state.
    QTRY_VERIFY(!w);

    w = open(dialogs, vault.connection(), main);
    QVERIFY(!main.window.isEnabled());
    QCOMPARE(child<QComboBox>(w, "Combo1")->currentText(), QStringLiteral("Fields"));
    QCOMPARE(child<QComboBox>(w, "Combo1")->count(), 0);
    QVERIFY(child<QLineEdit>(w, "txtsearch")->text().isEmpty());
    QVERIFY(resultBox(w).isEmpty());
    QCOMPARE(gridRow(w), 0);
    w->close();
    QVERIFY(main.window.isEnabled());
}

void TestFrmSearch::gridReadsTheTableAfresh()
{
    TestVault vault;
    vault.fill(2);
    MainStandIn main(vault);
    ScriptedDialogs dialogs;
    QPointer<frmsearch> w = open(dialogs, vault.connection(), main);
    QCOMPARE(child<QTableView>(w, "DataGrid1")->model()->rowCount(), 2);
    click(w, "Command4");
    QTRY_VERIFY(!w);

    // The main window commits a record, then opens the search window again.
    main.rs().addNew();
    main.rs().setValue(store::FieldDomainName, QStringLiteral("fresh.example"));
    main.rs().setValue(store::FieldAccountName, QStringLiteral("fresh"));
    main.rs().update();
    // Read after update(), once the new record has been stored, so that it can be compared with
    // the grid and searched for.
    const QString id = *main.rs().value(store::FieldID);

    w = open(dialogs, vault.connection(), main);
    QAbstractItemModel* model = child<QTableView>(w, "DataGrid1")->model();
    // Three rows, where the first window showed two: each window reads the table for itself when
    // it is opened.
    QCOMPARE(model->rowCount(), 3);
    QCOMPARE(model->index(2, 0).data().toString(), id);
    QCOMPARE(model->index(2, 1).data().toString(), QStringLiteral("fresh.example"));
    typeField(w, "ID");
    type(child<QLineEdit>(w, "txtsearch"), id);
    click(w, "Command2");
    QCOMPARE(gridRow(w), 2);
    // Picks another row and then comes back, so the ID that "Done" uses was written by a click and
    // not left over from the search.
    clickRow(w, 0);
    clickRow(w, 2);
    click(w, "Command3");
    QTRY_VERIFY(!w);
    // The main source added this record itself, so it holds the ID and can move to it, unlike in
    // doneWithIdTheMainSourceLacks().
    QCOMPARE(*main.rs().value(store::FieldID), id);

    // Another program changes a record the main window has read: the grid shows the file.
    {
        auto other = vault.openDatabase();
        store::Statement st(*other, "UPDATE Info SET DomainName = 'changed.example' WHERE ID = ?");
        // Parameters of an SQL statement are counted from 1, not from 0.
        st.bind(1, id.toLongLong());
        st.step();
    }
    w = open(dialogs, vault.connection(), main);
    QCOMPARE(child<QTableView>(w, "DataGrid1")->model()->index(2, 1).data().toString(),
             QStringLiteral("changed.example"));
    click(w, "Command4");
    QTRY_VERIFY(!w);
}

void TestFrmSearch::recordSourceThatDoesNotOpen()
{
    TestVault vault;
    vault.fill(3);
    MainStandIn main(vault);
    store::ConnectionSettings broken = vault.connection();
    // Only the search window gets this changed copy; the main source was opened with the working
    // settings and keeps its records.
    broken.databaseFile = vault.dir() + QStringLiteral("/data/Moved.db");
    QString expected;
    // Opens the same settings directly to learn the error text, so the test need not spell out a
    // message that belongs to the database layer.
    try {
        store::Database::open(broken);
    } catch (const core::Error& e) {
        expected = e.text();
    }
    // Fails at this point if the open did not throw, since the comparison with the shown message
    // would then prove nothing.
    QVERIFY(!expected.isEmpty());

    ScriptedDialogs dialogs;
    QPointer<frmsearch> w = open(dialogs, broken, main);
    QCOMPARE(dialogs.messages().size(), 1);
    QCOMPARE(dialogs.messages().front().prompt, expected);
    QCOMPARE(dialogs.messages().front().flags, int(ui::MB_ICONERROR));
    QCOMPARE(dialogs.messages().front().title, QStringLiteral("Error"));
    // Emptied so that the later check for no calls covers just the handlers pressed below.
    dialogs.clear();

    // The window is there and usable; with no record source its handlers find nothing.
    QVERIFY(w && w->isVisible());
    QVERIFY(!main.window.isEnabled());
    QCOMPARE(child<QTableView>(w, "DataGrid1")->model()->rowCount(), 0);
    click(w, "Command1");
    // With an open source "Retrieve Fields" blanks the combo and fills its list; here it must
    // leave both as they were.
    QCOMPARE(child<QComboBox>(w, "Combo1")->currentText(), QStringLiteral("Fields"));
    QCOMPARE(child<QComboBox>(w, "Combo1")->count(), 0);
    typeField(w, "ID");
    type(child<QLineEdit>(w, "txtsearch"), "1");
    // Both inputs are filled in, so the input check passes and the handler gets as far as the
    // absent record source. It must return without a message.
    click(w, "Command2");
    clickNav(w, "Next");
    clickRow(w, 0);
    QVERIFY(dialogs.calls.isEmpty());
    QVERIFY(resultBox(w).isEmpty());
    click(w, "Command3");
    QCOMPARE(dialogs.messageTexts(), QStringList{DoneMessage});
    click(w, "Command4");
    QTRY_VERIFY(!w);
    QVERIFY(main.window.isEnabled());
    // The main source is still on its first record: neither the failed opening nor "Done" without
    // a pick has moved it.
    QCOMPARE(main.rs().currentRow(), 0);
}

// Supplies main() with a QApplication, which the widgets need. The moc include after it is
// required because the Q_OBJECT class is declared in this .cpp and not in a header.
QTEST_MAIN(TestFrmSearch)
#include "test_frmsearch.moc"
