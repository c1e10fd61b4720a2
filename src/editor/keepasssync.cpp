// SPDX-License-Identifier: GPL-3.0-or-later
#include "keepasssync.h"

#include "core/error.h"
#include "kdbx/link.h"
#include "store/recordset.h"
#include "ui/datacontrol.h"
#include "ui/dialogs.h"

namespace editor {

// Syncs the vault with its linked KeePass file, then rereads the record set if the vault gained or
// lost records; a core::Error is shown in a dialog and goes no further.
void syncLinkedKeePassFile(ui::DataControl& data, ui::Dialogs& dialogs)
{
    store::Database* db = data.database();
    store::Recordset* rs = data.recordset();
    if (!db || !rs)
        return;
    try {
        const std::optional<kdbx::SyncResult> synced = kdbx::syncIfLinked(*db);
        // Changes that went only to the KeePass file leave the rows as they are.
        if (synced && (synced->toVault || synced->deletedInVault))
            rs->refresh();
    } catch (const core::Error& e) {
        dialogs.showError(e.text());
    }
}

} // namespace editor
