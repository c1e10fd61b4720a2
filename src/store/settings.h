#pragma once

#include "preferences.h"
#include "secure.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace store {

// Argon2id cost and salt for turning a start-up password into a slot key.
struct KdfParams {
    quint64 opslimit = 0;
    quint64 memlimit = 0;
    QByteArray salt; // 16 bytes

    static KdfParams moderate(); // what the program writes: libsodium's MODERATE cost
    static KdfParams minimum();  // for test fixtures only
};

// One key slot: the encrypted copy of what a start-up password unlocks.
struct Slot {
    QByteArray nonce;      // 24 bytes
    QByteArray ciphertext; // plaintext + 16-byte tag
};

// How every connection reaches the database: the file and the raw SQLCipher key.
struct ConnectionSettings {
    QString databaseFile;   // absolute path
    SecureBytes::Ptr key;   // 32 raw bytes
    int busyTimeoutMs = 30000; // command time-out
    QByteArray vfs;            // SQLite VFS name; empty is the default (tests plug in a failing one)
    // Versions History keeps per record (the HistoryMaxVersions preference); 0 keeps them all.
    int historyMaxVersions = DefaultHistoryMaxVersions;
};

// What the secret passwords sheet shows.
struct SheetPasswords {
    QString databasePassword;
    QString programPassword;
    QString secretSheetPassword;
};

// What one start-up password answer opened.
struct Unlocked {
    enum class Access {
        None,        // the answer opens neither slot
        Program,     // ProgramPassword: the main window
        SecretSheet, // SecretSheetPassword: the recovery sheet
    };
    Access access = Access::None;
    std::optional<ConnectionSettings> connection; // set unless access is None
    std::optional<SheetPasswords> sheet;          // set for SecretSheet only
};

// The settings file: where the database is and the two key slots. It never holds a password in
// the clear; DatabasePassword exists only inside the slots.
class Settings {
public:
    static constexpr int Format = 1;

    // $XDG_CONFIG_HOME/tresk/tresk.json
    static QString defaultPath();
    // $XDG_DATA_HOME/tresk/Tresk.db
    static QString defaultDatabasePath();

    // Throws store::Error naming the file when it is missing, unreadable or malformed.
    static Settings load(const QString& path);
    // Atomic write with mode 0600 in a 0700 folder. Refuses to replace an existing file unless
    // overwrite is set (only a password change may do that).
    void save(const QString& path, bool overwrite = false) const;

    // DatabaseFile as stored, and resolved against the settings file's folder.
    QString databaseFile;
    QString resolvedDatabaseFile(const QString& settingsPath) const;

    KdfParams kdf;
    Slot programSlot; // ProgramPassword
    Slot secretSlot;  // SecretSheetPassword
    Preferences preferences; // the optional "Preferences" object; defaults when the file has none

    // One key derivation, tried against the program slot first, then the secret sheet slot.
    // Throws store::Error only when the slots' contents are damaged after decrypting.
    Unlocked unlock(const QString& answer, const QString& settingsPath) const;
};

// Key slot primitives, exposed for the vault code and its tests.
SecureBytes deriveKey(const QString& answer, const KdfParams& kdf);
Slot sealSlot(const char* name, const QByteArray& plaintext, const SecureBytes& key);
std::optional<SecureBytes> openSlot(const char* name, const Slot& slot, const SecureBytes& key);

inline constexpr char ProgramSlotName[] = "ProgramPassword";
inline constexpr char SecretSlotName[] = "SecretSheetPassword";

// Makes a new vault: the database with its empty Info table first, the settings file last.
// Refuses an empty password, two equal passwords, and any existing settings file or database;
// on failure leaves nothing behind. Throws store::Error.
void createVault(const QString& settingsPath, const QString& databasePath,
                 const QString& programPassword, const QString& secretSheetPassword,
                 const KdfParams& kdf = KdfParams::moderate());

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
// Throws store::Error when the database cannot be tried (missing, busy, unreadable).
std::optional<QString> settleInterruptedChange(const QString& settingsPath, const QString& answer);

// Creates a folder (and its parents) with mode 0700 whatever the umask; throws store::Error.
void makePrivateDir(const QString& path);
// fsync of a folder, so that a rename inside it survives a crash.
void syncDir(const QString& path);

} // namespace store
