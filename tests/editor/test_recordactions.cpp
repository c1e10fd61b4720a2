// The main window's record actions: Auto-Type on Ctrl+V in view mode only, and the record boxes'
// context menus that list the record actions below the boxes' own entries.
#include "editorfixture.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QMenu>

using namespace editor_tests;

namespace {

// Opens a box's context menu as a right click would, and returns it.
QMenu* openMenu(QWidget* box)
{
    QWidget* target = box;
    if (auto* notes = qobject_cast<QPlainTextEdit*>(box))
        target = notes->viewport();
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5), target->mapToGlobal(QPoint(5, 5)));
    QApplication::sendEvent(target, &event);
    return qobject_cast<QMenu*>(QApplication::activePopupWidget());
}

QStringList entries(const QList<QAction*>& actions)
{
    QStringList out;
    for (QAction* a : actions)
        out << (a->isSeparator() ? QStringLiteral("--") : a->text());
    return out;
}

// The box's own entries, as it builds them itself.
QStringList standardEntries(QWidget* box)
{
    std::unique_ptr<QMenu> menu;
    if (auto* line = qobject_cast<QLineEdit*>(box))
        menu.reset(line->createStandardContextMenu());
    else
        menu.reset(static_cast<QPlainTextEdit*>(box)->createStandardContextMenu(QPoint(5, 5)));
    return entries(menu->actions());
}

const QString NoDisplay = QStringLiteral("Auto-type is not available: there is no X11 display to type into.");

} // namespace

class TestRecordActions : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // No X11 here, whatever the machine running the tests has: the answer is known.
        qunsetenv("DISPLAY");
        qunsetenv("WAYLAND_DISPLAY");
    }

    void autoTypeIsCtrlVInViewModeOnly()
    {
        Editor e(sampleRows());
        QAction* act = e.window->actAutoType;
        QVERIFY(act);
        QCOMPARE(act->shortcut(), QKeySequence(QStringLiteral("Ctrl+V")));
        QSignalSpy triggered(act, &QAction::triggered);

        for (const char* name : FieldBoxes) {
            QWidget* box = e.w()->findChild<QWidget*>(QLatin1String(name));
            box->setFocus();
            QTest::keyClick(box, Qt::Key_V, Qt::ControlModifier);
        }
        QCOMPARE(triggered.count(), 5);
        // Without X11 it says so and nothing else happens: the window stays as it was.
        QCOMPARE(e.dialogs.messageTexts(), QStringList(5, NoDisplay));
        QVERIFY(!e.w()->isMinimized());
        QCOMPARE(e.texts(), values(e.vault.rows()[0]));

        // Edit mode: Ctrl+V pastes as it always did.
        e.dialogs.clear();
        e.click("cmdedit");
        QVERIFY(!act->isEnabled());
        QGuiApplication::clipboard()->setText(QStringLiteral("pasted"));
        e.line("txtaname")->selectAll();
        QTest::keyClick(e.line("txtaname"), Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(e.line("txtaname")->text(), QStringLiteral("pasted"));
        QCOMPARE(triggered.count(), 5);
        QVERIFY(e.dialogs.calls.isEmpty());
        e.click("cmdcupdate");
        QVERIFY(act->isEnabled());
    }

    void recordBoxesListTheRecordActions_data()
    {
        QTest::addColumn<bool>("edit");
        QTest::addColumn<bool>("otherFeatures");
        QTest::newRow("view mode") << false << false;
        QTest::newRow("edit mode") << true << false;
        QTest::newRow("view mode, with the actions of other features") << false << true;
        QTest::newRow("edit mode, with the actions of other features") << true << true;
    }

    void recordBoxesListTheRecordActions()
    {
        QFETCH(bool, edit);
        QFETCH(bool, otherFeatures);
        Editor e(sampleRows());
        // Stand-ins for the actions other features put on the window, found by name.
        QList<QAction*> others;
        if (otherFeatures) {
            for (const char* name : {"actLock", "actGeneratePassword", "actCopyEMail", "actCopyPassword"}) {
                auto* a = new QAction(QString::fromLatin1(name).mid(3), e.w());
                a->setObjectName(QLatin1String(name));
                a->setShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+%1").arg(QLatin1Char(name[3]))));
                others << a;
            }
        }
        if (edit)
            e.click("cmdedit");

        for (const char* name : FieldBoxes) {
            QWidget* box = e.w()->findChild<QWidget*>(QLatin1String(name));
            QStringList expected = standardEntries(box);
            QStringList record;
            if (otherFeatures)
                record << "CopyPassword" << "CopyEMail";
            if (!edit)
                record << "Auto-Type";
            if (otherFeatures && edit && QByteArray(name) == "txtpassword")
                record << "GeneratePassword";
            if (otherFeatures)
                record << "Lock";
            const qsizetype own = expected.size();
            if (!record.isEmpty())
                expected << "--" << record;

            QMenu* menu = openMenu(box);
            QVERIFY2(menu, name);
            QCOMPARE(entries(menu->actions()), expected);
            for (QAction* a : menu->actions().mid(own + 1)) {
                QVERIFY(!a->shortcut().isEmpty());
                QVERIFY(a->isShortcutVisibleInContextMenu());
                // The entry is the window's own action, so it does what the shortcut does.
                QVERIFY(a == e.window->actAutoType || others.contains(a));
            }
            menu->close();
            QTRY_VERIFY(!QApplication::activePopupWidget());
        }
    }

    void menuEntryRunsTheAction()
    {
        Editor e(sampleRows());
        QMenu* menu = openMenu(e.line("txtpassword"));
        QVERIFY(menu);
        QAction* entry = menu->actions().last();
        QCOMPARE(entry, e.window->actAutoType);
        QCOMPARE(entry->shortcut().toString(QKeySequence::NativeText), QStringLiteral("Ctrl+V"));
        entry->trigger();
        menu->close();
        QCOMPARE(e.dialogs.messageTexts(), QStringList{NoDisplay});
    }
};

QTEST_MAIN(TestRecordActions)
#include "test_recordactions.moc"
