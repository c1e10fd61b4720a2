#include "gate.h"

#include "ui/dialogs.h"

namespace lock {

QString gatePrompt(qint16 attempt)
{
    return QStringLiteral("Please Insert Password!, Attempt: ") + QString::number(attempt) + QLatin1Char('.');
}

store::Unlocked runPasswordGate(ui::Dialogs& dialogs, const store::Settings& settings, const QString& settingsPath)
{
    qint16 counter = 0;
    store::Unlocked result;
    do {
        QString answer = dialogs.inputBox(gatePrompt(counter), QStringLiteral("Password Check"),
                                          QStringLiteral("Password Goes Here"), /*masked=*/true);
        ++counter;
        // One derivation per answer, tried against the program slot, then the sheet slot.
        result = settings.unlock(answer, settingsPath);
        store::wipe(answer);
    } while (result.access == store::Unlocked::Access::None && counter != MaxPasswordPrompts);
    return result;
}

} // namespace lock
