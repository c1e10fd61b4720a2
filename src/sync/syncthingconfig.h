// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <QStringList>

namespace syncing {

// The local Syncthing's config.xml, found as Syncthing finds its configuration: $STCONFDIR, then
// $XDG_STATE_HOME/syncthing (~/.local/state/syncthing), then $XDG_CONFIG_HOME/syncthing
// (~/.config/syncthing), the first folder that holds one. Empty when there is none; `looked`
// gets the folders tried.
QString syncthingConfigFile(QStringList* looked = nullptr);

// What a Syncthing configuration says about the folder that holds the vault.
struct SyncthingCheck {
    QString folderLabel; // the folder's label (its ID when it has none); empty when no folder holds the vault
    QString folderPath;
    QStringList risks; // one sentence each, for the person to act on
};

// Reads `configFile` and names what puts the vault `databaseFile` at risk in the folder that
// holds it: conflict copies that Syncthing may delete (maxConflicts other than -1), no file
// versioning, the journal not ignored, a long or no watch for changes. Throws core::Error when
// the file cannot be read or is not a Syncthing configuration.
SyncthingCheck checkSyncthing(const QString& configFile, const QString& databaseFile);

} // namespace syncing
