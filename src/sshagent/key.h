// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// An SSH private key as the agent holds it: the public (or certificate) blob it is listed by and
// the private numbers in libsodium's guarded memory, wiped when the last holder lets it go.

#include "core/secure.h"
#include "wire.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sshagent {

// The signature flags of a sign request.
inline constexpr uint32_t FlagRsaSha256 = 2;
inline constexpr uint32_t FlagRsaSha512 = 4;

struct Key {
    std::string type;    // as listed: "ssh-ed25519", or a certificate's type
    std::string base;    // the key's own type ("ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa")
    std::string blob;    // the public key blob, or the certificate blob
    std::string comment; // what ssh-add -l shows beside it
    // The base type's private numbers in the agent protocol's encoding, without the comment.
    std::shared_ptr<const core::SecureBytes> secret;

    bool isCertificate() const { return type != base; }
};

// Thrown for a key or a message that cannot be used; text() says why in a user's words.
struct KeyError {
    std::string text;
};

// A key in the agent protocol's form (an add-identity message after its number: type, the
// numbers, for a certificate the certificate first; the comment is left to the caller).
Key readPrivateKey(Reader& in);

// Every key of an unencrypted OpenSSH private key file ("-----BEGIN OPENSSH PRIVATE KEY-----").
std::vector<Key> parseOpenSshPrivateKey(std::string_view text);

// The key of an OpenSSH private key file, unencrypted, with the key's comment.
std::string openSshPrivateKey(const Key& key);

// A "TYPE BASE64 [COMMENT]" line (a .pub or -cert.pub file) as its type and blob.
struct PublicLine {
    std::string type, blob, comment;
};
PublicLine parsePublicLine(std::string_view line);
std::string publicLine(const Key& key);

// The key of `key`, listed by the certificate of `certificateLine`; the certificate must be for
// that very key.
Key withCertificate(const Key& key, std::string_view certificateLine);

// The agent protocol's signature blob of `data`; rsa keys sign with SHA-1 only when neither flag asks
// for SHA-2 (an old client's ssh-rsa).
std::string sign(const Key& key, std::string_view data, uint32_t flags);

// Whether `signature` is a good signature of `data` by the public key `publicBlob`.
bool verify(std::string_view publicBlob, std::string_view data, std::string_view signature);

// "SHA256:…" as ssh-keygen -l shows it.
std::string fingerprint(std::string_view blob);

std::string base64(std::string_view bytes, bool padding = true);
// Empty when `text` is not base64.
std::string unbase64(std::string_view text, bool* ok);

} // namespace sshagent
