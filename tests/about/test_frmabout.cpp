// SPDX-License-Identifier: GPL-3.0-or-later
// The About window: its layout, that it holds the main window disabled while it is open, and that
// only a click on its background or its frame closes it.
#include "about/frmabout.h"

#include "ui/branding.h"
#include "ui/twips.h"

#include <QGroupBox>
#include <QLabel>
#include <QPointer>
#include <QScreen>
#include <QtTest>

// Each test builds its own frmabout, so no state passes from one to the next. Where the window may
// end itself, it is made on the heap with WA_DeleteOnClose and watched through a QPointer: closing
// only queues the deletion, so the tests wait with QTRY_VERIFY until the pointer turns null, then
// check that the main window is enabled again. Slots ending in _data fill the table for the test
// of the same name, which Qt Test runs once per row.
class TestFrmabout : public QObject {
    Q_OBJECT
private slots:
    void window();
    void labels_data();
    void labels();
    void clicks_data();
    void clicks();
    void mainWindowGoneFirst();
    void escapeCloses();
    void everyOtherWayGivesTheWindowBack_data();
    void everyOtherWayGivesTheWindowBack();
};

void TestFrmabout::window()
{
    QWidget main;
    auto* about = new frmabout(&main);
    about->setAttribute(Qt::WA_DeleteOnClose);
    QCOMPARE(about->objectName(), QStringLiteral("frmabout"));
    QCOMPARE(about->windowTitle(), QString());
    // 15 twips make a pixel, so 4680 by 3105 twips is 312 by 207 pixels.
    QCOMPARE(about->size(), QSize(ui::twips(4680), ui::twips(3105)));
    const Qt::WindowFlags flags = about->windowFlags();
    // Qt::Tool shares bits with other window types, so the whole type field is compared instead of
    // testing one bit.
    QCOMPARE(flags & Qt::WindowType_Mask, Qt::Tool); // kept out of the task bar
    QVERIFY(!(flags
              & (Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint
                 | Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));
    // A window of fixed size has equal minimum and maximum sizes.
    QVERIFY(about->minimumSize() != about->maximumSize()); // a sizable border
    const QRect screen = about->screen()->availableGeometry();
    // Integer halving can put the two centres a pixel apart.
    QVERIFY(qAbs(about->geometry().center().x() - screen.center().x()) <= 1);
    QVERIFY(qAbs(about->geometry().center().y() - screen.center().y()) <= 1);

    auto* frame = about->findChild<QGroupBox*>("Frame1");
    QVERIFY(frame);
    QCOMPARE(frame->title(), QString());
    QCOMPARE(frame->geometry(), ui::twipsRect(120, 0, 4455, 3015));
    // The same eight labels have a row each in labels_data(); a new label needs both places
    // changed.
    QCOMPARE(frame->findChildren<QLabel*>().size(), 8);
    about->close();
}

// The QRect column only carries four numbers in twips relative to Frame1; labels() turns them into
// pixels. Label1's 120, 240, 4095, 375 becomes 8, 16, 273, 25.
void TestFrmabout::labels_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QRect>("twipsRect");
    QTest::addColumn<double>("points");
    QTest::addColumn<bool>("bold");
    QTest::newRow("Label1") << "Label1" << ui::MakerHeading << QRect(120, 240, 4095, 375) << 15.75 << true;
    QTest::newRow("Label2") << "Label2"
                            << "Information:" << QRect(1200, 1800, 1095, 255) << 9.75 << false;
    QTest::newRow("Label3") << "Label3"
                            << "Programmer Name:" << QRect(1200, 2040, 1815, 255) << 11.25 << false;
    QTest::newRow("Label6") << "Label6" << ui::MakerName << QRect(3000, 2040, 1335, 255) << 9.75 << false;
    QTest::newRow("Label4") << "Label4"
                            << "E-Mail:" << QRect(1200, 2280, 1095, 255) << 11.25 << false;
    QTest::newRow("Label7") << "Label7" << ui::ContactAddress << QRect(1920, 2280, 2055, 255) << 9.75 << false;
    QTest::newRow("Label5") << "Label5"
                            << "Program Name:" << QRect(1200, 2520, 1455, 255) << 11.25 << false;
    QTest::newRow("Label8") << "Label8"
                            << "Tresk" << QRect(2640, 2520, 1575, 255) << 9.75 << false;
}

void TestFrmabout::labels()
{
    QFETCH(QString, name);
    QFETCH(QString, text);
    QFETCH(QRect, twipsRect);
    QFETCH(double, points);
    QFETCH(bool, bold);
    frmabout about(nullptr);
    auto* label = about.findChild<QLabel*>(name);
    QVERIFY(label);
    QCOMPARE(label->parentWidget()->objectName(), QStringLiteral("Frame1"));
    QCOMPARE(label->text(), text);
    QVERIFY(!label->text().isEmpty());
    QCOMPARE(label->geometry(), ui::twipsRect(twipsRect.x(), twipsRect.y(), twipsRect.width(), twipsRect.height()));
    // family() gives the name that was asked for, even when the system substitutes another font.
    // The width check below measures with the font really in use, so its result can differ between
    // machines.
    QCOMPARE(label->font().family(), QStringLiteral("Times New Roman"));
    QCOMPARE(label->font().pointSizeF(), points);
    QCOMPARE(label->font().bold(), bold);
    // The text fits the label's box.
    const QRect needed = label->fontMetrics().boundingRect(label->text());
    QVERIFY2(needed.width() <= label->width(), qPrintable(QString::number(needed.width())));
}

void TestFrmabout::clicks_data()
{
    QTest::addColumn<QString>("on"); // object name; empty for the window's background
    QTest::addColumn<bool>("closes");
    QTest::newRow("background") << "" << true;
    QTest::newRow("Frame1") << "Frame1" << true;
    for (const char* label : {"Label1", "Label2", "Label3", "Label4", "Label5", "Label6", "Label7", "Label8"})
        QTest::newRow(label) << label << false;
}

// Clicks one spot per row, then checks either that the window goes and the main window returns, or
// that nothing changed.
void TestFrmabout::clicks()
{
    QFETCH(QString, on);
    QFETCH(bool, closes);
    QWidget main;
    main.resize(200, 100);
    main.show();
    QVERIFY(QTest::qWaitForWindowExposed(&main));
    auto* about = new frmabout(&main);
    about->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<frmabout> alive(about);
    QVERIFY(!main.isEnabled()); // from the moment it loads
    about->show();
    QVERIFY(QTest::qWaitForWindowExposed(about));

    QWidget* target = about;
    // Frame1 spans x 8 to 304 and ends at y 200, so the point 3, 204 lies on bare background, left
    // of the frame and below it.
    QPoint at(3, about->height() - 3);
    if (!on.isEmpty()) {
        target = about->findChild<QWidget*>(on);
        QVERIFY(target);
        // The lowest labels end at y 185 within the frame, so 5 pixels above its bottom edge, at
        // 196, hits the frame itself. The point 2, 4 is inside even the 17 pixel high labels.
        at = on == "Frame1" ? QPoint(target->width() / 2, target->height() - 5) : QPoint(2, 4);
    }
    QTest::mouseClick(target, Qt::LeftButton, {}, at);

    if (closes) {
        QTRY_VERIFY(!alive);
        QVERIFY(main.isEnabled());
    } else {
        QVERIFY(alive);
        QVERIFY(about->isVisible()); // closing would have hidden it at once
        QVERIFY(!main.isEnabled());
        about->close();
        // Checked without running the event loop: the main window must be enabled during close(),
        // not when the queued deletion happens.
        QVERIFY(main.isEnabled());
    }
}

// The window has to outlive the main window it was given, so it cannot be its QObject child:
// otherwise deleting main would delete it too and the close() below would use a dangling pointer.
void TestFrmabout::mainWindowGoneFirst()
{
    auto* main = new QWidget;
    auto* about = new frmabout(main);
    about->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<frmabout> alive(about);
    delete main;
    about->close(); // must not touch the main window that is gone
    QTRY_VERIFY(!alive);
}

// Keyboard users have no title bar to close it with: Escape does, and the window says so.
void TestFrmabout::escapeCloses()
{
    QWidget main;
    main.resize(200, 100);
    main.show();
    QVERIFY(QTest::qWaitForWindowActive(&main));
    auto* about = new frmabout(&main);
    about->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<frmabout> alive(about);
    QVERIFY(about->accessibleDescription().contains(QStringLiteral("Escape")));
    about->show();
    QVERIFY(QTest::qWaitForWindowActive(about));
    // With no focus widget the key goes to the window itself.
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : about, Qt::Key_Escape);
    QTRY_VERIFY(!alive);
    QVERIFY(main.isEnabled());
}

// Clicking the main window (its "?" too) or another program's makes it go, as does anything that
// hides it: each time the main window comes back, and the next "?" opens a new one.
void TestFrmabout::everyOtherWayGivesTheWindowBack_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("the main window is activated") << "main";
    QTest::newRow("another program's window is activated") << "other";
    QTest::newRow("it is hidden") << "hidden";
}

// Nothing here calls close(): the window has to notice the lost activation or the hiding and end
// itself.
void TestFrmabout::everyOtherWayGivesTheWindowBack()
{
    QFETCH(QString, how);
    QWidget main;
    main.resize(200, 100);
    main.show();
    QVERIFY(QTest::qWaitForWindowActive(&main));
    auto* about = new frmabout(&main);
    about->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<frmabout> alive(about);
    about->show();
    QVERIFY(QTest::qWaitForWindowActive(about));
    QVERIFY(!main.isEnabled());
    // Declared outside the branches so that it stays open and active while the wait below runs.
    QWidget other;
    if (how == "main") {
        main.activateWindow();
    } else if (how == "other") {
        other.resize(100, 100);
        other.show();
        other.activateWindow();
    } else {
        // WA_DeleteOnClose does not act on hide() alone, so this row passes only if the window
        // answers being hidden by going away.
        about->hide();
    }
    QTRY_VERIFY(!alive);
    QVERIFY(main.isEnabled());
}

// The moc file is included below because the Q_OBJECT class is defined in this source file, not in
// a header.
QTEST_MAIN(TestFrmabout)
#include "test_frmabout.moc"
