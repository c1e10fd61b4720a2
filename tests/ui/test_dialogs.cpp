// SPDX-License-Identifier: GPL-3.0-or-later
// The real message and input boxes: what they show, their keys and names, and quiet boxes.
#include "ui/dialogs.h"

#include <QAccessible>
#include <QApplication>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <functional>

namespace {

// Runs `atBox` on the box once it is open and has the keyboard, from the program's own loop.
void whenOpen(QObject* context, const std::function<void(QWidget*)>& atBox)
{
    auto* poll = new QTimer(context);
    QObject::connect(poll, &QTimer::timeout, context, [poll, atBox] {
        QWidget* box = QApplication::activeModalWidget();
        if (!box || !box->isVisible() || !QApplication::focusWidget())
            return;
        poll->stop();
        poll->deleteLater();
        atBox(box);
    });
    poll->start(10);
}

QString boxText(QWidget* box)
{
    if (auto* m = qobject_cast<QMessageBox*>(box))
        return m->text();
    if (auto* i = qobject_cast<QInputDialog*>(box))
        return i->labelText();
    return {};
}

} // namespace

class TestDialogs : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { QAccessible::setActive(true); }

    // A message quoting a record or a file shows its controls as escapes, never raw, and as
    // plain text (a record holding "<b>" is not markup); the program's own line breaks stay.
    void controlsShownAsEscapes_data()
    {
        QTest::addColumn<QString>("prompt");
        QTest::addColumn<QString>("shown");
        QTest::newRow("NUL") << QStringLiteral("a") + QChar(0) + QStringLiteral("b") << "a\\0b";
        QTest::newRow("escape") << QStringLiteral("a\x1b[31mb") << "a\\x1b[31mb";
        QTest::newRow("DEL and C1") << QStringLiteral("a\x7f") + QChar(0x9b) << "a\\x7f\\x9b";
        QTest::newRow("separators") << QString(QChar(0x2028)) + QChar(0x2029) << "\\u2028\\u2029";
        QTest::newRow("line break and tab stay") << "one\ntwo\tthree"
                                                 << "one\ntwo\tthree";
        QTest::newRow("carriage return") << "one\rtwo"
                                         << "one\\rtwo";
    }
    void controlsShownAsEscapes()
    {
        QFETCH(QString, prompt);
        QFETCH(QString, shown);
        ui::QtDialogs dialogs;
        QString text, title, input;
        Qt::TextFormat format = Qt::AutoText;
        whenOpen(this, [&](QWidget* box) {
            text = boxText(box);
            title = box->windowTitle();
            format = static_cast<QMessageBox*>(box)->textFormat();
            QTest::keyClick(box, Qt::Key_Return);
        });
        dialogs.msgBox(prompt, ui::MB_ICONERROR, QStringLiteral("Error ") + prompt);
        QCOMPARE(text, shown);
        QVERIFY(title.startsWith(QStringLiteral("Error "))); // a title is one line: no control at all
        for (QChar c : title)
            QVERIFY2(c.unicode() >= 0x20 && c.unicode() != 0x7f && (c.unicode() < 0x80 || c.unicode() > 0x9f)
                         && c.unicode() != 0x2028 && c.unicode() != 0x2029,
                     qPrintable(title));
        QCOMPARE(format, Qt::PlainText);

        whenOpen(this, [&](QWidget* box) {
            input = boxText(box);
            QTest::keyClick(box, Qt::Key_Escape);
        });
        dialogs.inputBox(prompt, QStringLiteral("Input"), QString());
        QCOMPARE(input, shown);
    }

    // "Save the changes to this record?": Enter saves, Esc cancels, each button says its name.
    void saveDiscardCancel_data()
    {
        QTest::addColumn<QString>("press"); // a key, or a button's text
        QTest::addColumn<int>("answer");
        QTest::newRow("Enter") << "Enter" << ui::IDSAVE;
        QTest::newRow("Esc") << "Esc" << ui::IDCANCEL;
        QTest::newRow("Save") << "Save" << ui::IDSAVE;
        QTest::newRow("Discard") << "Discard" << ui::IDDISCARD;
        QTest::newRow("Cancel") << "Cancel" << ui::IDCANCEL;
        QTest::newRow("closed") << "close" << ui::IDCANCEL;
    }
    void saveDiscardCancel()
    {
        QFETCH(QString, press);
        QFETCH(int, answer);
        QWidget parent;
        parent.show();
        parent.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&parent));
        ui::QtDialogs dialogs;
        QStringList names;
        QString boxName;
        whenOpen(this, [&](QWidget* box) {
            boxName = QAccessible::queryAccessibleInterface(box)->text(QAccessible::Name);
            for (QPushButton* b : box->findChildren<QPushButton*>())
                names << QAccessible::queryAccessibleInterface(b)->text(QAccessible::Name);
            if (press == "Enter")
                QTest::keyClick(box, Qt::Key_Return);
            else if (press == "Esc")
                QTest::keyClick(box, Qt::Key_Escape);
            else if (press == "close")
                box->close();
            else
                for (QPushButton* b : box->findChildren<QPushButton*>())
                    if (b->text() == press)
                        QTest::mouseClick(b, Qt::LeftButton);
        });
        const int got = dialogs.msgBox(QStringLiteral("Save the changes to this record?"), ui::MB_SAVEDISCARDCANCEL,
                                       QStringLiteral("Tresk Message"));
        QCOMPARE(got, answer);
        QCOMPARE(boxName, QStringLiteral("Tresk Message"));
        names.sort();
        QCOMPARE(names, (QStringList{"Cancel", "Discard", "Save"}));
    }

    // "Do You Want To Save Before You Exit?": Yes and No only on screen; Escape and closing the
    // box are neither (back to editing), never No.
    void yesNoOrBack_data()
    {
        QTest::addColumn<QString>("press");
        QTest::addColumn<int>("answer");
        QTest::newRow("Enter") << "Enter" << ui::IDYES;
        QTest::newRow("Yes") << "Yes" << ui::IDYES;
        QTest::newRow("No") << "No" << ui::IDNO;
        QTest::newRow("Esc") << "Esc" << ui::IDCANCEL;
        QTest::newRow("closed") << "close" << ui::IDCANCEL;
    }
    void yesNoOrBack()
    {
        QFETCH(QString, press);
        QFETCH(int, answer);
        QWidget parent;
        parent.show();
        parent.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&parent));
        ui::QtDialogs dialogs;
        QStringList shown;
        whenOpen(this, [&](QWidget* box) {
            for (QPushButton* b : box->findChildren<QPushButton*>())
                if (b->isVisible())
                    shown << b->text().remove(QLatin1Char('&'));
            if (press == "Enter")
                QTest::keyClick(box, Qt::Key_Return);
            else if (press == "Esc")
                QTest::keyClick(box, Qt::Key_Escape);
            else if (press == "close")
                box->close();
            else
                for (QPushButton* b : box->findChildren<QPushButton*>())
                    if (b->text().remove(QLatin1Char('&')) == press)
                        QTest::mouseClick(b, Qt::LeftButton);
        });
        const int got = dialogs.msgBox(QStringLiteral("Do You Want To Save Before You Exit?"), ui::MB_YESNO_OR_BACK,
                                       QStringLiteral("Tresk Message"));
        QCOMPARE(got, answer);
        shown.sort();
        QCOMPARE(shown, (QStringList{"No", "Yes"}));
    }

    // While quiet and no window of the program is active, a box shows without taking the
    // keyboard; one the person answers ends the quiet. (Offscreen, every window shown is made
    // active all the same: that the keys stay with the other program shows under X, in the
    // lock's end-to-end test.)
    void quietBoxes()
    {
        ui::QtDialogs dialogs;
        dialogs.setQuiet(true);
        const auto openBox = [] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (qobject_cast<QInputDialog*>(w) && w->isVisible())
                    return static_cast<QInputDialog*>(w);
            return static_cast<QInputDialog*>(nullptr);
        };
        bool withoutActivating = false, modal = true;
        QTimer::singleShot(0, this, [&] {
            QInputDialog* box = openBox();
            QVERIFY(box);
            withoutActivating = box->testAttribute(Qt::WA_ShowWithoutActivating);
            modal = box->isModal(); // a modal box is handed the keyboard by the platform
            box->reject();
        });
        dialogs.inputBox(QStringLiteral("Please Insert Password!, Attempt: 0."), QStringLiteral("Password Check"),
                         QString(), true);
        QVERIFY(withoutActivating);
        QVERIFY(!modal);

        // The person comes to the box and answers it: the boxes after it take the keyboard.
        dialogs.setQuiet(true);
        QTimer poll;
        connect(&poll, &QTimer::timeout, this, [&] {
            QInputDialog* box = openBox();
            if (!box)
                return;
            box->activateWindow();
            if (!box->isActiveWindow() || !QApplication::focusWidget())
                return;
            poll.stop();
            QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("pw"));
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        });
        poll.start(10);
        QCOMPARE(dialogs.inputBox(QStringLiteral("Prompt"), QStringLiteral("Password Check"), QString(), true),
                 QStringLiteral("pw"));
        QVERIFY(dialogs.lastInputTyped());
        QVERIFY(!dialogs.quiet());
    }
};

QTEST_MAIN(TestDialogs)
#include "test_dialogs.moc"
