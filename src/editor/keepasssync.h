// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

namespace ui {
class DataControl;
class Dialogs;
} // namespace ui

namespace editor {

// A KeePass file linked to the vault (tresk-cli kdbx link) is synced at unlock and after each
// save; a failure is shown and the vault's save stands. The record set reads again when the
// file brought changes in.
void syncLinkedKeePassFile(ui::DataControl& data, ui::Dialogs& dialogs);

} // namespace editor
