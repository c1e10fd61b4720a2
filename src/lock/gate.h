#pragma once

#include "store/settings.h"

namespace ui {
class Dialogs;
}

namespace lock {

inline constexpr int MaxPasswordPrompts = 3;

// The start-up password gate: up to three prompts, ending at the first answer that opens either
// slot. Returns what the last answer opened (access None after three wrong answers).
store::Unlocked runPasswordGate(ui::Dialogs& dialogs, const store::Settings& settings,
                                const QString& settingsPath);

// "Please Insert Password!, Attempt: <n>."
QString gatePrompt(qint16 attempt);

} // namespace lock
