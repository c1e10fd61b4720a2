#include "gate.h"

#include "ui/dialogs.h"

#include "store/vault.h"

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
        QString answer = dialogs.inputBox(gatePrompt(counter), QStringLiteral("Password Check"),
                                          QStringLiteral("Password Goes Here"), /*masked=*/true);
        ++counter;
        try {
            // A password change cut short by the machine stopping is settled first, so that the
            // settings in place are the ones that open the database.
            if (const std::optional<QString> done = store::settleInterruptedChange(settingsPath, answer)) {
                dialogs.msgBox(*done, ui::MB_ICONINFORMATION, QStringLiteral("Password Check"));
                current = store::Settings::load(settingsPath);
            }
            // One derivation per answer, tried against the program slot, then the sheet slot.
            result = current.unlock(answer, settingsPath);
        } catch (...) {
            store::wipe(answer);
            throw;
        }
        store::wipe(answer);
    } while (result.access == store::Unlocked::Access::None && counter != MaxPasswordPrompts);
    return result;
}

} // namespace lock
