#pragma once

#include "store/secure.h"
#include "store/settings.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace store {
class Database;
}

namespace cli {

// What `passwd` changes; an unset password keeps its current value.
struct PasswordChange {
    std::optional<QString> programPassword;
    std::optional<QString> recoveryPassword;
    bool newDatabaseKey = false;
};

// Rewrites both key slots (fresh salt, the stored KDF cost) from `unlocked`, which must be the
// recovery password's unlock of `current`. With newDatabaseKey the database is re-encrypted under
// a new random key too. Slots and database change together or not at all. Throws store::Error.
void changePasswords(const QString& settingsPath, const store::Settings& current, const store::Unlocked& unlocked,
                     const PasswordChange& change);

// Re-encrypts the open database under `key`. SQLCipher's rekey runs in a write transaction of its
// own and reports nothing, so this checks the result with a fresh connection. Throws store::Error.
void rekey(store::Database& db, const store::SecureBytes& key);

// Whether a fresh connection opens the database with these settings; false only for a wrong key.
bool opensWith(const store::ConnectionSettings& connection);

// Copies the database (a consistent snapshot, still encrypted with its own key) and the settings
// file (`settingsBytes`, as read before unlocking) into a new folder DIR/tresk-backup-<time>,
// folder 0700, files 0600. Returns the folder. Leaves nothing half-made. Throws store::Error.
QString backupVault(const QString& settingsPath, const QByteArray& settingsBytes,
                    const store::ConnectionSettings& connection, const QString& dir);

} // namespace cli
