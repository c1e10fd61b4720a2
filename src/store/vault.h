// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "core/secure.h"
#include "keyslots.h"
#include "settings.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace store {

class Database;

// The vault's life cycle: making one, changing its passwords and key, backing it up, and settling
// a password change a power cut interrupted. The windows and tresk-cli share these.

// How the settings name a database outside the default place: relative to the settings file's
// folder when both lie inside the home folder, absolute otherwise.
QString storedDatabasePath(const QString& settingsPath, const QString& databasePath);

// Makes a new vault: the database with its empty Info table first, the settings file last.
// Refuses an empty password, two equal passwords, and any existing settings file or database;
// on failure leaves nothing behind. Throws core::Error.
void createVault(const QString& settingsPath, const QString& databasePath, const QString& programPassword,
                 const QString& secretSheetPassword, const KdfParams& kdf = KdfParams::moderate());

// How many keys from before new ones the settings keep at most.
inline constexpr size_t MaxPreviousKeys = 8;

// What a password change changes; an unset password keeps its current value.
struct PasswordChange {
    std::optional<QString> programPassword;
    std::optional<QString> recoveryPassword;
    bool newDatabaseKey = false;
    // Forget the keys kept from before earlier new keys (every device's file is under the current one).
    bool dropPreviousKeys = false;
};

// Rewrites both key slots (fresh salt, the stored KDF cost) from `unlocked`, which must be the
// recovery password's unlock of `current`. With newDatabaseKey the database is re-encrypted under
// a new random key too. Slots and database change together or not at all. Throws core::Error.
// Returns how the database is reached from now on. The old key stays sealed in the slots after a
// new one (ConnectionSettings::previousKeys) unless dropPreviousKeys.
ConnectionSettings changePasswords(const QString& settingsPath, const Settings& current, const Unlocked& unlocked,
                                   const PasswordChange& change);

// Re-encrypts the open database under `key`. SQLCipher's rekey reports nothing when it could not
// write; changePasswords checks the result with a fresh connection (opensWith). Throws core::Error.
void rekey(Database& db, const core::SecureBytes& key);

// Whether a fresh connection opens the database with these settings and reads Info; false only
// for a wrong key. Throws core::Error when the database cannot be tried.
bool opensWith(const ConnectionSettings& connection);

// Copies the database (a consistent snapshot, still encrypted with its own key) and the settings
// file (`settingsBytes`, as read before unlocking) into a new folder DIR/tresk-backup-<time>,
// folder 0700, files 0600. Returns the folder. Leaves nothing half-made. Throws core::Error.
QString backupVault(const QString& settingsPath, const QByteArray& settingsBytes, const ConnectionSettings& connection,
                    const QString& dir);

// Where a password change that gives the database a new key stages the new settings until the
// database has its new key.
inline QString pendingSettingsPath(const QString& settingsPath)
{
    return settingsPath + QStringLiteral(".new");
}

// When a password change left its staged settings behind (the machine stopped in between), works
// out with `answer` (a start-up password) which of the two files opens the database, finishes the
// change (the staged file replaces the settings) or undoes it (the staged file goes), and returns
// one line saying which. Nothing when there is nothing left over or `answer` decides nothing.
// Throws core::Error when the database cannot be tried (missing, busy, unreadable).
std::optional<QString> settleInterruptedChange(const QString& settingsPath, const QString& answer);

} // namespace store
