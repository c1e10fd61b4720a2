// SPDX-License-Identifier: GPL-3.0-or-later
#include "keyfile.h"

#include "key.h"

#include <libssh/libssh.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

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

namespace {

std::string bnParam(EVP_PKEY* pkey, const char* name)
{
    BIGNUM* b = nullptr;
    if (EVP_PKEY_get_bn_param(pkey, name, &b) != 1 || !b)
        throw KeyError{"The key could not be converted."};
    std::string s(size_t(BN_num_bytes(b)), '\0');
    BN_bn2bin(b, reinterpret_cast<unsigned char*>(s.data()));
    BN_clear_free(b);
    return s;
}

// An unencrypted PEM or PKCS#8 key, as libssh writes the rsa and ecdsa keys it opened, in the
// agent protocol's form.
Key fromPem(const std::string& pem)
{
    BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
    EVP_PKEY* pkey = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (!pkey)
        throw KeyError{"The key could not be converted."};
    Writer w;
    try {
        if (EVP_PKEY_is_a(pkey, "RSA")) {
            w.string("ssh-rsa");
            for (const char* name :
                 {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_E, OSSL_PKEY_PARAM_RSA_D, OSSL_PKEY_PARAM_RSA_COEFFICIENT1,
                  OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2}) {
                std::string part = bnParam(pkey, name);
                w.mpint(part);
                wipeBytes(part);
            }
        } else if (EVP_PKEY_is_a(pkey, "EC")) {
            char group[64] = {};
            size_t len = 0;
            unsigned char point[256];
            size_t pointLen = 0;
            if (EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1
                || EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &pointLen) != 1)
                throw KeyError{"The key could not be converted."};
            const std::string g(group);
            const char* curve = g == "prime256v1"  ? "nistp256"
                                : g == "secp384r1" ? "nistp384"
                                : g == "secp521r1" ? "nistp521"
                                                   : nullptr;
            if (!curve)
                throw KeyError{"Keys on the curve " + g + " are not supported."};
            w.string(std::string("ecdsa-sha2-") + curve);
            w.string(curve);
            w.string(std::string_view(reinterpret_cast<const char*>(point), pointLen));
            std::string d = bnParam(pkey, OSSL_PKEY_PARAM_PRIV_KEY);
            w.mpint(d);
            wipeBytes(d);
        } else {
            throw KeyError{"Only ed25519, ecdsa and rsa keys are supported."};
        }
    } catch (...) {
        EVP_PKEY_free(pkey);
        wipeBytes(w.bytes());
        throw;
    }
    EVP_PKEY_free(pkey);
    Reader in(w.bytes());
    try {
        Key key = readPrivateKey(in);
        wipeBytes(w.bytes());
        return key;
    } catch (...) {
        wipeBytes(w.bytes());
        throw;
    }
}

} // namespace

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
    try {
        if (result.find("-----BEGIN OPENSSH PRIVATE KEY-----") != std::string::npos) {
            // Checks that the agent can use what is kept.
            parseOpenSshPrivateKey(result);
            return result;
        }
        const Key opened = fromPem(result);
        wipeBytes(result);
        return openSshPrivateKey(opened);
    } catch (...) {
        wipeBytes(result);
        throw;
    }
}

} // namespace sshagent
