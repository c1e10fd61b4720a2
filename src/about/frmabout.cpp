// SPDX-License-Identifier: GPL-3.0-or-later
#include "frmabout.h"

#include "ui/branding.h"
#include "ui/twips.h"
#include "ui/windows.h"

#include <QAction>
#include <QCloseEvent>
#include <QGroupBox>
#include <QLabel>
#include <QMetaObject>
#include <QMouseEvent>

namespace {

// Left, top, width and height are in twips relative to the parent, while the font size is in
// points. The parent owns the label and deletes it.
QLabel* label(QWidget* parent, const char* name, const QString& text, double left, double top, double width,
              double height, double points, bool bold = false)
{
    auto* l = new QLabel(text, parent);
    l->setObjectName(QLatin1String(name));
    // Plain text keeps Qt from guessing that a string is rich text and interpreting markup in it.
    l->setTextFormat(Qt::PlainText);
    l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    l->setGeometry(ui::twipsRect(left, top, width, height));
    QFont font(QStringLiteral("Times New Roman"));
    font.setPointSizeF(points);
    font.setBold(bold);
    l->setFont(font);
    // A click on a label's text is not a click on the frame behind it.
    l->setAttribute(Qt::WA_NoMousePropagation);
    return l;
}

// The cast is unchecked, so callers must pass a mouse event. Its position is relative to the
// widget that received it, which has to be the one given as `on`. A press dragged outside that
// widget before release therefore doesn't count.
bool isLeftClick(QEvent* event, const QWidget* on)
{
    auto* me = static_cast<QMouseEvent*>(event);
    return me->button() == Qt::LeftButton && on->rect().contains(me->position().toPoint());
}

} // namespace

// The main window is kept only as a pointer and is not made the Qt parent, so destroying it does
// not delete this window. It is disabled as soon as construction ends, before this window is
// shown.
frmabout::frmabout(QWidget* mainWindow) : QWidget(nullptr), m_mainWindow(mainWindow)
{
    setObjectName(QStringLiteral("frmabout"));
    // No caption and no control box, kept out of the task bar; the border stays sizable.
    setWindowFlags(Qt::Tool | Qt::CustomizeWindowHint);
    setWindowTitle(QString());
    setAccessibleName(QStringLiteral("About Tresk")); // the window has no caption to read
    setAccessibleDescription(QStringLiteral("Press Escape, or click the window, to close it."));
    // Without a title bar, Escape is the keyboard's way out.
    auto* closeAction = new QAction(this);
    closeAction->setObjectName(QStringLiteral("actClose"));
    closeAction->setShortcut(QKeySequence(Qt::Key_Escape));
    closeAction->setShortcutContext(Qt::WindowShortcut);
    connect(closeAction, &QAction::triggered, this, &QWidget::close);
    addAction(closeAction);
    ui::readAsWindows();
    resize(ui::twips(4680), ui::twips(3105));

    Frame1 = new QGroupBox(this);
    Frame1->setObjectName(QStringLiteral("Frame1"));
    // The frame leaves 120 twips of the form bare on the left, 4680 - 120 - 4455 = 105 on the
    // right and 3105 - 3015 = 90 below. Only clicks there reach the form's own mouse handlers; the
    // event filter handles those on the frame.
    Frame1->setGeometry(ui::twipsRect(120, 0, 4455, 3015));
    Frame1->installEventFilter(this);

    Label1 = label(Frame1, "Label1", ui::MakerHeading, 120, 240, 4095, 375, 15.75, true);
    Label2 = label(Frame1, "Label2", QStringLiteral("Information:"), 1200, 1800, 1095, 255, 9.75);
    Label3 = label(Frame1, "Label3", QStringLiteral("Programmer Name:"), 1200, 2040, 1815, 255, 11.25);
    Label6 = label(Frame1, "Label6", ui::MakerName, 3000, 2040, 1335, 255, 9.75);
    Label4 = label(Frame1, "Label4", QStringLiteral("E-Mail:"), 1200, 2280, 1095, 255, 11.25);
    Label7 = label(Frame1, "Label7", ui::ContactAddress, 1920, 2280, 2055, 255, 9.75);
    Label5 = label(Frame1, "Label5", QStringLiteral("Program Name:"), 1200, 2520, 1455, 255, 11.25);
    Label8 = label(Frame1, "Label8", QStringLiteral("Tresk"), 2640, 2520, 1575, 255, 9.75);

    ui::centreOnScreen(this);
    frmabout_Load();
}

frmabout::~frmabout()
{
    // Covers a window deleted without being closed, which would otherwise leave the main window
    // disabled.
    frmabout_Unload();
}

void frmabout::frmabout_Load()
{
    if (m_mainWindow)
        m_mainWindow->setEnabled(false);
}

void frmabout::frmabout_Unload()
{
    // Closing and then destroying the window both lead here. The second call must not enable a
    // main window that something else has disabled since.
    if (m_unloaded)
        return;
    m_unloaded = true;
    if (m_mainWindow)
        m_mainWindow->setEnabled(true);
}

void frmabout::frmabout_Click()
{
    close();
}

void frmabout::Frame1_Click()
{
    close();
}

void frmabout::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    activateWindow(); // so that Escape reaches it: the main window is disabled behind it
}

void frmabout::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    // Hidden without being closed, it would keep the main window disabled with nothing to click.
    if (!m_unloaded)
        QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
}

void frmabout::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() != QEvent::ActivationChange)
        return;
    // A click on the main window (on its "?" too) or on another program's leaves it behind them,
    // out of sight, with the main window disabled: it goes instead.
    if (isActiveWindow())
        m_wasActive = true;
    else if (m_wasActive && !m_unloaded)
        QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
}

void frmabout::closeEvent(QCloseEvent* event)
{
    // Runs before Qt hides this window, so the main window is already enabled when activation can
    // return to it.
    frmabout_Unload();
    event->accept();
}

void frmabout::mousePressEvent(QMouseEvent* event)
{
    event->accept(); // the release that follows is the click
}

void frmabout::mouseReleaseEvent(QMouseEvent* event)
{
    if (isLeftClick(event, this))
        frmabout_Click();
}

bool frmabout::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == Frame1) {
        if (event->type() == QEvent::MouseButtonPress)
            return true;
        if (event->type() == QEvent::MouseButtonRelease) {
            if (isLeftClick(event, Frame1))
                Frame1_Click();
            // Consumed even when it was no click, so the release doesn't pass up to the form and
            // close it from there.
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}
