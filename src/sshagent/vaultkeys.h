// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// SSH keys as records keep them: the extras "ssh-key" (an unencrypted OpenSSH private key, which
// the vault encrypts) and "ssh-cert" (its certificate, one OpenSSH public line).

#include "key.h"

#include <QString>

#include <vector>

namespace store {
class Database;
}

namespace sshagent {

inline constexpr char ExtraSshKey[] = "ssh-key";
inline constexpr char ExtraSshCert[] = "ssh-cert";

// The agent's keys of one record: its key, and the same key listed by its certificate first when
// it has one. A value that is not usable is left out (an SSH client cannot say more about it).
std::vector<Key> recordKeys(const QString& key, const QString& certificate);

// Every record's keys.
std::vector<Key> vaultKeys(store::Database& db);

} // namespace sshagent
