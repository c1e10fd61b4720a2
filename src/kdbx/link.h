// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// One KeePass file kept in step with the vault. The link lives in the vault (table KdbxLink, one
// row): the file's path, its key file's path, its password (the vault is encrypted; the window
// syncs without asking), and for each entry synced the SHA-256 of the entry as it was then. The
// entry itself as last synced is its record's extra "kdbx", which is what a change is told by.

#include "kdbx/key.h"

#include <QByteArray>
#include <QString>

#include <map>
#include <optional>

namespace store {
class Database;
}

namespace kdbx {

struct Link {
    QString path;    // absolute
    QString keyFile; // absolute, or empty
    QString password;
    bool hasPassword = true;
    std::map<QString, QByteArray> synced; // entry UUID (base64) -> SHA-256 of the entry as synced
};

std::optional<Link> loadLink(store::Database& db);
// Joins the caller's transaction when one is open.
void saveLink(store::Database& db, const Link& link);
void removeLink(store::Database& db);

struct SyncResult {
    int toVault = 0; // records added or changed from the file
    int toFile = 0;  // entries added or changed from the vault
    int deletedInVault = 0;
    int deletedInFile = 0;
    int bothChanged = 0; // values changed on both sides: the newer kept, the other in History
    bool fileWritten = false;
    bool vaultChanged = false;
};

// The key the link opens its file with; reads the key file. Throws core::Error.
Key linkKey(const Link& link);

// Merges the file and the vault both ways by entry UUID: what changed on one side since the last
// sync goes to the other; a value changed on both keeps the newer, the other in History (the
// vault's History, or the entry's). The file is written (atomically) only when something changed,
// and never while a KeePass lock file beside it says another program is writing it. The file is
// written before the vault commits, so a failure leaves at worst a sync to do again. Throws
// core::Error and changes nothing of the vault then.
SyncResult syncLinked(store::Database& db, Link& link);

// The sync the window runs at unlock and after each save: nothing without a link.
std::optional<SyncResult> syncIfLinked(store::Database& db);

// The lock file beside `path` that KeePass 2 (FILE.lock) or older KeePassXC (.FILE.lock) keeps
// while writing, or empty when there is none.
QString lockFileOf(const QString& path);

} // namespace kdbx
