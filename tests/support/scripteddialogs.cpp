// SPDX-License-Identifier: GPL-3.0-or-later
#include "scripteddialogs.h"

namespace testing_support {

int ScriptedDialogs::msgBox(const QString& prompt, int flags, const QString& title)
{
    // The quiet state is captured before onShow or an answer can change it, so the record tells
    // how things stood when the box appeared.
    Call c{Call::Message, prompt, flags, title, {}, false, m_quiet, {}};
    calls.append(c);
    // Runs after recording and before an answer is taken: the callback finds this box last in
    // calls, can still queue its answer, and a box opened inside it takes the first queued answer.
    if (onShow)
        onShow(c);
    if (!messageAnswers.isEmpty())
        return messageAnswers.dequeue();
    if (flags == ui::MB_SAVEDISCARDCANCEL || flags == ui::MB_YESNO_OR_BACK)
        return ui::IDCANCEL; // as closing the box
    return flags == ui::MB_YESNO_QUESTION ? ui::IDNO : ui::IDOK;
}

QString ScriptedDialogs::inputBox(const QString& prompt, const QString& title, const QString& defaultText, bool masked)
{
    Call c{Call::Input, prompt, 0, title, defaultText, masked, m_quiet, {}};
    calls.append(c);
    if (onShow)
        onShow(c);
    m_lastInputTyped = inputTyped.isEmpty() ? true : inputTyped.dequeue();
    // A typed answer ends quiet for the boxes that follow; this box's own record keeps the earlier
    // value.
    if (m_lastInputTyped)
        m_quiet = false;
    return inputAnswers.isEmpty() ? QString() : inputAnswers.dequeue();
}

int ScriptedDialogs::choose(const QString& prompt, const QString& title, const QStringList& buttons)
{
    Call c{Call::Choice, prompt, 0, title, {}, false, m_quiet, buttons};
    calls.append(c);
    if (onShow)
        onShow(c);
    return choiceAnswers.isEmpty() ? -1 : choiceAnswers.dequeue();
}

QList<ScriptedDialogs::Call> ScriptedDialogs::messages() const
{
    // Filters in the order shown, so input boxes between two messages leave no gap.
    QList<Call> out;
    for (const Call& c : calls)
        if (c.kind == Call::Message || c.kind == Call::Choice)
            out.append(c);
    return out;
}

QStringList ScriptedDialogs::messageTexts() const
{
    QStringList out;
    for (const Call& c : messages())
        out.append(c.prompt);
    return out;
}

} // namespace testing_support
