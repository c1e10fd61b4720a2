// SPDX-License-Identifier: GPL-3.0-or-later
// The main window as the user first meets it: the gate in its Load handler, the layout, the
// binding and navigation, the two modes' control states, the input limits and the "?" mark.
#include "editorfixture.h"

#include "about/frmabout.h"
#include "lock/frmsecpass.h"
#include "ui/resources.h"
#include "ui/twips.h"

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QGroupBox>
#include <QScreen>

using namespace editor_tests;
using LoadResult = frmtresk::LoadResult;

// Drives the main window through Qt Test. The two load tests build the window by hand over a
// temporary vault and scripted dialogs and call its Load handler themselves, while the rest start
// from the Editor fixture, with an empty table or with sample rows. Slots ending in _data supply
// rows to the slot of the same name, which fetches them by column name; declaring LoadResult a
// metatype lets it travel in such a row. Each test builds its own vault and window, so what they
// share is the application object: its top-level windows, its focus and the clipboard.
Q_DECLARE_METATYPE(LoadResult)

namespace {

// Scans the live top-level widgets and returns the first visible one with this object name. Null
// means either hidden or absent, so callers can test both "it opened" and "it is gone" without
// holding a pointer.
QWidget* visibleWindow(const char* objectName)
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && w->objectName() == QLatin1String(objectName))
            return w;
    return nullptr;
}

QColor foreColour(QLabel* label)
{
    return label->palette().color(QPalette::WindowText);
}

// topLevelWidgets() returns its list by value, so closing windows does not disturb the loop. A
// window with WA_DeleteOnClose is deleted later through the event loop, not inside close().
void closeStrayWindows()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible())
            w->close();
}

} // namespace

// Qt Test finds the private slots through the meta-object and runs them in declaration order. A
// _data slot and its test are paired by name alone, so renaming one means renaming the other.
class TestFrmtresk : public QObject {
    Q_OBJECT
private slots:
    // Runs after every test and every data row, also when a failed check has returned early.
    // Without it a window left open by one row could be found by visibleWindow() in the next.
    void cleanup() { closeStrayWindows(); }

    void gate_data();
    void gate();
    void databaseFailsToOpen();

    void windowItself();
    void geometry_data();
    void geometry();
    void captionsAndTips_data();
    void captionsAndTips();
    void fonts();

    void emptyTableShowsNothing();
    void bindingFollowsNavigation();
    void focusOrder();
    void controlStates_data();
    void controlStates();
    void inputLimits_data();
    void inputLimits();
    void notesPasteThatDoesNotFitIsRefused();

    void questionMarkColour();
    void questionMarkOpensAbout();
    void secondaryWindows_data();
    void secondaryWindows();
};

// ---------------------------------------------------------------------------------------------
// The gate

void TestFrmtresk::gate_data()
{
    // Each row below must stream its values in the order and with the exact types of these
    // columns. prompts is the number of password questions expected, not the number of answers
    // queued.
    QTest::addColumn<QStringList>("answers");
    QTest::addColumn<LoadResult>("result");
    QTest::addColumn<int>("prompts");

    QTest::newRow("right on the first") << QStringList{ProgramPassword} << LoadResult::MainWindow << 1;
    // An empty answer uses up an attempt just as a wrong one does: two refusals, then the right
    // password on the third and last prompt.
    QTest::newRow("right on the third") << QStringList{"wrong", "", ProgramPassword} << LoadResult::MainWindow << 3;
    QTest::newRow("secret on the first") << QStringList{SecretPassword} << LoadResult::SecretSheet << 1;
    QTest::newRow("secret on the third") << QStringList{"x", "y", SecretPassword} << LoadResult::SecretSheet << 3;
    // Nothing is queued, yet three prompts are still expected before the load fails.
    QTest::newRow("three cancels") << QStringList{} << LoadResult::Failed << 3;
    // Three near misses: upper case, a leading space and a trailing space. All must be refused,
    // which holds only if the comparison neither folds case nor trims.
    QTest::newRow("letter case and spaces")
        << QStringList{ProgramPassword.toUpper(), " " + ProgramPassword, ProgramPassword + " "} << LoadResult::Failed
        << 3;
}

// Queues the row's answers, runs the Load handler once and checks its result and the number of
// prompts. It then checks what is left on screen, which differs for each of the three results.
void TestFrmtresk::gate()
{
    QFETCH(QStringList, answers);
    QFETCH(LoadResult, result);
    QFETCH(int, prompts);

    TestVault vault;
    vault.add("alpha.example", "a@mail.example", "alice", "pw-a", "notes");
    ScriptedDialogs dialogs;
    for (const QString& a : answers)
        dialogs.inputAnswers.enqueue(a);
    // On the heap because the window must be able to delete itself when it closes; a stack object
    // with WA_DeleteOnClose would be destroyed twice. The QPointer below turns null at that
    // moment, which is how the test sees the deletion.
    auto* window = new frmtresk(dialogs, vault.settings(), vault.settingsPath());
    window->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<frmtresk> alive(window);

    // While the gate asks, the main window is not on screen.
    dialogs.onShow = [&](const ScriptedDialogs::Call& c) {
        // A failed QVERIFY in this callback returns from the lambda only. The handler carries on,
        // but the test is still recorded as failed.
        if (c.kind == ScriptedDialogs::Call::Input)
            QVERIFY(!window->isVisible());
    };
    QCOMPARE(window->frmtresk_Load(), result);

    int inputs = 0;
    // The comparison yields 0 or 1, so this counts the input prompts and leaves out message boxes.
    for (const auto& c : dialogs.calls)
        inputs += c.kind == ScriptedDialogs::Call::Input;
    QCOMPARE(inputs, prompts);

    switch (result) {
    case LoadResult::MainWindow:
        QVERIFY(window->isVisible());
        QVERIFY(dialogs.messages().isEmpty());
        QCOMPARE(child<QLineEdit>(window, "txtdname")->text(), QStringLiteral("alpha.example"));
        // Focus arrives through the event loop, so the check polls instead of looking once.
        QTRY_COMPARE(QApplication::focusWidget(), child<QLineEdit>(window, "txtdname"));
        QVERIFY(window->connection().has_value());
        window->close();
        break;
    case LoadResult::SecretSheet: {
        QVERIFY(dialogs.messages().isEmpty());
        QVERIFY(visibleWindow("frmsecpass"));
        QVERIFY(!visibleWindow("frmtresk"));
        // Deletion is deferred, so the pointer clears only once events have been processed.
        QTRY_VERIFY(!alive); // closed, and gone with its record source
        break;
    }
    case LoadResult::Failed: {
        QVERIFY(!visibleWindow("frmtresk"));
        QVERIFY(!visibleWindow("frmsecpass"));
        const auto msgs = dialogs.messages();
        // One message for the whole failed gate, not one for each refused password: three prompts,
        // one box.
        QCOMPARE(msgs.size(), 1);
        QCOMPARE(msgs[0].prompt, QStringLiteral("Please Check Your Password!"));
        QCOMPARE(msgs[0].flags, int(ui::MB_ICONINFORMATION));
        QCOMPARE(msgs[0].title, QStringLiteral("Error"));
        QTRY_VERIFY(!alive);
        break;
    }
    }
}

void TestFrmtresk::databaseFailsToOpen()
{
    TestVault vault;
    // The file must be gone before Load runs. The settings still point at its path, so the window
    // tries to open a database that is not there.
    QVERIFY(QFile::remove(vault.databasePath()));
    ScriptedDialogs dialogs;
    // The right password gets past the gate, so the failure below can come only from opening the
    // database.
    dialogs.inputAnswers.enqueue(ProgramPassword);
    frmtresk window(dialogs, vault.settings(), vault.settingsPath());

    QCOMPARE(window.frmtresk_Load(), LoadResult::Failed);
    QVERIFY(!window.isVisible());
    const auto msgs = dialogs.messages();
    QCOMPARE(msgs.size(), 1);
    QCOMPARE(msgs[0].title, QStringLiteral("Error"));
    QCOMPARE(msgs[0].flags, int(ui::MB_ICONERROR));
    // The message has to name the path that could not be opened. QVERIFY2 prints the actual prompt
    // when it does not.
    QVERIFY2(msgs[0].prompt.contains(vault.databasePath()), qPrintable(msgs[0].prompt));
    QVERIFY(!QFile::exists(vault.databasePath())); // opening never makes an empty vault
}

// ---------------------------------------------------------------------------------------------
// Layout

void TestFrmtresk::windowItself()
{
    Editor e;
    QWidget* w = e.w();
    QCOMPARE(w->objectName(), QStringLiteral("frmtresk"));
    QCOMPARE(w->windowTitle(), QStringLiteral("Tresk"));
    // A twip is 1/1440 inch. At 96 dots per inch that makes 15 twips to the pixel, and 9615 by
    // 5055 twips would be 641 by 337 pixels.
    QCOMPARE(w->size(), QSize(ui::twips(9615), ui::twips(5055)));
    QCOMPARE(w->minimumSize(), w->maximumSize()); // fixed single border
    QVERIFY(!(w->windowFlags() & Qt::WindowMinimizeButtonHint));
    QVERIFY(!(w->windowFlags() & Qt::WindowMaximizeButtonHint));
    QVERIFY(!w->windowIcon().isNull());
    const QRect screen = w->screen()->availableGeometry();
    // Centred before the frame is known: off by at most the frame's own margin.
    QVERIFY(qAbs(w->geometry().center().x() - screen.center().x()) <= 3);
    QVERIFY(qAbs(w->geometry().center().y() - screen.center().y()) <= 3);
}

void TestFrmtresk::geometry_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("parent");
    QTest::addColumn<QRect>("twipsRect");

    // Left, top, width and height are in twips and relative to the named parent, so controls in a
    // frame count from the frame's corner and not from the window's.
    struct Row {
        const char* name;
        const char* parent;
        int l, t, w, h;
    };
    const Row rows[] = {
        {"Adodc1", "frmtresk", 480, 120, 6135, 330},      {"Label6", "frmtresk", 6960, 120, 1215, 255},
        {"lblnum", "frmtresk", 8280, 120, 1095, 255},     {"Frame1", "frmtresk", 240, 600, 6495, 4215},
        {"Frame2", "frmtresk", 6960, 480, 2415, 4335},    {"Label1", "Frame1", 240, 360, 1095, 255},
        {"txtdname", "Frame1", 1440, 360, 4815, 285},     {"Label2", "Frame1", 240, 840, 855, 255},
        {"txtemail", "Frame1", 1440, 840, 4815, 285},     {"Label4", "Frame1", 240, 1320, 1215, 255},
        {"txtaname", "Frame1", 1440, 1320, 4815, 285},    {"Label3", "Frame1", 240, 1800, 975, 255},
        {"txtpassword", "Frame1", 1440, 1800, 4815, 285}, {"Label5", "Frame1", 240, 2280, 1455, 255},
        {"txtminfo", "Frame1", 240, 2640, 6015, 1335},    {"cmdadd", "Frame2", 240, 240, 1935, 375},
        {"cmdupdate", "Frame2", 240, 720, 1935, 375},     {"cmdcupdate", "Frame2", 240, 1200, 1935, 375},
        {"cmdedit", "Frame2", 240, 1680, 1935, 375},      {"cmddelete", "Frame2", 240, 2160, 1935, 375},
        {"cmdpreview", "Frame2", 240, 2760, 1935, 375},   {"cmdsearch", "Frame2", 240, 3240, 1935, 375},
        {"cmdexit", "Frame2", 240, 3720, 1935, 375},
    };
    // The control name doubles as the row tag, so a failure names the control. The QRect only
    // carries four twip numbers here; it is not yet a pixel rectangle.
    for (const Row& r : rows)
        QTest::newRow(r.name) << QString::fromLatin1(r.name) << QString::fromLatin1(r.parent)
                              << QRect(r.l, r.t, r.w, r.h);
}

void TestFrmtresk::geometry()
{
    QFETCH(QString, name);
    QFETCH(QString, parent);
    QFETCH(QRect, twipsRect);
    Editor e;
    // findChild searches the whole tree and would find a control under any parent. The parent is
    // therefore checked separately, as the coordinates mean nothing without it.
    auto* w = e.w()->findChild<QWidget*>(name);
    QVERIFY(w);
    QCOMPARE(w->parentWidget()->objectName(), parent);
    // The expected rectangle goes through ui::twipsRect, so the table stays in twips and does not
    // depend on how many pixels a twip makes.
    QCOMPARE(w->geometry(), ui::twipsRect(twipsRect.x(), twipsRect.y(), twipsRect.width(), twipsRect.height()));
}

void TestFrmtresk::captionsAndTips_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("tip");

    QTest::newRow("Label8") << "Label8"
                            << "?"
                            << "About";
    QTest::newRow("Label6") << "Label6"
                            << "Record Number:"
                            << "";
    // The caption is empty because the test opens an empty table, so there is no record number to
    // show. The same holds for the five text boxes below.
    QTest::newRow("lblnum") << "lblnum"
                            << ""
                            << "Record Number";
    QTest::newRow("Frame1") << "Frame1"
                            << "Descriptions:"
                            << "";
    QTest::newRow("Frame2") << "Frame2"
                            << "Options:"
                            << "";
    QTest::newRow("Label1") << "Label1"
                            << "Domain Name:"
                            << "";
    QTest::newRow("Label2") << "Label2"
                            << "E-Mail:"
                            << "";
    QTest::newRow("Label4") << "Label4"
                            << "Account Name:"
                            << "";
    QTest::newRow("Label3") << "Label3"
                            << "Password:"
                            << "";
    QTest::newRow("Label5") << "Label5"
                            << "More Information:"
                            << "";
    QTest::newRow("txtdname") << "txtdname"
                              << ""
                              << "Domain Name";
    QTest::newRow("txtemail") << "txtemail"
                              << ""
                              << "It Could Be The E-Mail You Used When You Created The Account";
    QTest::newRow("txtaname") << "txtaname"
                              << ""
                              << "Account Name";
    QTest::newRow("txtpassword") << "txtpassword"
                                 << ""
                                 << "Account Password";
    QTest::newRow("txtminfo") << "txtminfo"
                              << ""
                              << "Add More Information About The Account You Created";
    QTest::newRow("cmdadd") << "cmdadd"
                            << "Add New"
                            << "Click To Add A New Account Description";
    QTest::newRow("cmdupdate") << "cmdupdate"
                               << "Update"
                               << "Click To Update Current Descriptions (Enter)";
    QTest::newRow("cmdcupdate") << "cmdcupdate"
                                << "Cancel Update"
                                << "Click To Cancel Update For Current Account Information (Escape)";
    QTest::newRow("cmdedit") << "cmdedit"
                             << "Edit"
                             << "ClickTo Edit Information";
    QTest::newRow("cmddelete") << "cmddelete"
                               << "Delete"
                               << "Click To Delete An Account Information";
    QTest::newRow("cmdpreview") << "cmdpreview"
                                << "Print Preview"
                                << "Click To Print Preview The Account Information";
    QTest::newRow("cmdsearch") << "cmdsearch"
                               << "Search"
                               << "Click To Search For Account Information";
    QTest::newRow("cmdexit") << "cmdexit"
                             << "Exit"
                             << "Click To Exit The Tresk";
}

// Reads the visible text with the accessor of whichever widget class the name turns out to be. A
// class not listed leaves the text empty, so a row that expects a caption then fails.
void TestFrmtresk::captionsAndTips()
{
    QFETCH(QString, name);
    QFETCH(QString, caption);
    QFETCH(QString, tip);
    Editor e; // an empty table: every bound box is empty
    auto* w = e.w()->findChild<QWidget*>(name);
    QVERIFY(w);
    QCOMPARE(w->toolTip(), tip);
    QString shown;
    if (auto* l = qobject_cast<QLabel*>(w)) {
        shown = l->text();
        // Nothing clipped: the caption fits its label.
        QVERIFY2(l->fontMetrics().horizontalAdvance(shown) <= l->width(), qPrintable(shown));
    } else if (auto* b = qobject_cast<QPushButton*>(w))
        shown = b->text();
    else if (auto* g = qobject_cast<QGroupBox*>(w))
        shown = g->title();
    else if (auto* t = qobject_cast<QLineEdit*>(w))
        shown = t->text();
    else if (auto* p = qobject_cast<QPlainTextEdit*>(w))
        shown = p->toPlainText();
    QCOMPARE(shown, caption);
}

void TestFrmtresk::fonts()
{
    Editor e;
    auto* mark = child<QLabel>(e.w(), "Label8");
    QCOMPARE(mark->font().family(), QStringLiteral("Times New Roman"));
    // pointSizeF() is needed because pointSize() returns an integer and would lose the quarter
    // point.
    QCOMPARE(mark->font().pointSizeF(), 20.25);
    QVERIFY(mark->font().bold());
    QCOMPARE(mark->pos(), QPoint(ui::twips(120), ui::twips(120)));
    QCOMPARE(mark->size(), mark->sizeHint()); // sizes itself to its text
    QCOMPARE(e.data()->caption(), QString(36, ' ') + "Search Through Database");
    // The record number reads like a text box: window colours and a border.
    QCOMPARE(e.number()->palette().color(QPalette::Window), e.number()->palette().color(QPalette::Base));
    // A plain child widget paints its Window colour only when autoFillBackground is on, so the
    // palette check above would prove little without this one.
    QVERIFY(e.number()->autoFillBackground());
    QVERIFY(e.number()->frameShape() != QFrame::NoFrame);
    auto* line = child<QFrame>(e.w(), "Line1");
    QCOMPARE(line->parentWidget()->objectName(), QStringLiteral("Frame2"));
    QCOMPARE(line->frameShape(), QFrame::HLine);
    QCOMPARE(line->geometry().left(), ui::twips(120));
    // QRect::right() is left + width - 1, so adding 1 gives the true edge. At 15 twips to the
    // pixel the line starts at 8 and is 144 wide: right() is 151 and the edge 152, which is 2280
    // twips.
    QCOMPARE(line->geometry().right() + 1, ui::twips(2280));
    QCOMPARE(line->geometry().top(), ui::twips(2640));
}

// ---------------------------------------------------------------------------------------------
// Binding and navigation

void TestFrmtresk::emptyTableShowsNothing()
{
    Editor e;
    QCOMPARE(e.texts(), QStringList({"", "", "", "", ""}));
    QCOMPARE(e.number()->text(), QString());
    // With no record to show, the window still opens in view mode with its boxes locked.
    QVERIFY(e.fieldsLocked());
    QVERIFY(!e.editMode());
}

void TestFrmtresk::bindingFollowsNavigation()
{
    Editor e(sampleRows());
    const auto rows = e.vault.rows();
    // Compares all five boxes and the record number with the row read straight from the vault. The
    // number shown is the row's id, not its position in the table. A failure here leaves the
    // lambda only, so later steps still run.
    auto shows = [&](size_t i) {
        QCOMPARE(e.texts(), values(rows[i]));
        QCOMPARE(e.number()->text(), QString::number(rows[i].id));
    };
    shows(0);
    e.navigate("Next");
    shows(1);
    // Last must land on index 2, so this test relies on sampleRows() giving exactly three rows.
    e.navigate("Last");
    shows(2);
    e.navigate("Next"); // on from the last record keeps it
    shows(2);
    e.navigate("Previous");
    shows(1);
    e.navigate("First");
    shows(0);
    // Going back from the first record keeps it, the mirror of Next at the end.
    e.navigate("Previous");
    shows(0);
}

void TestFrmtresk::focusOrder()
{
    Editor e(sampleRows());
    QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(e.line("txtdname")));
    // Notes the focused control's name, then sends it a Tab, sixteen times. Each key goes to
    // whatever has the focus at that moment, so the list is the real tab chain. It also shows that
    // Tab leaves the notes box instead of being typed into it.
    auto walk = [&] {
        QStringList names;
        for (int i = 0; i < 16; ++i) {
            names << QApplication::focusWidget()->objectName();
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        }
        return names;
    };
    // View mode has fifteen stops, so the sixteenth name proves that the chain wraps round to the
    // first box. Update and Cancel Update are missing because disabled controls are skipped.
    QCOMPARE(walk(), QStringList({"txtdname", "txtemail", "txtaname", "txtpassword", "txtminfo", "cmdadd", "cmdedit",
                                  "cmddelete", "cmdpreview", "cmdsearch", "cmdexit", "First", "Previous", "Next",
                                  "Last", "txtdname"}));
    e.click("cmdedit");
    // The first walk ends with the focus past txtdname. Edit must bring it back, and the second
    // walk may start only after that.
    QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(e.line("txtdname")));
    // Edit mode has eleven stops: five boxes, two buttons and four navigation buttons. Sixteen
    // steps therefore make one full round and repeat the five boxes.
    QCOMPARE(walk(), QStringList({"txtdname", "txtemail", "txtaname", "txtpassword", "txtminfo", "cmdupdate",
                                  "cmdcupdate", "First", "Previous", "Next", "Last", "txtdname", "txtemail", "txtaname",
                                  "txtpassword", "txtminfo"}));
}

// ---------------------------------------------------------------------------------------------
// Modes

void TestFrmtresk::controlStates_data()
{
    QTest::addColumn<QStringList>("clicks");
    QTest::addColumn<bool>("locked");
    // cmdadd, cmdupdate, cmdcupdate, cmdedit, cmddelete, cmdpreview, cmdsearch, cmdexit
    QTest::addColumn<QList<bool>>("enabled");

    // The two lists are exact opposites: a button enabled in one mode is disabled in the other.
    // Their order must match that of Buttons, which the test walks by index.
    const QList<bool> view{true, false, false, true, true, true, true, true};
    const QList<bool> edit{false, true, true, false, false, false, false, false};
    QTest::newRow("opened") << QStringList{} << true << view;
    QTest::newRow("Add New") << QStringList{"cmdadd"} << false << edit;
    QTest::newRow("Edit") << QStringList{"cmdedit"} << false << edit;
    QTest::newRow("Add New, Cancel Update") << QStringList{"cmdadd", "cmdcupdate"} << true << view;
    QTest::newRow("Edit, Cancel Update") << QStringList{"cmdedit", "cmdcupdate"} << true << view;
    // Update with nothing changed must also end edit mode.
    QTest::newRow("Edit, Update") << QStringList{"cmdedit", "cmdupdate"} << true << view;
}

void TestFrmtresk::controlStates()
{
    QFETCH(QStringList, clicks);
    QFETCH(bool, locked);
    QFETCH(QList<bool>, enabled);
    Editor e(sampleRows());
    for (const QString& c : clicks)
        e.click(qPrintable(c));
    for (const char* name : FieldBoxes) {
        auto* box = e.w()->findChild<QWidget*>(name);
        // QLineEdit and QPlainTextEdit each declare their own isReadOnly() with no common base for
        // it, so the box has to be cast to its real class first.
        const bool ro = qobject_cast<QLineEdit*>(box) ? qobject_cast<QLineEdit*>(box)->isReadOnly()
                                                      : qobject_cast<QPlainTextEdit*>(box)->isReadOnly();
        QCOMPARE(ro, locked);
    }
    QList<bool> actual;
    for (const char* name : Buttons)
        actual << e.button(name)->isEnabled();
    QCOMPARE(actual, enabled);
    // The navigation bar is usable in both modes.
    QVERIFY(e.data()->isEnabled());
    QVERIFY(child<QToolButton>(e.data(), "Next")->isEnabled());
    // Each mode change, leaving edit mode included, puts the focus in the first box. The row
    // without clicks is left out because it changes no mode.
    if (!clicks.isEmpty())
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(e.line("txtdname")));
}

void TestFrmtresk::inputLimits_data()
{
    QTest::addColumn<QString>("box");
    QTest::addColumn<int>("limit");
    QTest::newRow("txtdname") << "txtdname" << 39;
    QTest::newRow("txtemail") << "txtemail" << 39;
    QTest::newRow("txtaname") << "txtaname" << 39;
    QTest::newRow("txtpassword") << "txtpassword" << 39;
    QTest::newRow("txtminfo") << "txtminfo" << 488;
}

// Tries each box twice: locked, where keys must do nothing, and after Add New, where text must
// stop exactly at the limit.
void TestFrmtresk::inputLimits()
{
    QFETCH(QString, box);
    QFETCH(int, limit);
    Editor e(sampleRows());
    const QByteArray name = box.toLatin1();

    // Locked: typing changes nothing.
    const QString before = e.text(name);
    if (box == "txtminfo")
        QTest::keyClicks(e.notes(), "zz");
    else
        QTest::keyClicks(e.line(name), "zz");
    QCOMPARE(e.text(name), before);

    e.click("cmdadd");
    QString typed;
    // Types twelve characters too many, running through the alphabet so that a misplaced cut
    // shows. For a limit of 39, 51 are typed and the 39 kept end in "m"; the next would have been
    // "n".
    for (int i = 0; i < limit + 12; ++i)
        typed += QChar('a' + i % 26);
    e.type(name, typed);
    QCOMPARE(e.text(name), typed.left(limit));
    if (box == "txtminfo") {
        // A line break counts as a character and is refused at the limit too.
        QTest::keyClick(e.notes(), Qt::Key_Return);
        QCOMPARE(e.notes()->toPlainText(), typed.left(limit));
        // Room made by deleting lets typing go on.
        QTest::keyClick(e.notes(), Qt::Key_Backspace);
        // Backspace brings 488 characters down to 487, so the line break fits as the 488th.
        QTest::keyClick(e.notes(), Qt::Key_Return);
        QCOMPARE(e.notes()->toPlainText(), typed.left(limit - 1) + "\n");
    }
}

void TestFrmtresk::notesPasteThatDoesNotFitIsRefused()
{
    Editor e;
    // Add New unlocks the box first, since a read-only editor ignores paste.
    e.click("cmdadd");
    QApplication::clipboard()->setText(QString(600, 'p'));
    e.notes()->setFocus();
    e.notes()->paste();
    QCOMPARE(e.notes()->toPlainText(), QString()); // refused whole, never cut
    // The refusal must show exactly one message. The check polls because the message may arrive
    // after paste() has returned.
    QTRY_COMPARE(e.dialogs.messages().size(), 1);
    // Exactly the limit, into a box that is still empty, so it has to be accepted whole.
    QApplication::clipboard()->setText(QString(488, 'p'));
    e.notes()->paste();
    QCOMPARE(e.notes()->toPlainText(), QString(488, 'p'));
    e.notes()->selectAll();
    e.notes()->paste(); // a selection makes room for what replaces it
    QCOMPARE(e.notes()->toPlainText(), QString(488, 'p'));
    // Still the one message from the 600-character paste: neither of the pastes that fit raised
    // another.
    QCOMPARE(e.dialogs.messages().size(), 1);
}

// ---------------------------------------------------------------------------------------------
// The "?" mark

void TestFrmtresk::questionMarkColour()
{
    Editor e(sampleRows());
    auto* mark = child<QLabel>(e.w(), "Label8");
    const QColor yellow(192, 192, 0);
    QCOMPARE(foreColour(mark), QColor(Qt::black));
    QCOMPARE(mark->cursor().shape(), ui::wandCursor().shape());

    // A point to hover, in the widget's own coordinates, and the colour the mark must have
    // afterwards.
    struct Step {
        QWidget* over;
        QPoint at;
        QColor expected;
    };
    auto* frame1 = child<QGroupBox>(e.w(), "Frame1");
    auto* frame2 = child<QGroupBox>(e.w(), "Frame2");
    // The order matters, since each step starts from the colour the last one left. The mark is
    // hovered again between the two black steps, so both have to turn it back from yellow. The
    // frame and window points lie near the bottom edge, below the controls they hold. For the
    // notes the viewport is used, as that is the part of a scroll area that receives the mouse.
    const Step steps[] = {
        {mark, mark->rect().center(), yellow},
        {frame2, QPoint(5, frame2->height() - 5), yellow},      // the Options frame
        {e.data(), e.data()->rect().center(), yellow},          // the data control
        {child<QLabel>(e.w(), "Label6"), QPoint(3, 3), yellow}, // another label
        {e.number(), QPoint(3, 3), yellow},
        {child<QLabel>(e.w(), "Label1"), QPoint(3, 3), yellow},
        {e.line("txtdname"), QPoint(10, 5), yellow},
        {e.notes()->viewport(), QPoint(10, 10), yellow},
        {frame1, QPoint(frame1->width() / 2, frame1->height() - 6), Qt::black}, // Frame1's own background
        {mark, mark->rect().center(), yellow},
        {e.w(), QPoint(e.w()->width() / 2, e.w()->height() - 4), Qt::black}, // the window's background
    };
    for (const Step& s : steps) {
        // The colour may change only once the move has been processed, so the next line polls for
        // it.
        QTest::mouseMove(s.over, s.at);
        QTRY_COMPARE(foreColour(mark), s.expected);
    }
}

void TestFrmtresk::questionMarkOpensAbout()
{
    Editor e;
    auto* mark = child<QLabel>(e.w(), "Label8");
    QTest::mouseClick(mark, Qt::LeftButton, {}, mark->rect().center());
    QWidget* about = nullptr;
    // The assignment is inside the polled expression, so the lookup is repeated until the window
    // appears and its pointer is then kept.
    QTRY_VERIFY((about = visibleWindow("frmabout")));
    // While the About window is open the main window is disabled but stays on screen.
    QVERIFY(!e.w()->isEnabled());
    QVERIFY(!e.w()->isHidden());
    // The About window must be destroyed on closing, not just hidden. Only a guarded pointer can
    // show that without touching a dead object.
    QPointer<QWidget> guard(about);
    // A click on its background closes it and gives the main window back.
    QTest::mouseClick(about, Qt::LeftButton, {}, QPoint(2, about->height() - 2));
    QTRY_VERIFY(!guard);
    QVERIFY(e.w()->isEnabled());
}

void TestFrmtresk::secondaryWindows_data()
{
    QTest::addColumn<QString>("button");
    QTest::newRow("Search") << "cmdsearch";
    QTest::newRow("Print Preview") << "cmdpreview";
}

void TestFrmtresk::secondaryWindows()
{
    QFETCH(QString, button);
    Editor e(sampleRows());
    // Taken before the click, so that a window can be recognised as new by its absence from this
    // list.
    const QWidgetList before = QApplication::topLevelWidgets();
    e.click(qPrintable(button));
    // It opens modeless, holds the main window disabled, and gives it back when it closes.
    QWidget* opened = nullptr;
    // The lambda runs again at each poll. It accepts a visible top-level window that is neither
    // the main window nor in the earlier list, and leaves it in opened for the steps below.
    QTRY_VERIFY([&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible() && w != e.w() && !before.contains(w))
                opened = w;
        return opened != nullptr;
    }());
    QVERIFY(e.dialogs.messages().isEmpty());
    QVERIFY(!e.w()->isEnabled());
    opened->close();
    // The main window is released in response to the close, perhaps only after further events,
    // hence the polling.
    QTRY_VERIFY(e.w()->isEnabled());
}

// Supplies main() with a QApplication, which widgets need. The .moc include after it is required
// because the Q_OBJECT class is defined in a source file, not a header.
QTEST_MAIN(TestFrmtresk)
#include "test_frmtresk.moc"
