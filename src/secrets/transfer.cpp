// SPDX-License-Identifier: GPL-3.0-or-later
#include "transfer.h"

#include "core/secure.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <sodium.h>

#include <cstring>

namespace secrets {

namespace {

// Picks how secrets are protected on the bus and does the sealing. Transfer::open maps the
// algorithm name to an object: the plain one passes bytes through, while openDh makes a one-time
// key pair, derives an AES key from the client's public number and hands that key to a DhTransfer.
// From then on seal and unseal only read the object, so one session can use both in any order.
constexpr int DhBytes = 128;
constexpr int AesKeyBytes = 16;
constexpr int IvBytes = 16;

class PlainTransfer : public Transfer {
public:
    void seal(const QByteArray& value, QByteArray& parameters, QByteArray& sealed) const override
    {
        // Parameters must go out empty, since unseal on this side refuses a plain secret that
        // carries any.
        parameters.clear();
        sealed = value;
    }
    bool unseal(const QByteArray& parameters, const QByteArray& sealed, QByteArray& value) const override
    {
        if (!parameters.isEmpty())
            return false;
        value = sealed;
        return true;
    }
};

// Clears the number's memory before freeing it, because the private exponent and the shared value
// are held this way too.
struct BnFree {
    void operator()(BIGNUM* n) const { BN_clear_free(n); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct CtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct CipherFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

class DhTransfer : public Transfer {
public:
    // Copies exactly AesKeyBytes, so `key` must point to at least 16 readable bytes; the caller
    // keeps its own buffer.
    explicit DhTransfer(const unsigned char* key) { std::memcpy(m_key, key, AesKeyBytes); }
    ~DhTransfer() override { sodium_memzero(m_key, sizeof m_key); }

    // Returns no status: on failure `sealed` is empty, which cannot be mistaken for success
    // because padding makes even an empty value 16 bytes long.
    void seal(const QByteArray& value, QByteArray& parameters, QByteArray& sealed) const override
    {
        parameters.resize(IvBytes);
        // A fresh IV for each secret keeps equal values from giving equal ciphertext under the one
        // session key.
        randombytes_buf(parameters.data(), IvBytes);
        // Room for the padding, which adds 1 to 16 bytes: a 20-byte value becomes 32, a 16-byte
        // value also 32.
        sealed.resize(value.size() + IvBytes);
        std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
        int n = 0, tail = 0;
        if (!ctx
            || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, m_key,
                                  reinterpret_cast<const unsigned char*>(parameters.constData()))
                   != 1
            || EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(sealed.data()), &n,
                                 reinterpret_cast<const unsigned char*>(value.constData()), int(value.size()))
                   != 1
            || EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(sealed.data()) + n, &tail) != 1) {
            sealed.clear();
            return;
        }
        sealed.resize(n + tail);
    }

    bool unseal(const QByteArray& parameters, const QByteArray& sealed, QByteArray& value) const override
    {
        // CBC with padding yields whole blocks and at least one, so any other length is refused
        // before decrypting.
        if (parameters.size() != IvBytes || sealed.isEmpty() || sealed.size() % IvBytes)
            return false;
        value.resize(sealed.size());
        std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
        int n = 0, tail = 0;
        const bool ok = ctx
                        && EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, m_key,
                                              reinterpret_cast<const unsigned char*>(parameters.constData()))
                               == 1
                        && EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(value.data()), &n,
                                             reinterpret_cast<const unsigned char*>(sealed.constData()),
                                             int(sealed.size()))
                               == 1
                        && EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(value.data()) + n, &tail)
                               == 1;
        if (!ok) {
            // The buffer may already hold decrypted blocks when the padding check fails, so it is
            // wiped before it is emptied.
            core::wipe(value);
            value.clear();
            return false;
        }
        // Cuts the padding off: for 32 sealed bytes holding a 20-byte value, n is 16 and tail is
        // 4.
        value.resize(n + tail);
        return true;
    }

private:
    unsigned char m_key[AesKeyBytes];
};

// The second Oakley group (RFC 2409), generator 2: what the Secret Service names ietf1024.
std::unique_ptr<Transfer> openDh(const QByteArray& input, QByteArray& output)
{
    // A number shorter than 128 bytes is accepted, as leading zero bytes do not change its value.
    if (input.isEmpty() || input.size() > DhBytes)
        return nullptr;
    std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_secure_new());
    Bn prime(BN_get_rfc2409_prime_1024(nullptr));
    Bn generator(BN_new());
    Bn peer(BN_bin2bn(reinterpret_cast<const unsigned char*>(input.constData()), int(input.size()), nullptr));
    Bn mine(BN_secure_new());
    Bn ours(BN_new());
    Bn shared(BN_secure_new());
    Bn limit(BN_new());
    if (!ctx || !prime || !generator || !peer || !mine || !ours || !shared || !limit
        || !BN_set_word(generator.get(), 2))
        return nullptr;
    // A peer value of 0, 1 or p-1 would force the shared secret; refuse those.
    if (!BN_sub(limit.get(), prime.get(), BN_value_one()) || BN_cmp(peer.get(), BN_value_one()) <= 0
        || BN_cmp(peer.get(), limit.get()) >= 0)
        return nullptr;
    // The private exponent is new for each session, and both powers run in constant time because
    // their timing would otherwise depend on it.
    if (!BN_priv_rand_ex(mine.get(), DhBytes * 8, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY, 0, ctx.get())
        || !BN_mod_exp_mont_consttime(ours.get(), generator.get(), mine.get(), prime.get(), ctx.get(), nullptr)
        || !BN_mod_exp_mont_consttime(shared.get(), peer.get(), mine.get(), prime.get(), ctx.get(), nullptr))
        return nullptr;

    core::SecureBytes secret(DhBytes);
    // Padded to the full 128 bytes, so a shared number with leading zero bytes still hashes to the
    // same key on both sides.
    if (BN_bn2binpad(shared.get(), secret.data(), DhBytes) != DhBytes)
        return nullptr;
    // HKDF-SHA-256 with no salt and no info, one block: the key is its first 16 bytes.
    unsigned char salt[32] = {};
    core::SecureBytes prk(32), block(32);
    unsigned int len = 0;
    // The counter byte of HKDF's first block; its 32 bytes of output cover the 16 needed, so no
    // second round follows.
    const unsigned char one = 1;
    if (!HMAC(EVP_sha256(), salt, sizeof salt, secret.data(), DhBytes, prk.data(), &len)
        || !HMAC(EVP_sha256(), prk.data(), 32, &one, 1, block.data(), &len))
        return nullptr;

    // Our public number is padded to 128 bytes too, so its length on the bus does not vary.
    output.resize(DhBytes);
    if (BN_bn2binpad(ours.get(), reinterpret_cast<unsigned char*>(output.data()), DhBytes) != DhBytes)
        return nullptr;
    return std::make_unique<DhTransfer>(block.data());
}

} // namespace

std::unique_ptr<Transfer> Transfer::open(const QString& algorithm, const QByteArray& input, QByteArray& output)
{
    // Cleared first, so a plain session or an unknown algorithm sends nothing back.
    output.clear();
    if (algorithm == QLatin1String("plain"))
        return std::make_unique<PlainTransfer>();
    if (algorithm == QLatin1String("dh-ietf1024-sha256-aes128-cbc-pkcs7"))
        return openDh(input, output);
    return nullptr;
}

} // namespace secrets
