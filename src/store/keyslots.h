// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "core/secure.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace store {

class Settings;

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

inline constexpr char ProgramSlotName[] = "ProgramPassword";
inline constexpr char SecretSlotName[] = "SecretSheetPassword";
inline constexpr size_t DatabaseKeyBytes = 32;

// Key slot primitives, exposed for the vault code and its tests.
core::SecureBytes deriveKey(const QString& answer, const KdfParams& kdf);
Slot sealSlot(const char* name, const QByteArray& plaintext, const core::SecureBytes& key);
std::optional<core::SecureBytes> openSlot(const char* name, const Slot& slot, const core::SecureBytes& key);

// Seals both slots of `settings` afresh under a new salt (keeping its cost): the program slot
// holds the database key, the recovery slot the database key and both passwords. Set-up and
// every password change seal them here.
// `previousKeys` go into both slots beside the key (PreviousDatabasePasswords).
void sealSlots(Settings& settings, const core::SecureBytes& databaseKey, const QString& programPassword,
               const QString& recoveryPassword, const std::vector<core::SecureBytes::Ptr>& previousKeys = {});

// Parses the hex DatabasePassword a slot holds into guarded memory; throws core::Error (Corrupt).
core::SecureBytes keyFromHex(const QString& hex);

// A new random database key.
core::SecureBytes randomDatabaseKey();

} // namespace store
