// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Key files as ssh-keygen and OpenSSL write them, turned into the one form the vault keeps: an
// unencrypted OpenSSH private key (the vault encrypts it). Encrypted keys are opened by libssh.

#include <functional>
#include <string>

namespace sshagent {

// Whether a key file's text is encrypted (OpenSSH with a cipher, PEM with Proc-Type ENCRYPTED, or
// an encrypted PKCS#8 key).
bool isEncryptedKey(const std::string& text);

// The OpenSSH private key text of the key in `text` (OpenSSH, PEM or PKCS#8), decrypted with
// `passphrase` when it is encrypted. Throws KeyError (key.h) in a user's words.
std::string toOpenSshKey(const std::string& text, const std::string& passphrase);

} // namespace sshagent
