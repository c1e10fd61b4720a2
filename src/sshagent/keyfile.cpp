// SPDX-License-Identifier: GPL-3.0-or-later
#include "keyfile.h"

#include "key.h"

#include <libssh/libssh.h>

#include <cstring>

namespace sshagent {

bool isEncryptedKey(const std::string& text)
{
    if (text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos
        || text.find("Proc-Type: 4,ENCRYPTED") != std::string::npos)
        return true;
    constexpr std::string_view Begin = "-----BEGIN OPENSSH PRIVATE KEY-----";
    constexpr std::string_view End = "-----END OPENSSH PRIVATE KEY-----";
    const size_t b = text.find(Begin), e = text.find(End);
    if (b == std::string::npos || e == std::string::npos || e < b)
        return false;
    bool ok = false;
    std::string raw = unbase64(std::string_view(text).substr(b + Begin.size(), e - b - Begin.size()), &ok);
    bool encrypted = false;
    try {
        constexpr std::string_view Magic("openssh-key-v1\0", 15);
        if (ok && raw.compare(0, Magic.size(), Magic) == 0) {
            Reader in(std::string_view(raw).substr(Magic.size()));
            encrypted = in.string() != "none";
        }
    } catch (const Reader::Truncated&) {
    }
    wipeBytes(raw);
    return encrypted;
}

std::string toOpenSshKey(const std::string& text, const std::string& passphrase)
{
    ssh_key key = nullptr;
    const bool encrypted = isEncryptedKey(text);
    if (ssh_pki_import_privkey_base64(text.c_str(), encrypted ? passphrase.c_str() : nullptr, nullptr, nullptr, &key)
            != SSH_OK
        || !key) {
        throw KeyError{encrypted ? "The passphrase does not open the key, or the key is damaged."
                                 : "This is not a private key Tresk can read (OpenSSH, PEM or PKCS#8)."};
    }
    char* out = nullptr;
    const int rc = ssh_pki_export_privkey_base64(key, nullptr, nullptr, nullptr, &out);
    ssh_key_free(key);
    if (rc != SSH_OK || !out)
        throw KeyError{"The key could not be converted."};
    std::string result(out);
    std::memset(out, 0, result.size());
    ssh_string_free_char(out);
    if (result.find("-----BEGIN OPENSSH PRIVATE KEY-----") == std::string::npos) {
        wipeBytes(result);
        throw KeyError{"The key could not be converted."};
    }
    // Checks that the agent can use what is kept.
    parseOpenSshPrivateKey(result);
    return result;
}

} // namespace sshagent
