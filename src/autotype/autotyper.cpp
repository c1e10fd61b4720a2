// SPDX-License-Identifier: GPL-3.0-or-later
#include "autotyper.h"

#include "core/error.h"
#include "core/secure.h"

namespace autotype {

namespace {
// Types a record into another window without blocking, using one single-shot timer whose current
// connection decides the next step. typeRecord turns the sequence into actions and calls start,
// which checks the target and enters waitForFocus. Once the target is active and no modifier is
// held, run sends the actions, going back to the event loop at each delay. A run ends in finish,
// which restores the keyboard, wipes the text and emits finished.
constexpr int PollMs = 10;
}

AutoTyper::AutoTyper(X11Display& display, QObject* parent) : QObject(parent), m_display(display)
{
    m_timer.setSingleShot(true);
}

AutoTyper::~AutoTyper()
{
    // Destroyed in mid-run, it still hands the keyboard back, but finished is not emitted.
    if (m_busy)
        m_display.restore();
    forget();
}

QString AutoTyper::noTargetMessage()
{
    return QStringLiteral("Auto-type found no window to type into. Switch to the window that should receive "
                          "the account name and password, then back to Tresk, and press Ctrl+V again. Nothing "
                          "was typed.");
}

std::optional<AutoTyper::Refusal> AutoTyper::typeRecord(const QString& sequence, const FieldLookup& values,
                                                        const std::function<void()>& stepAside)
{
    const QString nothingTyped = QStringLiteral(" Nothing was typed.");
    if (!m_display.unavailable().isEmpty())
        return Refusal{Refusal::Kind::Information, m_display.unavailable()};
    std::vector<core::AutoTypeStep> steps;
    try {
        steps = core::parseAutoTypeSequence(sequence);
    } catch (const core::Error& e) {
        return Refusal{Refusal::Kind::Error, e.text() + nothingTyped};
    }
    if (!values)
        return Refusal{Refusal::Kind::Information, QStringLiteral("There is no record to type.") + nothingTyped};
    const WindowId target = m_display.previousWindow();
    if (!target)
        return Refusal{Refusal::Kind::Information, noTargetMessage()};
    std::vector<Action> actions;
    try {
        // The last step that can refuse comes before stepAside, so Tresk does not give way when
        // the sequence or a field is unusable.
        actions = plan(steps, values);
    } catch (const core::Error& e) {
        return Refusal{Refusal::Kind::Error, e.text() + nothingTyped};
    }
    if (stepAside)
        stepAside();
    // This only asks for the focus, which may arrive later; waitForFocus therefore checks for it.
    m_display.requestActivation(target);
    start(std::move(actions), target);
    return std::nullopt;
}

void AutoTyper::start(std::vector<Action> actions, WindowId target)
{
    if (m_busy) {
        // One at a time; the one running goes on.
        emit finished(QStringLiteral("Auto-type is already typing. Nothing more was typed."));
        return;
    }
    // Set before the checks below, since each refusal goes through finish, which clears it again.
    m_busy = true;
    m_started = false;
    m_typedAll = false;
    m_actions = std::move(actions);
    m_next = 0;
    m_target = target;
    if (!m_display.unavailable().isEmpty())
        return finish(m_display.unavailable());
    if (!target || !m_display.exists(target))
        return finish(noTargetMessage());
    if (m_display.isOwn(target))
        return finish(QStringLiteral("Auto-type does not type into Tresk's own windows. Nothing was typed."));
    m_deadline = QDeadlineTimer(FocusWaitMs);
    waitForFocus();
}

void AutoTyper::waitForFocus()
{
    // Each round connects the timer anew; without this the connections would pile up and one
    // timeout would run the step several times.
    m_timer.disconnect();
    if (!m_display.exists(m_target))
        return finish(QStringLiteral("Auto-type gave up: the window to type into has been closed. Nothing was "
                                     "typed."));
    const bool active = m_display.activeWindow() == m_target;
    // A key still down would alter the strokes: with Ctrl held from the Ctrl+V that began this, a
    // typed "v" would arrive as another Ctrl+V.
    const bool held = m_display.modifiersHeld();
    if (active && !held) {
        // All texts are prepared together before the first stroke, so a character that cannot be
        // prepared stops the run while nothing has been typed.
        QString text;
        for (const Action& a : m_actions)
            if (a.kind == Action::Kind::Text)
                text += a.text;
        try {
            m_display.prepare(text);
        } catch (const core::Error& e) {
            return finish(e.text());
        }
        return run();
    }
    // Tested after the success case, so a target that is ready at the final poll is still typed
    // into.
    if (m_deadline.hasExpired()) {
        return finish(active ? QStringLiteral("Auto-type gave up: a Shift, Ctrl or Alt key was still held down "
                                              "after 2 seconds. Nothing was typed.")
                             : QStringLiteral("Auto-type gave up: the window to type into did not get the focus "
                                              "back within 2 seconds. Nothing was typed."));
    }
    connect(&m_timer, &QTimer::timeout, this, &AutoTyper::waitForFocus);
    m_timer.start(PollMs);
}

void AutoTyper::run()
{
    m_timer.disconnect();
    while (m_next < m_actions.size()) {
        const Action& a = m_actions[m_next];
        if (a.kind == Action::Kind::Delay) {
            // Advanced before the wait because run starts again from m_next. For text, a 500 ms
            // delay and Enter, the text goes out, m_next becomes 2, and the timeout resumes at
            // Enter.
            ++m_next;
            connect(&m_timer, &QTimer::timeout, this, &AutoTyper::run);
            m_timer.start(a.delayMs);
            return;
        }
        // The focus may have moved during a delay (or the user clicked away): never type elsewhere.
        if (m_display.activeWindow() != m_target)
            return fail(QStringLiteral("Auto-type stopped: the window it was typing into lost the focus."));
        switch (a.kind) {
        case Action::Kind::Text: m_display.typeText(a.text); break;
        case Action::Kind::Tab: m_display.typeKey(X11Display::Key::Tab); break;
        case Action::Kind::Enter: m_display.typeKey(X11Display::Key::Return); break;
        case Action::Kind::Delay: break;
        }
        m_started = true;
        ++m_next;
    }
    m_display.sync();
    m_typedAll = true;
    emit typed();
    // The text is wiped now, while the keyboard is restored only after RestoreAfterMs; m_busy
    // stays true until then.
    forget();
    connect(&m_timer, &QTimer::timeout, this, [this] { finish({}); });
    m_timer.start(RestoreAfterMs);
}

void AutoTyper::cancel()
{
    // Without a run there is nothing to stop, and no finished signal is sent.
    if (m_busy)
        fail(QStringLiteral("Auto-type stopped: Tresk was locked."));
}

void AutoTyper::fail(const QString& failure)
{
    finish(m_started ? failure + QStringLiteral(" Part of the sequence had been typed already.")
                     : failure + QStringLiteral(" Nothing was typed."));
}

void AutoTyper::finish(const QString& failure)
{
    m_timer.stop();
    m_timer.disconnect();
    m_display.restore();
    forget();
    // Cleared before the signal, so a slot connected to finished may start the next run directly.
    m_busy = false;
    emit finished(failure);
}

// After a complete run finish calls this a second time; the list is empty by then, so nothing
// happens.
void AutoTyper::forget()
{
    // fill() would wipe a copy of a shared text, not the text.
    for (Action& a : m_actions)
        core::wipe(a.text);
    m_actions.clear();
}

} // namespace autotype
