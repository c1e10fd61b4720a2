// SPDX-License-Identifier: GPL-3.0-or-later
#include "keyslots.h"

#include "core/error.h"
#include "settings.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <sodium.h>

namespace store {

using core::Error;

namespace {

// Seals the database key into two password-protected slots and opens them again. sealSlots draws
// one new salt, derives a key from each password with Argon2id and encrypts a small JSON object
// per slot with XChaCha20-Poly1305. openSlot undoes one slot, given the key that deriveKey makes
// from the same password, cost and salt. Inside the JSON the database key travels as upper-case
// hex, and keyFromHex turns it back into bytes.
constexpr int SaltBytes = crypto_pwhash_SALTBYTES;                       // 16
constexpr int NonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES; // 24
constexpr int KeyBytes = int(DatabaseKeyBytes);

// The prefix and slot name are authenticated with the ciphertext but not stored in it, so a slot
// sealed as ProgramPassword does not open as SecretSheetPassword even with the right key. Changing
// the prefix would leave slots sealed earlier unopenable.
QByteArray associatedData(const char* name)
{
    return QByteArray("tresk-slot-1:") + name;
}

QByteArray toJson(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

} // namespace

// The salt stays empty here; sealSlots fills it before the first derivation.
KdfParams KdfParams::moderate()
{
    return {crypto_pwhash_OPSLIMIT_MODERATE, crypto_pwhash_MEMLIMIT_MODERATE, {}};
}

KdfParams KdfParams::minimum()
{
    return {crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN, {}};
}

// `kdf.salt` must hold 16 bytes by now: crypto_pwhash reads that many through a bare pointer and
// is told no length.
core::SecureBytes deriveKey(const QString& answer, const KdfParams& kdf)
{
    core::initCrypto();
    QByteArray utf8 = answer.toUtf8();
    core::SecureBytes key(KeyBytes);
    const int rc = crypto_pwhash(key.data(), KeyBytes, utf8.constData(), quint64(utf8.size()),
                                 reinterpret_cast<const unsigned char*>(kdf.salt.constData()), kdf.opslimit,
                                 size_t(kdf.memlimit), crypto_pwhash_ALG_ARGON2ID13);
    // Wiped before the result is looked at, so the throw and the return both leave this copy
    // cleared.
    core::wipe(utf8);
    if (rc != 0)
        throw Error(QStringLiteral("There is not enough memory to check the password."));
    return key;
}

Slot sealSlot(const char* name, const QByteArray& plaintext, const core::SecureBytes& key)
{
    core::initCrypto();
    Slot s;
    s.nonce.resize(NonceBytes);
    // A new random nonce for each seal. At 24 bytes random nonces do not repeat in practice, so no
    // counter has to be kept.
    randombytes_buf(s.nonce.data(), NonceBytes);
    s.ciphertext.resize(plaintext.size() + int(crypto_aead_xchacha20poly1305_ietf_ABYTES));
    const QByteArray ad = associatedData(name);
    unsigned long long clen = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        reinterpret_cast<unsigned char*>(s.ciphertext.data()), &clen,
        reinterpret_cast<const unsigned char*>(plaintext.constData()), quint64(plaintext.size()),
        reinterpret_cast<const unsigned char*>(ad.constData()), quint64(ad.size()), nullptr,
        reinterpret_cast<const unsigned char*>(s.nonce.constData()), key.data());
    s.ciphertext.resize(int(clen));
    return s;
}

std::optional<core::SecureBytes> openSlot(const char* name, const Slot& slot, const core::SecureBytes& key)
{
    core::initCrypto();
    // The length test must come before the subtraction below: 10 - 16 would wrap round to a huge
    // size_t. Exactly 16 bytes pass and stand for an empty plaintext.
    if (slot.nonce.size() != NonceBytes || slot.ciphertext.size() < int(crypto_aead_xchacha20poly1305_ietf_ABYTES))
        return std::nullopt;
    core::SecureBytes plain(size_t(slot.ciphertext.size()) - crypto_aead_xchacha20poly1305_ietf_ABYTES);
    const QByteArray ad = associatedData(name);
    unsigned long long plen = 0;
    // A wrong key, another slot name and altered bytes all fail the tag check alike, so the caller
    // cannot tell them apart from nullopt.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            plain.data(), &plen, nullptr, reinterpret_cast<const unsigned char*>(slot.ciphertext.constData()),
            quint64(slot.ciphertext.size()), reinterpret_cast<const unsigned char*>(ad.constData()), quint64(ad.size()),
            reinterpret_cast<const unsigned char*>(slot.nonce.constData()), key.data())
        != 0)
        return std::nullopt;
    return plain;
}

// Parses the hex DatabasePassword out of a slot's JSON plaintext into guarded memory.
core::SecureBytes keyFromHex(const QString& hex)
{
    core::SecureBytes key(KeyBytes);
    const QByteArray latin = hex.toLatin1();
    size_t len = 0;
    // Exactly 64 hex digits, in either case. With no characters to ignore and no end pointer,
    // sodium_hex2bin fails on the first character that is not a digit.
    if (latin.size() != KeyBytes * 2
        || sodium_hex2bin(key.data(), KeyBytes, latin.constData(), size_t(latin.size()), nullptr, &len, nullptr) != 0
        || len != KeyBytes)
        throw Error(QStringLiteral("The database password held in the settings file is damaged."),
                    Error::Kind::Corrupt);
    return key;
}

core::SecureBytes randomDatabaseKey()
{
    core::initCrypto();
    core::SecureBytes key(DatabaseKeyBytes);
    randombytes_buf(key.data(), DatabaseKeyBytes);
    return key;
}

void sealSlots(Settings& settings, const core::SecureBytes& databaseKey, const QString& programPassword,
               const QString& recoveryPassword, const std::vector<core::SecureBytes::Ptr>& previousKeys)
{
    core::initCrypto();
    settings.kdf.salt.resize(SaltBytes); // never a lower cost than the one stored
    // Both slots share this salt, so both must be sealed again together: a slot left from before
    // could no longer be opened.
    randombytes_buf(settings.kdf.salt.data(), SaltBytes);

    QString hex = core::hexUpper(databaseKey);
    QJsonObject program{{QStringLiteral("DatabasePassword"), hex}};
    QJsonObject secret{{QStringLiteral("DatabasePassword"), hex},
                       {QLatin1String(ProgramSlotName), programPassword},
                       {QLatin1String(SecretSlotName), recoveryPassword}};
    if (!previousKeys.empty()) {
        QJsonArray older;
        for (const auto& k : previousKeys)
            older.append(core::hexUpper(*k));
        program.insert(QStringLiteral("PreviousDatabasePasswords"), older);
        secret.insert(QStringLiteral("PreviousDatabasePasswords"), older);
    }
    QByteArray programPlain = toJson(program);
    QByteArray secretPlain = toJson(secret);
    program = QJsonObject();
    secret = QJsonObject();
    core::wipe(hex);
    try {
        {
            // The block ends this key's life before the second derivation starts.
            const core::SecureBytes programKey = deriveKey(programPassword, settings.kdf);
            settings.programSlot = sealSlot(ProgramSlotName, programPlain, programKey);
        }
        {
            // If this derivation throws, `settings` already has the new salt and program slot but
            // still the old recovery slot, so it is fit to be saved only after a normal return.
            const core::SecureBytes secretKey = deriveKey(recoveryPassword, settings.kdf);
            settings.secretSlot = sealSlot(SecretSlotName, secretPlain, secretKey);
        }
    } catch (...) {
        // The plaintexts hold the database key, and the recovery one both passwords, so they are
        // cleared on the failing path too.
        core::wipe(programPlain);
        core::wipe(secretPlain);
        throw;
    }
    core::wipe(programPlain);
    core::wipe(secretPlain);
}

} // namespace store
