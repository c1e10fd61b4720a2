// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "merge.h"

#include <QDateTime>
#include <QHash>
#include <QString>
#include <QStringList>

namespace store {
struct ConnectionSettings;
}

namespace syncing {

// One writer per file. In a Syncthing folder the vault the person sees (Tresk.db) stays on its
// device: .stignore keeps it out of the folder's exchange. Each device shares a copy of it of its
// own, Tresk.<device>.db, which only that device ever writes (a whole new file renamed into place
// after each write), and merges the other devices' copies, read from a private copy of their
// bytes, into its Tresk.db. Syncthing then never sees two devices change one file.

// This device's name for a vault file: 16 hex digits from the machine's ID and the vault's
// folder and name. Derived, never stored, so a copied settings file or folder never brings
// another device's name along.
QString deviceId(const QString& databaseFile);
// Tresk.db → Tresk.<deviceId>.db beside it.
QString deviceFileOf(const QString& databaseFile, const QString& deviceId);
QString ownDeviceFile(const QString& databaseFile);
// Every device's file beside the database, this device's included, by name.
QStringList deviceFiles(const QString& databaseFile);
// The device a file of deviceFiles() belongs to.
QString deviceOfFile(const QString& deviceFile);

// Whether the vault is split by device: it lies in a Syncthing folder whose .stignore keeps it
// (and Tresk's own temporary files) home. A line of the person's that keeps Tresk.db in leaves
// the vault one shared file, as older versions of Tresk had it.
bool splitByDevice(const QString& databaseFile);
// Inside a Syncthing folder, adds the lines that keep Tresk.db and Tresk's temporary files home,
// unless a line of the person's keeps Tresk.db in. Returns a sentence for the person when it
// added them. Throws store::Error when .stignore cannot be written.
QString ensureViewIgnored(const QString& databaseFile);

// Writes the database as it is now into this device's file: a new file under a hidden name,
// synced, renamed over the old one. Nothing outside a split folder. Throws store::Error.
void publishDeviceFile(Database& db);

struct DeviceMerge {
    QStringList merged;  // other devices' files that were read
    MergeResult totals;  // what their merges did, summed
    QStringList refused; // one sentence per file that could not be read
};

// What a file looked like when it was last merged, so that an unchanged one is not read again.
using DeviceFileStamps = QHash<QString, QByteArray>;

// Merges every other device's file into `db`, each from a private copy of its bytes (Syncthing
// may rename a new version over it at any moment). With `stamps`, files unchanged since the last
// call are skipped. Writes this device's file when there is none yet (the first open of a vault
// shared as one file before). A file of a device not seen for RetireAfterDays, which adds nothing
// any more, is deleted (see docs/devices.md).
DeviceMerge mergeDeviceFiles(Database& db, DeviceFileStamps* stamps = nullptr);

inline constexpr int RetireAfterDays = 180;

// The device files beside `connection`'s database that do not open with its key itself (not one
// kept from before it): while there are any, the keys from before stay in the settings.
QStringList deviceFilesUnderOtherKeys(const store::ConnectionSettings& connection);

// Installs the hooks of store::Database that keep this device's file in step after every write
// and make a missing Tresk.db from the devices' files. Each program calls this once at start.
void keepDeviceFiles();

// The last failure to write this device's file after a write (the write itself stands), once;
// empty when there was none.
QString takeDeviceFileProblem();

} // namespace syncing
