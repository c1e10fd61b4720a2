// SPDX-License-Identifier: GPL-3.0-or-later
#include "kdbx/crypto.h"

#include "core/error.h"

#include <argon2.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>
#include <zlib.h>

#include <memory>

namespace kdbx {

using core::Error;

namespace {

// Puts the C libraries behind functions that take and return QByteArray. A library call that fails
// usually ends in cryptoFailed(), while unsuitable data from a file throws as Corrupt or, in
// aesCbcDecrypt() and gunzip(), returns false. The free functions keep no state between calls.
// InnerStream does: it carries its place in the key stream from one apply() to the next, so values
// must be passed in the order in which they were protected.
const unsigned char* bytes(const QByteArray& a)
{
    return reinterpret_cast<const unsigned char*>(a.constData());
}
// data() detaches a shared array first, so writing through this pointer leaves other copies
// unchanged.
unsigned char* bytes(QByteArray& a)
{
    return reinterpret_cast<unsigned char*>(a.data());
}

[[noreturn]] void cryptoFailed(const char* what)
{
    throw Error(QStringLiteral("The cryptography library failed (%1).").arg(QLatin1String(what)));
}

// The digest decides the length of the result: 32 bytes for SHA-256, 64 for SHA-512.
QByteArray digest(const EVP_MD* md, const QByteArray& data)
{
    QByteArray out(EVP_MD_get_size(md), Qt::Uninitialized);
    unsigned int len = 0;
    if (EVP_Digest(data.constData(), size_t(data.size()), bytes(out), &len, md, nullptr) != 1)
        cryptoFailed("digest");
    return out;
}

// Frees the context on every way out, also when cryptoFailed() throws halfway. Copying is barred
// because two owners would free the same context.
struct CipherCtx {
    CipherCtx() : ctx(EVP_CIPHER_CTX_new())
    {
        if (!ctx)
            cryptoFailed("cipher context");
    }
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
    CipherCtx(const CipherCtx&) = delete;
    CipherCtx& operator=(const CipherCtx&) = delete;
    EVP_CIPHER_CTX* ctx;
};

void needSodium()
{
    // sodium_init() may be called again and then returns 1; only a negative result is a failure.
    if (sodium_init() < 0)
        cryptoFailed("libsodium");
}

} // namespace

QByteArray sha256(const QByteArray& data)
{
    return digest(EVP_sha256(), data);
}

QByteArray sha512(const QByteArray& data)
{
    return digest(EVP_sha512(), data);
}

QByteArray hmacSha256(const QByteArray& key, const QByteArray& data)
{
    QByteArray out(32, Qt::Uninitialized);
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), key.constData(), int(key.size()), bytes(data), size_t(data.size()), bytes(out), &len))
        cryptoFailed("HMAC");
    return out;
}

QByteArray randomBytes(int n)
{
    needSodium();
    QByteArray out(n, Qt::Uninitialized);
    randombytes_buf(out.data(), size_t(n));
    return out;
}

QByteArray aesCbcEncrypt(const QByteArray& key, const QByteArray& iv, const QByteArray& plain)
{
    CipherCtx c;
    // Padding adds 1 to 16 bytes: 30 bytes become 32, and 32 become 48.
    QByteArray out(plain.size() + 16, Qt::Uninitialized);
    int n = 0, tail = 0;
    if (EVP_EncryptInit_ex(c.ctx, EVP_aes_256_cbc(), nullptr, bytes(key), bytes(iv)) != 1
        || EVP_EncryptUpdate(c.ctx, bytes(out), &n, bytes(plain), int(plain.size())) != 1
        || EVP_EncryptFinal_ex(c.ctx, bytes(out) + n, &tail) != 1)
        cryptoFailed("AES");
    out.resize(n + tail);
    return out;
}

bool aesCbcDecrypt(const QByteArray& key, const QByteArray& iv, const QByteArray& cipher, QByteArray& plain)
{
    // Padded CBC text is at least one block and always whole blocks, so other lengths are refused
    // before OpenSSL sees them.
    if (cipher.isEmpty() || cipher.size() % 16 != 0)
        return false;
    CipherCtx c;
    plain.resize(cipher.size() + 16);
    int n = 0, tail = 0;
    if (EVP_DecryptInit_ex(c.ctx, EVP_aes_256_cbc(), nullptr, bytes(key), bytes(iv)) != 1
        || EVP_DecryptUpdate(c.ctx, bytes(plain), &n, bytes(cipher), int(cipher.size())) != 1)
        cryptoFailed("AES");
    // The padding is checked here, and text already decrypted is dropped if it fails. A wrong key
    // can pass by chance, so true alone does not prove the key right.
    if (EVP_DecryptFinal_ex(c.ctx, bytes(plain) + n, &tail) != 1) {
        plain.clear();
        return false;
    }
    plain.resize(n + tail);
    return true;
}

QByteArray chacha20(const QByteArray& key, const QByteArray& nonce, const QByteArray& data)
{
    needSodium();
    // libsodium gets bare pointers and reads 32 and 12 bytes from them whatever the arrays hold.
    if (key.size() != 32 || nonce.size() != 12)
        throw Error(QStringLiteral("The file's ChaCha20 key or nonce has the wrong length."), Error::Kind::Corrupt);
    QByteArray out(data.size(), Qt::Uninitialized);
    crypto_stream_chacha20_ietf_xor(bytes(out), bytes(data), quint64(data.size()), bytes(nonce), bytes(key));
    return out;
}

QByteArray aesKdf(const QByteArray& key, const QByteArray& seed, quint64 rounds)
{
    if (seed.size() != 32 || key.size() != 32)
        throw Error(QStringLiteral("The file's AES-KDF seed has the wrong length."), Error::Kind::Corrupt);
    CipherCtx c;
    if (EVP_EncryptInit_ex(c.ctx, EVP_aes_256_ecb(), nullptr, bytes(seed), nullptr) != 1)
        cryptoFailed("AES");
    EVP_CIPHER_CTX_set_padding(c.ctx, 0);
    QByteArray buf = key;
    unsigned char* p = bytes(buf);
    // Each round encrypts the result of the last in place. 32 bytes are two whole blocks, so every
    // update writes all of them and no final call is needed; with 0 rounds the key is hashed as it
    // is.
    for (quint64 i = 0; i < rounds; ++i) {
        int n = 0;
        if (EVP_EncryptUpdate(c.ctx, p, &n, p, 32) != 1)
            cryptoFailed("AES");
    }
    QByteArray out = sha256(buf);
    sodium_memzero(buf.data(), size_t(buf.size()));
    return out;
}

QByteArray argon2(Argon2Type type, const QByteArray& key, const QByteArray& salt, quint32 iterations,
                  quint64 memoryBytes, quint32 parallelism, quint32 version)
{
    // Argon2 counts memory in KiB and needs at least 8 for each lane: 4 lanes need 32 KiB, and
    // 1000 bytes round down to 0 and are refused.
    const quint64 kib = memoryBytes / 1024;
    if (salt.size() < 8 || iterations < 1 || parallelism < 1 || kib < 8ull * parallelism || kib > 0xFFFFFFFFull
        || (version != 0x10 && version != 0x13))
        throw Error(QStringLiteral("The file's Argon2 settings are out of range."), Error::Kind::Corrupt);
    QByteArray out(32, Qt::Uninitialized);
    argon2_context ctx{};
    ctx.out = bytes(out);
    ctx.outlen = 32;
    // The context takes non-const pointers, so it works on copies and the caller's key stays
    // untouched.
    QByteArray pwd = key, s = salt;
    ctx.pwd = bytes(pwd);
    ctx.pwdlen = uint32_t(pwd.size());
    ctx.salt = bytes(s);
    ctx.saltlen = uint32_t(s.size());
    ctx.t_cost = iterations;
    ctx.m_cost = uint32_t(kib);
    ctx.lanes = parallelism;
    ctx.threads = parallelism;
    ctx.version = version;
    ctx.flags = ARGON2_DEFAULT_FLAGS;
    const int rc = argon2_ctx(&ctx, type == Argon2Type::D ? Argon2_d : Argon2_id);
    // Before the result is looked at, so the copy of the key is wiped on failure as well.
    sodium_memzero(pwd.data(), size_t(pwd.size()));
    // Kept apart from Corrupt: the file may be sound and the machine too small for it.
    if (rc == ARGON2_MEMORY_ALLOCATION_ERROR)
        throw Error(QStringLiteral("There is not enough memory for the file's key derivation (%1 MiB).")
                        .arg(memoryBytes / (1024 * 1024)));
    if (rc != ARGON2_OK)
        throw Error(
            QStringLiteral("The file's key derivation failed: %1.").arg(QLatin1String(argon2_error_message(rc))),
            Error::Kind::Corrupt);
    return out;
}

QByteArray gzip(const QByteArray& data)
{
    z_stream z{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
    if (deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        cryptoFailed("zlib");
    // deflateBound() gives the largest possible result, so a single deflate() call with Z_FINISH
    // is enough.
    QByteArray out(qsizetype(deflateBound(&z, uLong(data.size()))), Qt::Uninitialized);
    z.next_in = const_cast<Bytef*>(bytes(data));
    z.avail_in = uInt(data.size());
    z.next_out = bytes(out);
    z.avail_out = uInt(out.size());
    const int rc = deflate(&z, Z_FINISH);
    const auto written = qsizetype(z.total_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END)
        cryptoFailed("zlib");
    out.resize(written);
    return out;
}

bool gunzip(const QByteArray& data, QByteArray& out)
{
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK)
        cryptoFailed("zlib");
    // The unpacked size is not known, so this is a first guess: 500 bytes start with 4096, 10000
    // bytes with 40000.
    out.resize(qMax<qsizetype>(data.size() * 4, 4096));
    z.next_in = const_cast<Bytef*>(bytes(data));
    z.avail_in = uInt(data.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        if (qsizetype(z.total_out) == out.size())
            out.resize(out.size() * 2);
        // Worked out anew each time round, because resize() may have moved the buffer.
        z.next_out = bytes(out) + z.total_out;
        z.avail_out = uInt(out.size() - qsizetype(z.total_out));
        rc = inflate(&z, Z_NO_FLUSH);
        // With no input left the same code means the data was cut short, and the loop ends without
        // Z_STREAM_END.
        if (rc == Z_BUF_ERROR && z.avail_in > 0)
            rc = Z_OK; // room ran out; grow and go on
    }
    const auto written = qsizetype(z.total_out);
    inflateEnd(&z);
    if (rc != Z_STREAM_END) {
        out.clear();
        return false;
    }
    out.resize(written);
    return true;
}

InnerStream::InnerStream(quint32 id, const QByteArray& key) : m_id(id)
{
    needSodium();
    if (id == Salsa20) {
        // Each stream has its own way from the file's key to key and nonce: Salsa20 hashes it with
        // SHA-256 and uses a fixed nonce, ChaCha20 splits one SHA-512 into 32 and 12 bytes.
        m_key = sha256(key);
        m_nonce = QByteArray::fromHex("e830094b97205d2a");
    } else if (id == ChaCha20) {
        const QByteArray h = sha512(key);
        m_key = h.left(32);
        m_nonce = h.mid(32, 12);
    } else if (id != None) {
        throw Error(QStringLiteral("The file protects its values with a stream Tresk does not know (%1).").arg(id),
                    Error::Kind::Corrupt);
    }
    m_block = QByteArray(64, '\0');
}

void InnerStream::refill()
{
    // Encrypting zeros yields the bare key stream, one 64-byte block for each counter value.
    const QByteArray zero(64, '\0');
    if (m_id == Salsa20)
        crypto_stream_salsa20_xor_ic(bytes(m_block), bytes(zero), 64, bytes(m_nonce), m_counter, bytes(m_key));
    else
        crypto_stream_chacha20_ietf_xor_ic(bytes(m_block), bytes(zero), 64, bytes(m_nonce), uint32_t(m_counter),
                                           bytes(m_key));
    ++m_counter;
    m_used = 0;
}

void InnerStream::apply(QByteArray& data)
{
    if (m_id == None)
        return;
    char* p = data.data();
    for (qsizetype i = 0; i < data.size(); ++i) {
        // m_used starts at 64, so the first byte fetches block 0. A value of 100 bytes uses that
        // block and 36 bytes of the next; the following value goes on at byte 36.
        if (m_used == 64)
            refill();
        p[i] = char(p[i] ^ m_block[m_used++]);
    }
}

} // namespace kdbx
