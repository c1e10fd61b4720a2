// SPDX-License-Identifier: GPL-3.0-or-later
#include "outsidewrites.h"

#include "datacontrol.h"

#include "core/error.h"
#include "store/recordset.h"

#include <QEvent>
#include <QWidget>

namespace ui {

OutsideWrites::OutsideWrites(QWidget* window, DataControl* source, std::function<bool()> ready)
    : QObject(window), m_window(window), m_source(source), m_ready(std::move(ready))
{
    setObjectName(QStringLiteral("outsideWrites"));
    m_timer.setInterval(std::chrono::seconds(2));
    connect(&m_timer, &QTimer::timeout, this, &OutsideWrites::check);
    window->installEventFilter(this);
}

bool OutsideWrites::check()
{
    if (!m_source || (m_ready && !m_ready()))
        return false;
    store::Recordset* rs = m_source->recordset();
    if (!rs || rs->isEditing())
        return false;
    m_currentDeleted = false;
    const qint64 shown = rs->currentRow() >= 0 ? rs->row(rs->currentRow()).id : -1;
    try {
        if (!rs->writtenElsewhere())
            return false;
        rs->refresh(); // keeps the current record by its identity
    } catch (const core::Error&) {
        // The file is busy or away for a moment: the next look tries again, and the window's
        // own reads and writes say what is wrong if it lasts.
        return false;
    }
    m_source->refresh();
    bool stillThere = false;
    for (int i = 0; shown > 0 && i < rs->rowCount() && !stillThere; ++i)
        stillThere = rs->rowId(i) == shown && !rs->isDeleted(i);
    m_currentDeleted = shown > 0 && !stillThere;
    emit reread();
    if (m_currentDeleted)
        emit currentDeleted(shown);
    return true;
}

bool OutsideWrites::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_window && event->type() == QEvent::ActivationChange) {
        if (m_window->isActiveWindow()) {
            check();
            m_timer.start();
        } else {
            m_timer.stop();
        }
    }
    return QObject::eventFilter(watched, event);
}

} // namespace ui
