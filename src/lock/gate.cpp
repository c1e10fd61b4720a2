// SPDX-License-Identifier: GPL-3.0-or-later
#include "gate.h"

#include "frmsecpass.h"

#include "core/error.h"
#include "ui/dialogs.h"

#include "store/vault.h"

#include <exception>
#include <optional>

namespace lock {

QString gatePrompt(qint16 attempt)
{
    return QStringLiteral("Please Insert Password!, Attempt: ") + QString::number(attempt) + QLatin1Char('.');
}

store::Unlocked runPasswordGate(ui::Dialogs& dialogs, const store::Settings& settings, const QString& settingsPath)
{
    qint16 counter = 0;
    store::Unlocked result;
    store::Settings current = settings;
    do {
        std::exception_ptr failure;
        std::optional<QString> settled;
        // The box stays on screen, busy, while its answer is tried (about a second).
        QString answer = dialogs.checkedInputBox(gatePrompt(counter), QStringLiteral("Password Check"),
                                                 QStringLiteral("Password Goes Here"),
                                                 /*masked=*/true, [&](const QString& typed) {
                                                     try {
                                                         // A password change cut short by the machine stopping is settled first, so that
                                                         // the settings in place are the ones that open the database.
                                                         settled = store::settleInterruptedChange(settingsPath, typed);
                                                         if (settled)
                                                             current = store::Settings::load(settingsPath);
                                                         // One derivation per answer, tried against the program slot, then the sheet slot.
                                                         result = current.unlock(typed, settingsPath);
                                                     } catch (...) {
                                                         failure = std::current_exception();
                                                     }
                                                 });
        core::wipe(answer);
        ++counter;
        if (settled)
            dialogs.msgBox(*settled, ui::MB_ICONINFORMATION, QStringLiteral("Password Check"));
        if (failure)
            std::rethrow_exception(failure);
    } while (result.access == store::Unlocked::Access::None && counter != MaxPasswordPrompts);
    return result;
}

GateOutcome answerPasswordGate(ui::Dialogs& dialogs, const store::Settings& settings, const QString& settingsPath,
                               const std::function<void(const store::ConnectionSettings&)>& openProgram,
                               const std::function<void()>& leave)
{
    auto fail = [&](const QString& text) {
        dialogs.showError(text);
        if (leave)
            leave();
        return GateOutcome::Failed;
    };
    // The key lives on in the record source only: the answer goes when this returns.
    store::Unlocked unlocked;
    try {
        unlocked = runPasswordGate(dialogs, settings, settingsPath);
    } catch (const core::Error& e) {
        return fail(e.text());
    }

    switch (unlocked.access) {
    case store::Unlocked::Access::Program: try { openProgram(*unlocked.connection);
        } catch (const core::Error& e) {
            return fail(e.text());
        }
        return GateOutcome::Program;
    case store::Unlocked::Access::SecretSheet: {
        auto* sheet = new frmsecpass(*unlocked.sheet);
        sheet->setAttribute(Qt::WA_DeleteOnClose);
        sheet->show();
        if (leave)
            leave();
        return GateOutcome::SecretSheet;
    }
    case store::Unlocked::Access::None: break;
    }
    if (leave)
        leave();
    dialogs.msgBox(QStringLiteral("Please Check Your Password!"), ui::MB_ICONINFORMATION, QStringLiteral("Error"));
    return GateOutcome::Failed;
}

} // namespace lock
