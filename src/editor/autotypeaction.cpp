// SPDX-License-Identifier: GPL-3.0-or-later
#include "autotypeaction.h"

#include "twofactor.h"

#include "autotype/autotyper.h"
#include "autotype/x11display.h"
#include "store/recordset.h"
#include "ui/dialogs.h"

#include <QWidget>

#include <utility>

namespace editor {

// Types the current record through m_typer, one run at a time, and reports how it went. trigger()
// reads the mode, record and sequence through callbacks at the moment of the call and shows a
// refusal at once; a run's end arrives later in finished(), by signal. m_again carries a single
// repeat request from trigger() to finished().
AutoTypeAction::AutoTypeAction(QWidget* window, ui::Dialogs& dialogs, TwoFactor* twoFactor,
                               RecordActions::ModeSource mode, RecordActions::RecordSource records, Settings settings)
    : QObject(window), m_window(window), m_dialogs(dialogs), m_twoFactor(twoFactor), m_mode(std::move(mode)),
      m_records(std::move(records)), m_settings(std::move(settings)), m_x11(std::make_unique<autotype::X11Display>())
{
    m_typer = new autotype::AutoTyper(*m_x11, this);
    connect(m_typer, &autotype::AutoTyper::finished, this, &AutoTypeAction::finished);
}

AutoTypeAction::~AutoTypeAction()
{
    // As a child object it would otherwise be deleted by ~QObject, which runs after the m_x11
    // member is gone.
    delete m_typer; // before the display it types through
    m_typer = nullptr;
}

void AutoTypeAction::cancel()
{
    m_typer->cancel();
}

void AutoTypeAction::trigger()
{
    if (m_mode() == Mode::Edit)
        return;
    if (m_typer->busy()) {
        // Typed already and only handing the keyboard back: this one follows at once, rather than
        // being lost to a wait the person cannot see.
        if (m_typer->typedAll())
            m_again = true;
        else
            m_dialogs.msgBox(QStringLiteral("Auto-type is still typing the record from before. Nothing more was "
                                            "typed."),
                             ui::MB_ICONINFORMATION, QStringLiteral("Auto-Type"));
        return;
    }
    store::Recordset* rs = m_records();
    // Stays empty when there is no current record; typeRecord() is called all the same.
    autotype::FieldLookup values;
    if (rs && rs->hasCurrent())
        values = m_twoFactor->withCode([rs](const QString& field) { return rs->value(field); });
    const std::optional<autotype::AutoTyper::Refusal> refusal = m_typer->typeRecord(
        m_settings.sequence(), values, [this] { m_window->showMinimized(); });
    if (!refusal)
        return;
    if (refusal->kind == autotype::AutoTyper::Refusal::Kind::Error)
        m_dialogs.showError(refusal->text);
    else
        m_dialogs.msgBox(refusal->text, ui::MB_ICONINFORMATION, QStringLiteral("Auto-Type"));
}

void AutoTypeAction::finished(const QString& failure)
{
    // Cleared before any return, so a repeat asked for in a run that a lock ended does not leak
    // into a later one.
    const bool again = std::exchange(m_again, false);
    if (m_settings.locked())
        return; // stopped by a lock: the window stays hidden behind the password box
    // Going through trigger() reads mode and record anew, and the window is not brought back
    // between the two runs.
    if (again)
        return trigger();
    // A failure brings the window back whatever showAfter() says.
    if (failure.isEmpty() && !m_settings.showAfter())
        return;
    m_window->showNormal();
    m_window->raise();
    m_window->activateWindow();
    if (!failure.isEmpty())
        m_dialogs.msgBox(failure, ui::MB_ICONERROR, QStringLiteral("Auto-Type"));
}

} // namespace editor
