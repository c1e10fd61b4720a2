// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "store/settings.h"

#include <functional>

namespace ui {
class Dialogs;
}

namespace lock {

inline constexpr int MaxPasswordPrompts = 3;

// The start-up password gate: up to three prompts, ending at the first answer that opens either
// slot. Returns what the last answer opened (access None after three wrong answers).
store::Unlocked runPasswordGate(ui::Dialogs& dialogs, const store::Settings& settings, const QString& settingsPath);

// What the gate's answer led to.
enum class GateOutcome { Program, SecretSheet, Failed };

// The gate run and its answer carried out, the same at start-up and after a lock: the program
// password hands the connection to `openProgram` (which throws core::Error when the vault will
// not open), the recovery password shows the recovery sheet, and a fault or three wrong answers
// are reported. `leave` runs where the asking window goes away: after a fault's message, after the
// sheet shows, and before the wrong-password message.
GateOutcome answerPasswordGate(ui::Dialogs& dialogs, const store::Settings& settings, const QString& settingsPath,
                               const std::function<void(const store::ConnectionSettings&)>& openProgram,
                               const std::function<void()>& leave = {});

// "Please Insert Password!, Attempt: <n>."
QString gatePrompt(qint16 attempt);

} // namespace lock
