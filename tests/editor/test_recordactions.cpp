// SPDX-License-Identifier: GPL-3.0-or-later
// The main window's record actions: Auto-Type on Ctrl+V in view mode only, and the record boxes'
// context menus that list the record actions below the boxes' own entries.
#include "editorfixture.h"

#include "clipboard/secretclipboard.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QMenu>
#include <QMimeData>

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
        QTest::newRow("view mode") << false;
        QTest::newRow("edit mode") << true;
    }

    void recordBoxesListTheRecordActions()
    {
        QFETCH(bool, edit);
        Editor e(sampleRows());
        if (edit)
            e.click("cmdedit");

        for (const char* name : FieldBoxes) {
            QWidget* box = e.w()->findChild<QWidget*>(QLatin1String(name));
            QStringList expected = standardEntries(box);
            const qsizetype own = expected.size();
            expected << "--";
            if (edit) {
                // The copies are view mode's; in edit mode the keys are the box's own again.
                expected << "Set Up Two-Factor Code…";
                if (QByteArray(name) == "txtpassword")
                    expected << "Generate Password";
            } else {
                expected << "Copy Password"
                         << "Copy Account Name"
                         << "Copy Domain Name"
                         << "Copy E-Mail"
                         << "Copy Two-Factor Code"
                         << "Show Two-Factor Code…"
                         << "Auto-Type";
            }
            expected << "Lock";

            QMenu* menu = openMenu(box);
            QVERIFY2(menu, name);
            QCOMPARE(entries(menu->actions()), expected);
            for (QAction* a : menu->actions().mid(own + 1)) {
                // The windows the two-factor entries open have no key of their own.
                if (!a->text().endsWith(QChar(0x2026)))
                    QVERIFY(!a->shortcut().isEmpty());
                QVERIFY(a->isShortcutVisibleInContextMenu());
                // The entry is the window's own action, so it does what the shortcut does.
                QCOMPARE(a->parent(), a->objectName() == "actGeneratePassword"
                                          ? static_cast<QObject*>(e.line("txtpassword"))
                                          : static_cast<QObject*>(e.w()));
                QVERIFY(e.w()->findChild<QAction*>(a->objectName()) == a);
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
        QAction* entry = nullptr;
        for (QAction* a : menu->actions())
            if (a->text() == "Auto-Type")
                entry = a;
        QCOMPARE(entry, e.window->actAutoType);
        QCOMPARE(entry->shortcut().toString(QKeySequence::NativeText), QStringLiteral("Ctrl+V"));
        entry->trigger();
        menu->close();
        QCOMPARE(e.dialogs.messageTexts(), QStringList{NoDisplay});
    }

    void menuEntriesDoWhatTheirKeysDo_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QString>("copied"); // empty for Lock
        QTest::newRow("Copy Password") << "Copy Password"
                                       << "pw-a";
        QTest::newRow("Copy Account Name") << "Copy Account Name"
                                           << "alice";
        QTest::newRow("Copy Domain Name") << "Copy Domain Name"
                                          << "alpha.example";
        QTest::newRow("Copy E-Mail") << "Copy E-Mail"
                                     << "a@mail.example";
        QTest::newRow("Lock") << "Lock"
                              << "";
    }

    void menuEntriesDoWhatTheirKeysDo()
    {
        QFETCH(QString, entry);
        QFETCH(QString, copied);
        Editor e(sampleRows());
        clipboard::SecretClipboard::instance().setClearAfter(std::chrono::seconds(0));
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
        QSignalSpy locks(e.window.get(), &frmtresk::lockRequested);

        QMenu* menu = openMenu(e.line("txtemail"));
        QVERIFY(menu);
        QAction* chosen = nullptr;
        for (QAction* a : menu->actions())
            if (a->text() == entry)
                chosen = a;
        QVERIFY(chosen);
        // Chosen as a person would: the menu closes and the action runs.
        menu->setActiveAction(chosen);
        QTest::keyClick(menu, Qt::Key_Return);
        QTRY_VERIFY(!QApplication::activePopupWidget());

        if (copied.isEmpty()) {
            QCOMPARE(locks.count(), 1);
            return;
        }
        QCOMPARE(QGuiApplication::clipboard()->text(), copied);
        const QMimeData* data = QGuiApplication::clipboard()->mimeData();
        QVERIFY(data && data->data(QLatin1String(clipboard::PasswordManagerHint)) == "secret");
        QCOMPARE(locks.count(), 0);
    }
};

QTEST_MAIN(TestRecordActions)
#include "test_recordactions.moc"
