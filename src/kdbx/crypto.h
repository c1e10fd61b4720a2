// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The primitives a KeePass file is made of, each from a well-kept library: OpenSSL for AES and
// the hashes, libsodium for the ChaCha20 and Salsa20 streams, libargon2 for Argon2d/id, zlib for
// gzip. Every failure throws core::Error.

#include <QByteArray>

#include <cstdint>

namespace kdbx {

QByteArray sha256(const QByteArray& data);
QByteArray sha512(const QByteArray& data);
QByteArray hmacSha256(const QByteArray& key, const QByteArray& data);
QByteArray randomBytes(int n);

// AES-256-CBC with PKCS#7 padding. decrypt returns false for a padding that does not check out
// (a wrong key or a damaged file).
QByteArray aesCbcEncrypt(const QByteArray& key, const QByteArray& iv, const QByteArray& plain);
bool aesCbcDecrypt(const QByteArray& key, const QByteArray& iv, const QByteArray& cipher, QByteArray& plain);
// The outer ChaCha20 (RFC 8439, 12-byte nonce, counter from 0); the same call both ways.
QByteArray chacha20(const QByteArray& key, const QByteArray& nonce, const QByteArray& data);

// AES-KDF: `rounds` AES-256-ECB encryptions of the 32-byte key under `seed`, then SHA-256.
QByteArray aesKdf(const QByteArray& key, const QByteArray& seed, quint64 rounds);
enum class Argon2Type { D, Id };
QByteArray argon2(Argon2Type type, const QByteArray& key, const QByteArray& salt, quint32 iterations,
                  quint64 memoryBytes, quint32 parallelism, quint32 version);

// gzip, as KeePass compresses its payload.
QByteArray gzip(const QByteArray& data);
// Returns false for data that is not whole gzip.
bool gunzip(const QByteArray& data, QByteArray& out);

// The stream that hides protected values inside the XML: one continuous key stream over the
// values in document order.
class InnerStream {
public:
    enum Id : quint32 { None = 0, Salsa20 = 2, ChaCha20 = 3 };
    InnerStream(quint32 id, const QByteArray& key); // throws for an id we do not know
    void apply(QByteArray& data);

private:
    void refill();
    quint32 m_id;
    QByteArray m_key, m_nonce, m_block;
    quint64 m_counter = 0;
    int m_used = 64;
};

} // namespace kdbx
