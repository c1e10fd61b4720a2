// SPDX-License-Identifier: GPL-3.0-or-later
#include "key.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/rsa.h>
#include <sodium.h>

#include <cstring>

namespace sshagent {

namespace {

constexpr std::string_view CertSuffix = "-cert-v01@openssh.com";
constexpr char Ed25519[] = "ssh-ed25519";
constexpr char Rsa[] = "ssh-rsa";

struct Curve {
    const char* type;
    const char* name;  // the curve's name inside the key
    const char* group; // OpenSSL's
    const EVP_MD* (*digest)();
    size_t pointSize;
};
const Curve Curves[] = {
    {"ecdsa-sha2-nistp256", "nistp256", "prime256v1", EVP_sha256, 65},
    {"ecdsa-sha2-nistp384", "nistp384", "secp384r1", EVP_sha384, 97},
    {"ecdsa-sha2-nistp521", "nistp521", "secp521r1", EVP_sha512, 133},
};

const Curve* curveOf(std::string_view type)
{
    for (const Curve& c : Curves)
        if (type == c.type)
            return &c;
    return nullptr;
}

std::shared_ptr<const core::SecureBytes> guarded(Bytes& plain)
{
    auto secret = std::make_shared<core::SecureBytes>(
        core::SecureBytes::fromBytes(reinterpret_cast<const char*>(plain.data()), plain.size()));
    wipeBytes(plain);
    return secret;
}

std::string baseOf(std::string_view type)
{
    if (type.size() > CertSuffix.size() && type.substr(type.size() - CertSuffix.size()) == CertSuffix)
        return std::string(type.substr(0, type.size() - CertSuffix.size()));
    return std::string(type);
}

bool knownBase(std::string_view base)
{
    return base == Ed25519 || base == Rsa || curveOf(base);
}

// The public fields of a key of type `base` as they follow its type in a blob (or a certificate's
// nonce), written into `pub` in the public blob's order.
void readPublicFields(Reader& in, const std::string& base, Writer& pub)
{
    if (base == Ed25519) {
        const std::string_view pk = in.string();
        if (pk.size() != crypto_sign_PUBLICKEYBYTES)
            throw KeyError{"The ed25519 public key has the wrong length."};
        pub.string(pk);
    } else if (const Curve* c = curveOf(base)) {
        const std::string_view curve = in.string();
        const std::string_view q = in.string();
        if (curve != c->name || q.size() != c->pointSize)
            throw KeyError{"The ecdsa key's curve does not match its type."};
        pub.string(curve);
        pub.string(q);
    } else {
        const std::string_view e = in.mpint();
        const std::string_view n = in.mpint();
        pub.mpint(e);
        pub.mpint(n);
    }
}

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct BnFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn(std::string_view magnitude)
{
    return Bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(magnitude.data()), int(magnitude.size()), nullptr));
}

Pkey fromData(const char* kind, OSSL_PARAM_BLD* bld, int selection)
{
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, kind, nullptr);
    EVP_PKEY* pkey = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx) <= 0 || EVP_PKEY_fromdata(ctx, &pkey, selection, params) <= 0)
        pkey = nullptr;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    return Pkey(pkey);
}

// An rsa key for OpenSSL from n, e and, for a private key, d, iqmp, p and q.
Pkey rsaKey(std::string_view n, std::string_view e, const std::string_view* priv)
{
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    Bn bnN = bn(n), bnE = bn(e), bnD, bnP, bnQ, bnDp, bnDq, bnIqmp;
    bool ok = bld && bnN && bnE && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bnN.get())
              && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bnE.get());
    if (ok && priv) {
        bnD = bn(priv[0]);
        bnIqmp = bn(priv[1]);
        bnP = bn(priv[2]);
        bnQ = bn(priv[3]);
        bnDp.reset(BN_secure_new());
        bnDq.reset(BN_secure_new());
        Bn pm1(BN_dup(bnP.get())), qm1(BN_dup(bnQ.get()));
        BN_CTX* bctx = BN_CTX_secure_new();
        ok = bnD && bnIqmp && bnP && bnQ && bnDp && bnDq && pm1 && qm1 && bctx && BN_sub_word(pm1.get(), 1)
             && BN_sub_word(qm1.get(), 1) && BN_mod(bnDp.get(), bnD.get(), pm1.get(), bctx)
             && BN_mod(bnDq.get(), bnD.get(), qm1.get(), bctx)
             && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, bnD.get())
             && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR1, bnP.get())
             && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR2, bnQ.get())
             && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT1, bnDp.get())
             && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT2, bnDq.get())
             && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, bnIqmp.get());
        BN_CTX_free(bctx);
    }
    Pkey key = ok ? fromData("RSA", bld, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY) : nullptr;
    OSSL_PARAM_BLD_free(bld);
    return key;
}

Pkey ecKey(const Curve& c, std::string_view q, const std::string_view* d)
{
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    Bn bnD = d ? bn(*d) : nullptr;
    const bool ok = bld && OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, c.group, 0)
                    && OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, q.data(), q.size())
                    && (!d || (bnD && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, bnD.get())));
    Pkey key = ok ? fromData("EC", bld, d ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY) : nullptr;
    OSSL_PARAM_BLD_free(bld);
    return key;
}

std::string digestSign(EVP_PKEY* pkey, const EVP_MD* md, std::string_view data, bool pkcs1)
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    std::string out;
    size_t len = 0;
    if (ctx && EVP_DigestSignInit(ctx, &pctx, md, nullptr, pkey) > 0
        && (!pkcs1 || EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) > 0)
        && EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) > 0) {
        out.resize(len);
        if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                           reinterpret_cast<const unsigned char*>(data.data()), data.size())
            > 0)
            out.resize(len);
        else
            out.clear();
    }
    EVP_MD_CTX_free(ctx);
    if (out.empty())
        throw KeyError{"The key could not sign."};
    return out;
}

bool digestVerify(EVP_PKEY* pkey, const EVP_MD* md, std::string_view data, std::string_view sig)
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool good = ctx && EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, pkey) > 0
                      && EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                          reinterpret_cast<const unsigned char*>(data.data()), data.size())
                             == 1;
    EVP_MD_CTX_free(ctx);
    return good;
}

std::string bnBytes(const BIGNUM* b)
{
    std::string s(size_t(BN_num_bytes(b)), '\0');
    BN_bn2bin(b, reinterpret_cast<unsigned char*>(s.data()));
    return s;
}

} // namespace

Key readPrivateKey(Reader& in)
{
    Key key;
    key.type = std::string(in.string());
    key.base = baseOf(key.type);
    if (!knownBase(key.base))
        throw KeyError{"Keys of the type \"" + key.type + "\" are not supported."};
    Writer pub;
    pub.string(key.base);
    Writer priv;
    if (key.isCertificate()) {
        key.blob = std::string(in.string());
        Reader cert(key.blob);
        if (cert.string() != key.type)
            throw KeyError{"The certificate is not of its key's type."};
        cert.string(); // nonce
        readPublicFields(cert, key.base, pub);
    }
    if (key.base == Ed25519) {
        std::string_view pk;
        if (!key.isCertificate()) {
            Reader again = in;
            readPublicFields(in, key.base, pub);
            pk = again.string();
        } else {
            pk = in.string();
            Reader cert(key.blob);
            cert.string();
            cert.string();
            if (cert.string() != pk)
                throw KeyError{"The certificate is for another key."};
        }
        const std::string_view sk = in.string();
        if (sk.size() != crypto_sign_SECRETKEYBYTES)
            throw KeyError{"The ed25519 private key has the wrong length."};
        unsigned char derived[crypto_sign_PUBLICKEYBYTES];
        unsigned char full[crypto_sign_SECRETKEYBYTES];
        crypto_sign_seed_keypair(derived, full, reinterpret_cast<const unsigned char*>(sk.data()));
        sodium_memzero(full, sizeof full);
        if (pk.size() != sizeof derived || std::memcmp(derived, pk.data(), sizeof derived) != 0
            || std::memcmp(derived, sk.data() + 32, sizeof derived) != 0)
            throw KeyError{"The ed25519 private key does not match its public key."};
        priv.raw(sk);
    } else if (const Curve* c = curveOf(key.base)) {
        std::string_view q;
        if (!key.isCertificate()) {
            Reader again = in;
            readPublicFields(in, key.base, pub);
            again.string();
            q = again.string();
        } else {
            Reader cert(key.blob);
            cert.string();
            cert.string();
            cert.string();
            q = cert.string();
        }
        const std::string_view d = in.mpint();
        Pkey check = ecKey(*c, q, &d);
        EVP_PKEY_CTX* cc = check ? EVP_PKEY_CTX_new(check.get(), nullptr) : nullptr;
        const bool good = cc && EVP_PKEY_pairwise_check(cc) > 0;
        EVP_PKEY_CTX_free(cc);
        if (!good)
            throw KeyError{"The ecdsa private key does not match its public key."};
        priv.string(q);
        priv.mpint(d);
    } else {
        std::string_view n, e;
        if (!key.isCertificate()) {
            n = in.mpint();
            e = in.mpint();
            pub.mpint(e);
            pub.mpint(n);
        } else {
            Reader cert(key.blob);
            cert.string();
            cert.string();
            e = cert.mpint();
            n = cert.mpint();
        }
        const std::string_view d = in.mpint(), iqmp = in.mpint(), p = in.mpint(), q = in.mpint();
        if (n.size() * 8 < 1024)
            throw KeyError{"The rsa key is shorter than 1024 bits."};
        {
            // p and q must be the modulus's factors, or the key signs nothing a server accepts.
            Bn bp = bn(p), bq = bn(q), bnN = bn(n), product(BN_new());
            BN_CTX* bctx = BN_CTX_new();
            const bool factors = bp && bq && bnN && product && bctx && BN_mul(product.get(), bp.get(), bq.get(), bctx)
                                 && BN_cmp(product.get(), bnN.get()) == 0;
            BN_CTX_free(bctx);
            if (!factors)
                throw KeyError{"The rsa private key does not match its public key."};
        }
        priv.mpint(n);
        priv.mpint(e);
        priv.mpint(d);
        priv.mpint(iqmp);
        priv.mpint(p);
        priv.mpint(q);
    }
    if (!key.isCertificate())
        key.blob = pub.str();
    key.secret = guarded(priv.bytes());
    return key;
}

std::vector<Key> parseOpenSshPrivateKey(std::string_view text)
{
    constexpr std::string_view Begin = "-----BEGIN OPENSSH PRIVATE KEY-----";
    constexpr std::string_view End = "-----END OPENSSH PRIVATE KEY-----";
    const size_t b = text.find(Begin), e = text.find(End);
    if (b == std::string_view::npos || e == std::string_view::npos || e < b)
        throw KeyError{"This is not an OpenSSH private key."};
    bool ok = false;
    std::string raw = unbase64(text.substr(b + Begin.size(), e - b - Begin.size()), &ok);
    if (!ok)
        throw KeyError{"The OpenSSH private key is damaged."};
    std::vector<Key> keys;
    try {
        constexpr std::string_view Magic("openssh-key-v1\0", 15);
        if (raw.compare(0, Magic.size(), Magic) != 0)
            throw KeyError{"This is not an OpenSSH private key."};
        Reader in(std::string_view(raw).substr(Magic.size()));
        if (in.string() != "none" || in.string() != "none")
            throw KeyError{"The OpenSSH private key is encrypted."};
        in.string(); // kdf options
        const uint32_t count = in.u32();
        if (count == 0 || count > 16)
            throw KeyError{"The OpenSSH private key file holds no usable key."};
        for (uint32_t i = 0; i < count; ++i)
            in.string();
        Reader priv(in.string());
        if (priv.u32() != priv.u32())
            throw KeyError{"The OpenSSH private key is damaged."};
        for (uint32_t i = 0; i < count; ++i) {
            Key k = readPrivateKey(priv);
            k.comment = std::string(priv.string());
            keys.push_back(std::move(k));
        }
    } catch (const Reader::Truncated&) {
        wipeBytes(raw);
        throw KeyError{"The OpenSSH private key is damaged."};
    } catch (...) {
        wipeBytes(raw);
        throw;
    }
    wipeBytes(raw);
    return keys;
}

std::string openSshPrivateKey(const Key& key)
{
    // The key as an add-identity message carries it, its own type first.
    Writer priv;
    uint32_t check = 0;
    randombytes_buf(&check, sizeof check);
    priv.u32(check);
    priv.u32(check);
    priv.string(key.base);
    const std::string_view secret(reinterpret_cast<const char*>(key.secret->data()), key.secret->size());
    if (key.base == Ed25519) {
        priv.string(secret.substr(32));
        priv.string(secret);
    } else if (const Curve* c = curveOf(key.base)) {
        priv.string(c->name);
        priv.raw(secret);
    } else {
        priv.raw(secret);
    }
    priv.string(key.comment);
    for (uint8_t pad = 1; priv.bytes().size() % 8; ++pad)
        priv.byte(pad);
    Writer file;
    file.raw(std::string_view("openssh-key-v1\0", 15));
    file.string("none");
    file.string("none");
    file.string("");
    file.u32(1);
    file.string(key.isCertificate() ? std::string() : key.blob);
    file.string(priv.bytes());
    wipeBytes(priv.bytes());
    std::string b64 = base64(std::string_view(reinterpret_cast<const char*>(file.bytes().data()), file.bytes().size()));
    wipeBytes(file.bytes());
    std::string text = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    for (size_t i = 0; i < b64.size(); i += 70)
        text += b64.substr(i, 70) + "\n";
    text += "-----END OPENSSH PRIVATE KEY-----\n";
    wipeBytes(b64);
    return text;
}

PublicLine parsePublicLine(std::string_view line)
{
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
        line.remove_suffix(1);
    const size_t sp = line.find(' ');
    if (sp == std::string_view::npos)
        throw KeyError{"This is not an OpenSSH public key or certificate line."};
    PublicLine out;
    out.type = std::string(line.substr(0, sp));
    std::string_view rest = line.substr(sp + 1);
    const size_t sp2 = rest.find(' ');
    bool ok = false;
    out.blob = unbase64(rest.substr(0, sp2), &ok);
    if (sp2 != std::string_view::npos)
        out.comment = std::string(rest.substr(sp2 + 1));
    try {
        Reader in(out.blob);
        if (!ok || in.string() != out.type)
            throw Reader::Truncated{};
    } catch (const Reader::Truncated&) {
        throw KeyError{"This is not an OpenSSH public key or certificate line."};
    }
    return out;
}

std::string publicLine(const Key& key)
{
    std::string line = key.type + " " + base64(key.blob);
    if (!key.comment.empty())
        line += " " + key.comment;
    return line;
}

Key withCertificate(const Key& key, std::string_view certificateLine)
{
    const PublicLine line = parsePublicLine(certificateLine);
    if (baseOf(line.type) != key.base || line.type == key.base)
        throw KeyError{"The certificate is not for a key of this type."};
    try {
        Reader cert(line.blob);
        cert.string();
        cert.string();
        Writer pub;
        pub.string(key.base);
        readPublicFields(cert, key.base, pub);
        if (pub.str() != key.blob)
            throw KeyError{"The certificate is for another key."};
    } catch (const Reader::Truncated&) {
        throw KeyError{"The certificate is damaged."};
    }
    Key out = key;
    out.type = line.type;
    out.blob = line.blob;
    return out;
}

std::string sign(const Key& key, std::string_view data, uint32_t flags)
{
    Reader in(key.secret->data(), key.secret->size());
    Writer sig;
    if (key.base == Ed25519) {
        unsigned char s[crypto_sign_BYTES];
        crypto_sign_detached(s, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                             key.secret->data());
        sig.string(Ed25519);
        sig.string(std::string_view(reinterpret_cast<const char*>(s), sizeof s));
    } else if (const Curve* c = curveOf(key.base)) {
        const std::string_view q = in.string(), d = in.mpint();
        Pkey pkey = ecKey(*c, q, &d);
        if (!pkey)
            throw KeyError{"The ecdsa key is damaged."};
        const std::string der = digestSign(pkey.get(), c->digest(), data, false);
        const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
        ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, long(der.size()));
        if (!es)
            throw KeyError{"The key could not sign."};
        Writer rs;
        rs.mpint(bnBytes(ECDSA_SIG_get0_r(es)));
        rs.mpint(bnBytes(ECDSA_SIG_get0_s(es)));
        ECDSA_SIG_free(es);
        sig.string(key.base);
        sig.string(rs.bytes());
    } else {
        std::string_view parts[6];
        for (auto& part : parts)
            part = in.mpint();
        Pkey pkey = rsaKey(parts[0], parts[1], parts + 2);
        if (!pkey)
            throw KeyError{"The rsa key is damaged."};
        const char* name = "ssh-rsa";
        const EVP_MD* md = EVP_sha1();
        if (flags & FlagRsaSha512) {
            name = "rsa-sha2-512";
            md = EVP_sha512();
        } else if (flags & FlagRsaSha256) {
            name = "rsa-sha2-256";
            md = EVP_sha256();
        }
        sig.string(name);
        sig.string(digestSign(pkey.get(), md, data, true));
    }
    return sig.str();
}

bool verify(std::string_view publicBlob, std::string_view data, std::string_view signature)
{
    try {
        Reader pub(publicBlob), sig(signature);
        const std::string_view type = pub.string();
        const std::string_view sigType = sig.string();
        const std::string_view s = sig.string();
        if (type == Ed25519) {
            const std::string_view pk = pub.string();
            return sigType == Ed25519 && pk.size() == crypto_sign_PUBLICKEYBYTES && s.size() == crypto_sign_BYTES
                   && crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(s.data()),
                                                  reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                                  reinterpret_cast<const unsigned char*>(pk.data()))
                          == 0;
        }
        if (const Curve* c = curveOf(type)) {
            pub.string();
            Pkey pkey = ecKey(*c, pub.string(), nullptr);
            if (!pkey || sigType != type)
                return false;
            Reader rs(s);
            Bn r = bn(rs.mpint()), ss = bn(rs.mpint());
            ECDSA_SIG* es = ECDSA_SIG_new();
            if (!es || !r || !ss || !ECDSA_SIG_set0(es, r.get(), ss.get())) {
                ECDSA_SIG_free(es);
                return false;
            }
            (void)r.release();
            (void)ss.release();
            unsigned char* der = nullptr;
            const int len = i2d_ECDSA_SIG(es, &der);
            ECDSA_SIG_free(es);
            if (len <= 0)
                return false;
            const bool good = digestVerify(pkey.get(), c->digest(), data,
                                           std::string_view(reinterpret_cast<const char*>(der), size_t(len)));
            OPENSSL_free(der);
            return good;
        }
        if (type == Rsa) {
            const std::string_view e = pub.mpint(), n = pub.mpint();
            Pkey pkey = rsaKey(n, e, nullptr);
            const EVP_MD* md = sigType == "rsa-sha2-512"   ? EVP_sha512()
                               : sigType == "rsa-sha2-256" ? EVP_sha256()
                               : sigType == "ssh-rsa"      ? EVP_sha1()
                                                           : nullptr;
            return pkey && md && digestVerify(pkey.get(), md, data, s);
        }
    } catch (const Reader::Truncated&) {
    }
    return false;
}

std::string fingerprint(std::string_view blob)
{
    unsigned char hash[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(hash, reinterpret_cast<const unsigned char*>(blob.data()), blob.size());
    return "SHA256:" + base64(std::string_view(reinterpret_cast<const char*>(hash), sizeof hash), false);
}

std::string base64(std::string_view bytes, bool padding)
{
    const int variant = padding ? sodium_base64_VARIANT_ORIGINAL : sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      variant);
    out.resize(std::strlen(out.c_str()));
    return out;
}

std::string unbase64(std::string_view text, bool* ok)
{
    std::string out(text.size(), '\0');
    size_t len = 0;
    const bool good = sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                                        text.size(), " \t\r\n", &len, nullptr, sodium_base64_VARIANT_ORIGINAL)
                      == 0;
    if (ok)
        *ok = good;
    if (!good) {
        wipeBytes(out);
        return {};
    }
    out.resize(len);
    return out;
}

} // namespace sshagent
