// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "core/secure.h"
#include "keyslots.h"
#include "preferences.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

// The settings file's format: where the database is, the two key slots and the preferences.

namespace store {

// How every connection reaches the database: the file and the raw SQLCipher key.
struct ConnectionSettings {
    QString databaseFile;       // absolute path
    core::SecureBytes::Ptr key; // 32 raw bytes
    int busyTimeoutMs = 30000;  // command time-out
    QByteArray vfs;             // SQLite VFS name; empty is the default (tests plug in a failing one)
    // Versions History keeps per record (the HistoryMaxVersions preference); 0 keeps them all.
    int historyMaxVersions = DefaultHistoryMaxVersions;
    // Keys the database had before a new one (newest first), kept sealed beside it until every
    // device's file is under the new key: other devices' files still under one are read with it.
    std::vector<core::SecureBytes::Ptr> previousKeys;
    // The settings file that named databaseFile; empty when it came from elsewhere (--database).
    QString namedIn;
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

    // Throws core::Error naming the file when it is missing, unreadable or malformed.
    static Settings load(const QString& path);
    // Atomic write with mode 0600 in a 0700 folder. Refuses to replace an existing file unless
    // overwrite is set (only a password change may do that).
    void save(const QString& path, bool overwrite = false) const;

    // DatabaseFile as stored (empty when the file leaves it out: the default place on whichever
    // device reads it), and resolved: a relative one against the settings file's folder.
    QString databaseFile;
    QString resolvedDatabaseFile(const QString& settingsPath) const;

    KdfParams kdf;
    Slot programSlot;        // ProgramPassword
    Slot secretSlot;         // SecretSheetPassword
    Preferences preferences; // the optional "Preferences" object; defaults when the file has none

    // One key derivation, tried against the program slot first, then the secret sheet slot.
    // Throws core::Error only when the slots' contents are damaged after decrypting.
    Unlocked unlock(const QString& answer, const QString& settingsPath) const;
};

} // namespace store
