// SPDX-License-Identifier: GPL-3.0-or-later
// What a screen reader finds in every window: each control the keyboard reaches, in the order Tab
// reaches it, has a name and the role of what it is; captions are tied to their text boxes; and the
// controls the keyboard does not reach (the navigation bar, the "?" mark, read-only fields) are named.

#include "editorfixture.h"

#include "about/frmabout.h"
#include "app/setupdialog.h"
#include "lock/frmsecpass.h"

#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QPointer>
#include <QPrintPreviewDialog>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolBar>

using namespace editor_tests;
using testing_support::record;

namespace {

struct Expected {
    const char* objectName; // empty: any widget of the right role and name
    QAccessible::Role role;
    const char* name;
};

QAccessibleInterface* accessible(QObject* o)
{
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(o);
    if (!iface)
        qFatal("no accessible interface for %s", qPrintable(o->objectName()));
    return iface;
}

QString nameOf(QObject* o)
{
    return accessible(o)->text(QAccessible::Name);
}

QString describe(QWidget* w)
{
    return QStringLiteral("%1 (%2, \"%3\")")
        .arg(w->objectName(), QLatin1String(w->metaObject()->className()), nameOf(w));
}

// The round of widgets Tab visits, from the one that has the focus (or, when that one is not in
// the round, from the first one Tab reaches that is).
QList<QWidget*> tabChain(QWidget* window)
{
    QList<QWidget*> chain;
    QWidget* w = QApplication::focusWidget();
    if (!w || w->window() != window)
        return chain;
    while (w && !chain.contains(w) && chain.size() < 60) {
        chain.append(w);
        QTest::keyClick(w, Qt::Key_Tab);
        w = QApplication::focusWidget();
    }
    return w ? chain.mid(chain.indexOf(w)) : chain;
}

QWidget* showAndFocus(QWidget* window, QWidget* first = nullptr)
{
    window->show();
    window->activateWindow();
    if (!QTest::qWaitForWindowActive(window))
        qWarning("%s did not become active", qPrintable(window->objectName()));
    if (first)
        first->setFocus(Qt::TabFocusReason);
    return window;
}

// Each control Tab reaches, in order, is the expected one with its role and name.
void checkTabChain(QWidget* window, const std::vector<Expected>& expected)
{
    const QList<QWidget*> chain = tabChain(window);
    QStringList seen;
    for (QWidget* w : chain)
        seen << describe(w);
    QVERIFY2(chain.size() == qsizetype(expected.size()), qPrintable(seen.join(QStringLiteral(" -> "))));
    for (size_t i = 0; i < expected.size(); ++i) {
        QWidget* w = chain[qsizetype(i)];
        const Expected& e = expected[i];
        if (*e.objectName)
            QVERIFY2(w->objectName() == QLatin1String(e.objectName), qPrintable(seen.join(QStringLiteral(" -> "))));
        QVERIFY2(accessible(w)->role() == e.role, qPrintable(describe(w)));
        QCOMPARE(nameOf(w), QString::fromUtf8(e.name));
    }
}

// Every control Tab reaches has a name, and no role a screen reader cannot use.
void checkAllNamed(QWidget* window)
{
    const QList<QWidget*> chain = tabChain(window);
    QVERIFY(!chain.isEmpty());
    for (QWidget* w : chain) {
        const QAccessible::Role role = accessible(w)->role();
        // On Linux a combo box's name is its value; its description says what it is for.
        const QString name = role == QAccessible::ComboBox ? accessible(w)->text(QAccessible::Description) : nameOf(w);
        QVERIFY2(!name.trimmed().isEmpty(), qPrintable(describe(w)));
        QVERIFY2(role != QAccessible::NoRole && role != QAccessible::Client, qPrintable(describe(w)));
    }
}

void checkNamed(QWidget* window, const std::vector<Expected>& expected)
{
    for (const Expected& e : expected) {
        QWidget* w = nullptr;
        for (QWidget* c : window->findChildren<QWidget*>())
            if (*e.objectName ? c->objectName() == QLatin1String(e.objectName) : nameOf(c) == QLatin1String(e.name))
                w = c;
        QVERIFY2(w, *e.objectName ? e.objectName : e.name);
        QVERIFY2(accessible(w)->role() == e.role, qPrintable(describe(w)));
        QCOMPARE(nameOf(w), QString::fromUtf8(e.name));
    }
}

// The caption label is the text box's label, both ways round, as a screen reader asks for it.
void checkLabelled(QWidget* window, const char* label, const char* box)
{
    auto* l = child<QLabel>(window, label);
    QWidget* b = child<QWidget>(window, box);
    QCOMPARE(l->buddy(), b);
    bool found = false;
    for (const auto& [other, relation] : accessible(b)->relations(QAccessible::Label))
        found = found || other->object() == l;
    QVERIFY2(found, box);
}

QWidget* visibleWindow(const char* name)
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && w->objectName() == QLatin1String(name))
            return w;
    return nullptr;
}

} // namespace

class TestAccessibility : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QAccessible::setActive(true); }

    void mainWindow()
    {
        Editor e({record("site.example", "ana@mail.example", "ana", "pw", "notes")});
        showAndFocus(e.w());
        QCOMPARE(accessible(e.w())->role(), QAccessible::Window);
        QCOMPARE(nameOf(e.w()), QStringLiteral("Tresk"));
        // In view mode "Update" and "Cancel Update" are disabled, so Tab passes them by; the
        // navigation bar comes last.
        checkTabChain(e.w(), {{"txtdname", QAccessible::EditableText, "Domain Name"},
                              {"txtemail", QAccessible::EditableText, "E-Mail"},
                              {"txtaname", QAccessible::EditableText, "Account Name"},
                              {"txtpassword", QAccessible::EditableText, "Password"},
                              {"txtminfo", QAccessible::EditableText, "More Information"},
                              {"cmdadd", QAccessible::Button, "Add New"},
                              {"cmdedit", QAccessible::Button, "Edit"},
                              {"cmddelete", QAccessible::Button, "Delete"},
                              {"cmdpreview", QAccessible::Button, "Print Preview"},
                              {"cmdsearch", QAccessible::Button, "Search"},
                              {"cmdexit", QAccessible::Button, "Exit"},
                              {"First", QAccessible::Button, "First"},
                              {"Previous", QAccessible::Button, "Previous"},
                              {"Next", QAccessible::Button, "Next"},
                              {"Last", QAccessible::Button, "Last"}});
        // Reached with the mouse or a screen reader's own navigation, not with Tab.
        checkNamed(e.w(), {{"Label8", QAccessible::StaticText, "About"},
                           {"lblnum", QAccessible::StaticText, "Record Number"},
                           {"Adodc1", QAccessible::Client, "Search Through Database"},
                           {"First", QAccessible::Button, "First"},
                           {"Previous", QAccessible::Button, "Previous"},
                           {"Next", QAccessible::Button, "Next"},
                           {"Last", QAccessible::Button, "Last"},
                           {"Frame1", QAccessible::Grouping, "Descriptions:"},
                           {"Frame2", QAccessible::Grouping, "Options:"}});
        for (const auto& [label, box] :
             {std::pair{"Label1", "txtdname"}, std::pair{"Label2", "txtemail"}, std::pair{"Label4", "txtaname"},
              std::pair{"Label3", "txtpassword"}, std::pair{"Label5", "txtminfo"}, std::pair{"Label6", "lblnum"}})
            checkLabelled(e.w(), label, box);

        // The record fields say they are read-only until "Edit", and that they can be typed in after.
        for (const char* box : FieldBoxes)
            QVERIFY2(accessible(child<QWidget>(e.w(), box))->state().readOnly, box);
        e.click("cmdedit");
        for (const char* box : FieldBoxes)
            QVERIFY2(!accessible(child<QWidget>(e.w(), box))->state().readOnly, box);
        QVERIFY(accessible(e.number())->state().readOnly);
        // In edit mode Tab reaches "Update" and "Cancel Update" and passes the disabled buttons by.
        e.line("txtdname")->setFocus();
        checkTabChain(e.w(), {{"txtdname", QAccessible::EditableText, "Domain Name"},
                              {"txtemail", QAccessible::EditableText, "E-Mail"},
                              {"txtaname", QAccessible::EditableText, "Account Name"},
                              {"txtpassword", QAccessible::EditableText, "Password"},
                              {"txtminfo", QAccessible::EditableText, "More Information"},
                              {"cmdupdate", QAccessible::Button, "Update"},
                              {"cmdcupdate", QAccessible::Button, "Cancel Update"},
                              {"First", QAccessible::Button, "First"},
                              {"Previous", QAccessible::Button, "Previous"},
                              {"Next", QAccessible::Button, "Next"},
                              {"Last", QAccessible::Button, "Last"}});
        e.click("cmdcupdate");
    }

    void searchWindow()
    {
        Editor e({record("site.example", "ana@mail.example", "ana", "pw", "notes")});
        e.click("cmdsearch");
        QWidget* w = nullptr;
        QTRY_VERIFY((w = visibleWindow("frmsearch")));
        showAndFocus(w);
        QCOMPARE(accessible(w)->role(), QAccessible::Window);
        checkTabChain(w, {{"DataGrid1", QAccessible::Table, "Records"},
                          {"Combo1", QAccessible::ComboBox, "Fields"},
                          {"Command1", QAccessible::Button, "Retrieve Fields"},
                          {"txtsearch", QAccessible::EditableText, "Search For"},
                          {"Command2", QAccessible::Button, "Search"},
                          {"Command3", QAccessible::Button, "Done"},
                          {"Command4", QAccessible::Button, "Exit"}});
        checkNamed(w, {{"lblresult", QAccessible::StaticText, "Result Number"},
                       {"Adodc1", QAccessible::Client, "Search"},
                       {"First", QAccessible::Button, "First"},
                       {"Last", QAccessible::Button, "Last"}});
        // On Linux Qt reads a combo box's value as its name; what it is for is its description.
        QCOMPARE(accessible(child<QWidget>(w, "Combo1"))->text(QAccessible::Description),
                 QStringLiteral("Search Field"));
        checkLabelled(w, "Label1", "txtsearch");
        checkLabelled(w, "Label2", "lblresult");
        QVERIFY(accessible(child<QWidget>(w, "lblresult"))->state().readOnly);

        // The grid's columns are named after the fields, and its cells read as the record.
        QAccessibleTableInterface* table = accessible(child<QTableView>(w, "DataGrid1"))->tableInterface();
        QVERIFY(table);
        QCOMPARE(table->columnCount(), int(store::FieldCount));
        QStringList headers;
        QAccessibleInterface* grid = accessible(child<QTableView>(w, "DataGrid1"));
        for (int i = 0; i < grid->childCount(); ++i)
            if (grid->child(i)->role() == QAccessible::ColumnHeader)
                headers << grid->child(i)->text(QAccessible::Name);
        QCOMPARE(headers, QStringList({"ID", "DomainName", "EMail", "AccountName", "Password", "MoreInformation"}));
        QCOMPARE(table->cellAt(0, 1)->text(QAccessible::Name), QStringLiteral("site.example"));
        QTest::mouseClick(child<QPushButton>(w, "Command4"), Qt::LeftButton);
    }

    void printPreview()
    {
        Editor e({record("site.example", "ana@mail.example", "ana", "pw", "notes")});
        e.click("cmdpreview");
        QWidget* w = nullptr;
        QTRY_VERIFY((w = visibleWindow("DataReport1")));
        showAndFocus(w);
        // The zoom box shows its value once the page is laid out; a screen reader reads that value.
        for (QComboBox* zoom : w->findChildren<QComboBox*>())
            QTRY_VERIFY(!zoom->currentText().isEmpty());
        checkAllNamed(w);
        checkNamed(w, {{"", QAccessible::Graphic, "Page Preview"}, {"", QAccessible::EditableText, "Page Number"}});

        // The tool bar's buttons (not reached by Tab) say what they do.
        auto* bar = w->findChild<QToolBar*>();
        QVERIFY(bar);
        int buttons = 0;
        for (QToolButton* b : bar->findChildren<QToolButton*>()) {
            if (!b->isVisible() || !b->defaultAction())
                continue;
            ++buttons;
            QVERIFY2(!nameOf(b).isEmpty(), qPrintable(describe(b)));
            QCOMPARE(accessible(b)->role(), b->isCheckable() ? QAccessible::CheckBox : QAccessible::Button);
        }
        QVERIFY(buttons >= 10);
        const QStringList names = [&] {
            QStringList n;
            for (QToolButton* b : bar->findChildren<QToolButton*>())
                n << nameOf(b);
            return n;
        }();
        QVERIFY2(names.contains(QStringLiteral("Print")), qPrintable(names.join(", ")));
        w->close();
    }

    void aboutWindow()
    {
        Editor e;
        QTest::mouseClick(child<QLabel>(e.w(), "Label8"), Qt::LeftButton);
        QWidget* w = nullptr;
        QTRY_VERIFY((w = visibleWindow("frmabout")));
        QCOMPARE(nameOf(w), QStringLiteral("About Tresk"));
        QCOMPARE(accessible(w)->role(), QAccessible::Window);
        // Nothing in it takes the focus; every text of it reads as it shows.
        for (QLabel* l : w->findChildren<QLabel*>()) {
            QCOMPARE(l->focusPolicy(), Qt::NoFocus);
            QCOMPARE(nameOf(l), l->text());
            QCOMPARE(accessible(l)->role(), QAccessible::StaticText);
        }
        w->close();
    }

    void secretSheet()
    {
        store::SheetPasswords p;
        p.databasePassword = QStringLiteral("0123");
        p.programPassword = QStringLiteral("daily");
        p.secretSheetPassword = QStringLiteral("recovery");
        lock::frmsecpass sheet(p);
        showAndFocus(&sheet, child<QWidget>(&sheet, "Text1"));
        checkTabChain(&sheet, {{"Text1", QAccessible::EditableText, "Secret Passwords"}});
        QCOMPARE(nameOf(&sheet), QStringLiteral("Secret Passwords:"));
        QCOMPARE(accessible(&sheet)->role(), QAccessible::Window);
    }

    void setUp()
    {
        QTemporaryDir dir;
        ScriptedDialogs dialogs;
        app::SetupDialog setup(dialogs, dir.filePath("tresk.json"), dir.filePath("Tresk.db"));
        showAndFocus(&setup, child<QWidget>(&setup, "txtprogram"));
        QCOMPARE(accessible(&setup)->role(), QAccessible::Dialog);
        const QList<QWidget*> chain = tabChain(&setup);
        QStringList names;
        for (QWidget* w : chain)
            names << nameOf(w);
        // The four fields in reading order, then the two buttons in the order the desktop lays them out.
        QCOMPARE(names.mid(0, 4), QStringList({"Program password", "Program password again", "Recovery password",
                                               "Recovery password again"}));
        QCOMPARE(QSet<QString>(names.begin() + 4, names.end()), QSet<QString>({"Create Vault", "Cancel"}));
        for (QWidget* w : chain.mid(0, 4))
            QCOMPARE(accessible(w)->role(), QAccessible::EditableText);
        for (QWidget* w : chain.mid(4))
            QCOMPARE(accessible(w)->role(), QAccessible::Button);
        // The form's captions are the fields' labels.
        for (QWidget* w : chain.mid(0, 4))
            QVERIFY2(!accessible(w)->relations(QAccessible::Label).isEmpty(), qPrintable(describe(w)));
    }

    void passwordBox()
    {
        // The box that asks for the start-up password, as the program shows it. What it finds is
        // kept while the box is open, and checked after it has closed.
        QWidget parent;
        showAndFocus(&parent);
        ui::QtDialogs dialogs;
        QString boxName, editName;
        bool password = false, labelled = false;
        QStringList unnamed;
        QTimer poll;
        connect(&poll, &QTimer::timeout, this, [&] {
            QWidget* box = QApplication::activeModalWidget();
            auto* edit = box ? box->findChild<QLineEdit*>() : nullptr;
            if (!edit || !edit->hasFocus())
                return;
            poll.stop();
            boxName = nameOf(box);
            editName = nameOf(edit);
            password = accessible(edit)->state().passwordEdit;
            labelled = !accessible(edit)->relations(QAccessible::Label).isEmpty();
            for (QWidget* w : tabChain(box))
                if (nameOf(w).trimmed().isEmpty())
                    unnamed << describe(w);
            box->close();
        });
        poll.start(20);
        dialogs.inputBox(QStringLiteral("Please Insert Password!, Attempt: 0."), QStringLiteral("Password Check"),
                         QStringLiteral("Password Goes Here"), true);
        QCOMPARE(boxName, QStringLiteral("Password Check"));
        QCOMPARE(editName, QStringLiteral("Password"));
        QVERIFY(password);
        QVERIFY(labelled);
        QVERIFY2(unnamed.isEmpty(), qPrintable(unnamed.join(", ")));
    }
};

QTEST_MAIN(TestAccessibility)
#include "test_accessibility.moc"
