// SPDX-License-Identifier: GPL-3.0-or-later
#include "aboutmark.h"

#include "about/frmabout.h"
#include "ui/twips.h"

#include <QLabel>
#include <QMouseEvent>

namespace editor {

namespace {

// Recolours a label as the mouse moves and opens at most one About window from it. The constructor
// puts the same event filter on the label and the frame: a move over the label goes to hover(), a
// move over the frame to leave(), and a left release inside the label to open(). open() and
// close() share m_about, which is set while a window exists.
constexpr unsigned HoverColour = 49344; // &HC0C0&: dark yellow

void paint(QLabel* mark, const QColor& colour)
{
    QPalette p = mark->palette();
    p.setColor(QPalette::WindowText, colour);
    mark->setPalette(p);
}

} // namespace

AboutMark::AboutMark(QWidget* window, QLabel* mark, QWidget* frame)
    : QObject(window), m_window(window), m_mark(mark), m_frame(frame)
{
    mark->installEventFilter(this);
    frame->installEventFilter(this);
}

void AboutMark::hover()
{
    paint(m_mark, QColor(int(ui::bgrRed(HoverColour)), int(ui::bgrGreen(HoverColour)), int(ui::bgrBlue(HoverColour))));
}

void AboutMark::leave()
{
    paint(m_mark, Qt::black);
}

void AboutMark::open()
{
    if (m_about)
        return;
    auto* about = new frmabout(m_window);
    // Closing deletes the window, which empties the QPointer m_about, so the next open() builds a
    // new one.
    about->setAttribute(Qt::WA_DeleteOnClose);
    m_about = about;
    about->show();
}

void AboutMark::close()
{
    if (m_about)
        m_about->close();
}

bool AboutMark::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_mark) {
        if (event->type() == QEvent::MouseMove) {
            hover();
            return true;
        }
        if (event->type() == QEvent::MouseButtonPress && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton)
            return true;
        if (event->type() == QEvent::MouseButtonRelease) {
            auto* me = static_cast<QMouseEvent*>(event);
            // Dragging off the mark before letting go opens nothing.
            if (me->button() == Qt::LeftButton && m_mark->rect().contains(me->position().toPoint()))
                open();
            return true;
        }
    } else if (watched == m_frame && event->type() == QEvent::MouseMove) {
        leave();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

} // namespace editor
