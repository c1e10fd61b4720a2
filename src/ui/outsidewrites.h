// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <functional>

class QWidget;

namespace ui {

class DataControl;

// Shows what another program wrote to the vault (tresk-cli import, a second window): when the
// window becomes active, and every two seconds while it is, it asks the file whether another
// connection committed; if so the record source reads its snapshot again, on the same record
// (or where a delete of it would have moved). Only while `ready` says so (the main window: in
// view mode, so that typing is never disturbed; a conflicting save still meets the conflict).
class OutsideWrites : public QObject {
    Q_OBJECT
public:
    OutsideWrites(QWidget* window, DataControl* source, std::function<bool()> ready = {});

    // Looks now: reads the snapshot again when another connection wrote. Returns whether it did.
    bool check();
    // How often it looks while the window is active (tests make it shorter).
    void setInterval(std::chrono::milliseconds interval) { m_timer.setInterval(interval); }
    int interval() const { return m_timer.interval(); }

    // Whether the last look found the record on show deleted by the other program.
    bool currentWasDeleted() const { return m_currentDeleted; }

signals:
    void reread(); // the snapshot was read again
    // The record on show was deleted by the other program; the source shows a neighbour now.
    void currentDeleted(qint64 id);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* m_window;
    QPointer<DataControl> m_source;
    std::function<bool()> m_ready;
    QTimer m_timer;
    bool m_currentDeleted = false;
};

} // namespace ui
