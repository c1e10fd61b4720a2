// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "plan.h"
#include "x11display.h"

#include <QDeadlineTimer>
#include <QObject>
#include <QTimer>

#include <functional>
#include <optional>

namespace autotype {

// Runs one auto-type: waits for the target window to have the focus, types the actions into it
// and hands the keyboard back as it was. Delays and the wait never block the event loop (only a
// record with more foreign characters than there are spare keys waits 150 ms a batch in it). Nothing is typed unless the target is a known window, not one of ours, and
// active; typing stops when the focus leaves it.
class AutoTyper : public QObject {
    Q_OBJECT
public:
    static constexpr int FocusWaitMs = 2000;
    // How long a bound spare key stays bound after the last stroke, so that the target has read
    // the layout with it before it goes.
    static constexpr int RestoreAfterMs = 150;

    explicit AutoTyper(X11Display& display, QObject* parent = nullptr);
    ~AutoTyper() override;

    // Starts; finished() follows exactly once (at once when the target is refused).
    void start(std::vector<Action> actions, WindowId target);
    bool busy() const { return m_busy; }
    // Every stroke has been sent; busy only until the keyboard is handed back (RestoreAfterMs).
    bool typedAll() const { return m_busy && m_typedAll; }
    // Stops a run at once (a lock): nothing more is typed, the keyboard is handed back, and
    // finished() follows.
    void cancel();

    static QString noTargetMessage();

    // Why a record was not typed, for the user: information (nothing is wrong), or an error in
    // the sequence or a field.
    struct Refusal {
        enum class Kind { Information, Error };
        Kind kind = Kind::Information;
        QString text;
    };
    // Types one record into the window the user came from: `sequence` filled in from `values`
    // (empty without a current record). `stepAside` runs just before the target is asked to take
    // the focus. Returns why nothing is typed; otherwise the run has started and finished() follows.
    std::optional<Refusal> typeRecord(const QString& sequence, const FieldLookup& values,
                                      const std::function<void()>& stepAside = {});

signals:
    // The last stroke has reached the X server.
    void typed();
    // Empty on success; otherwise what went wrong, for the user.
    void finished(const QString& failure);

private:
    void waitForFocus();
    void run();
    void fail(const QString& failure);
    void finish(const QString& failure);
    void forget();

    X11Display& m_display;
    std::vector<Action> m_actions;
    size_t m_next = 0;
    WindowId m_target = 0;
    QDeadlineTimer m_deadline;
    QTimer m_timer;
    bool m_busy = false;
    bool m_started = false; // a stroke has been sent
    bool m_typedAll = false;
};

} // namespace autotype
