// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

class frmtresk;

namespace ui {
class Dialogs;
}

namespace editor {

// A password a browser saw submitted, put before the person in the main window: edit mode on
// record `id` with the password typed in, or a new record (id 0, or a record no longer there)
// with the site, account and password typed in; the person then presses Update or Cancel Update.
// Refused (false, nothing touched) unless the window is in view mode, unlocked, enabled (no
// window of its own, About, holds it) and no box is open.
bool editForSaving(frmtresk& window, ui::Dialogs& dialogs, qint64 id, const QString& site, const QString& account,
                   const QString& password);

} // namespace editor
