// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "core/secure.h"

#include <QList>
#include <QString>

namespace otp {

enum class Type { Totp, Hotp };
enum class Algorithm { Sha1, Sha256, Sha512 };
// Steam's variant: five characters from its own alphabet instead of decimal digits.
enum class Encoding { Decimal, Steam };

// Base32 (RFC 4648) as people paste it: any case, spaces and dashes ignored, with or without
// '=' padding. Throws core::Error (BadInput) that says which character is wrong, or that the
// length is one no secret has.
core::SecureBytes decodeBase32(const QString& text);
// Upper case, without padding: the form otpauth addresses carry.
QString encodeBase32(const core::SecureBytes& bytes);

// One one-time-password setting, as an otpauth:// address describes it
// (otpauth://totp|hotp/ISSUER:ACCOUNT?secret=…&issuer=…&algorithm=…&digits=…&period=…&counter=…).
// Copies share the secret, which stays in guarded memory.
class OtpSetting {
public:
    static constexpr int SteamDigits = 5;

    OtpSetting() = default; // TOTP, SHA-1, 6 digits, 30 s, no secret yet

    // Reads one otpauth://totp or otpauth://hotp address (KeePassXC's encoder=steam and digits=S,
    // Aegis's otpauth://steam, and Steam's own issuer=Steam address give Steam codes). Anything
    // else is refused with a core::Error naming what it is.
    static OtpSetting fromUri(const QString& text);
    // Google Authenticator's batch export, otpauth-migration://offline?data=…: every setting in it.
    static QList<OtpSetting> fromMigrationUri(const QString& text);
    // What a QR code or a paste holds: one address, or the several of a batch export.
    static QList<OtpSetting> fromText(const QString& text);
    // A Base32 secret with the default settings (TOTP, SHA-1, 6 digits, 30 s).
    static OtpSetting fromSecret(const QString& base32);
    // KeePass 2's strings: TimeOtp-Secret-Base32, TimeOtp-Length, TimeOtp-Period,
    // TimeOtp-Algorithm (HMAC-SHA-1/256/512); empty ones take the defaults.
    static OtpSetting fromKeePass2(const QString& secretBase32, const QString& length, const QString& period,
                                   const QString& algorithm);
    // KeePassXC's older pair: "TOTP Seed" and "TOTP Settings" ("30;6", or "30;S" for Steam).
    static OtpSetting fromKeePassXcLegacy(const QString& seed, const QString& settings);

    // The otpauth:// address, with every parameter written out. It holds the secret.
    QString toUri() const;
    // "Issuer (account)", or whichever of the two there is: for choosing among several.
    QString displayName() const;

    Type type() const { return m_type; }
    void setType(Type type) { m_type = type; }
    Algorithm algorithm() const { return m_algorithm; }
    void setAlgorithm(Algorithm algorithm) { m_algorithm = algorithm; }
    Encoding encoding() const { return m_encoding; }
    void setEncoding(Encoding encoding) { m_encoding = encoding; }
    // 6 to 10 for decimal codes; always SteamDigits for Steam's.
    int digits() const { return m_encoding == Encoding::Steam ? SteamDigits : m_digits; }
    void setDigits(int digits); // throws core::Error outside 6..10
    quint64 period() const { return m_period; }
    void setPeriod(quint64 seconds); // throws core::Error for 0
    quint64 counter() const { return m_counter; }
    void setCounter(quint64 counter) { m_counter = counter; }
    const QString& issuer() const { return m_issuer; }
    void setIssuer(const QString& issuer) { m_issuer = issuer; }
    const QString& account() const { return m_account; }
    void setAccount(const QString& account) { m_account = account; }

    bool hasSecret() const { return m_secret && m_secret->size() > 0; }
    // The raw secret; throws core::Error when there is none.
    const core::SecureBytes& secret() const;
    void setSecret(core::SecureBytes::Ptr secret) { m_secret = std::move(secret); }
    void setSecret(const QString& base32); // throws as decodeBase32 does

    // Same secret (compared in constant time) and same settings.
    bool operator==(const OtpSetting& other) const;

private:
    Type m_type = Type::Totp;
    Algorithm m_algorithm = Algorithm::Sha1;
    Encoding m_encoding = Encoding::Decimal;
    int m_digits = 6;
    quint64 m_period = 30;
    quint64 m_counter = 0;
    QString m_issuer;
    QString m_account;
    core::SecureBytes::Ptr m_secret;
};

// What a text that is not a two-factor setting looks like, in a few words for a message
// ("a web address (example.com)", "an otpauth address of type “steam2”", "plain text").
QString describeText(const QString& text);

} // namespace otp
