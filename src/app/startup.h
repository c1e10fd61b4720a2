// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

namespace ui {
class Dialogs;
}

namespace app {

// The whole start: first-run set-up when there is no settings file, the settings read once, the
// main window loaded (its Load is the password gate), then the event loop. Returns the exit status:
// non-zero after a failed login or when the vault cannot be opened.
int runTresk(ui::Dialogs& dialogs, const QString& settingsPath, const QString& defaultDatabasePath);

} // namespace app
