// SPDX-License-Identifier: GPL-3.0-or-later
#include "otpcode.h"

#include "core/error.h"

#include <QDateTime>

#include <nettle/hmac.h>
#include <sodium.h>

#include <array>

namespace otp {

// Turns an OtpSetting into the text a person types. codeNow reads the clock once and codeAt is
// handed a time; both reduce it to a counter, or take the setting's own counter for HOTP, and pass
// it to codeForCounter. That takes the keyed hash from hmac, cuts 31 bits out of it and writes
// them as decimal digits or Steam characters. Nothing here changes the setting, so moving an HOTP
// counter on is left to the caller.
quint64 SystemClock::secondsSinceEpoch() const
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // A clock set before 1970 gives a negative count, which would wrap to a huge unsigned time, so
    // it reads as 0.
    return now > 0 ? quint64(now) : 0;
}

const Clock& systemClock()
{
    static const SystemClock clock;
    return clock;
}

namespace {

constexpr char steamAlphabet[] = "23456789BCDFGHJKMNPQRTVWXY";

// The HMAC of the eight-byte big-endian counter; every state and copy of the key is wiped.
size_t hmac(const OtpSetting& setting, quint64 counter, std::array<unsigned char, 64>& mac)
{
    const core::SecureBytes& key = setting.secret();
    unsigned char message[8];
    // Filled from the last byte back, so counter 1 becomes seven zero bytes and then 01, whatever
    // the machine's byte order.
    for (int i = 7; i >= 0; --i, counter >>= 8)
        message[i] = static_cast<unsigned char>(counter & 0xff);

    size_t size = 0;
    switch (setting.algorithm()) {
    case Algorithm::Sha1: {
        // libsodium has no SHA-1; Nettle's state is a plain struct, so it can be wiped too.
        hmac_sha1_ctx state;
        hmac_sha1_set_key(&state, key.size(), key.data());
        hmac_sha1_update(&state, sizeof message, message);
        hmac_sha1_digest(&state, SHA1_DIGEST_SIZE, mac.data());
        sodium_memzero(&state, sizeof state);
        size = SHA1_DIGEST_SIZE;
        break;
    }
    case Algorithm::Sha256: {
        crypto_auth_hmacsha256_state state;
        crypto_auth_hmacsha256_init(&state, key.data(), key.size());
        crypto_auth_hmacsha256_update(&state, message, sizeof message);
        crypto_auth_hmacsha256_final(&state, mac.data());
        sodium_memzero(&state, sizeof state);
        size = crypto_auth_hmacsha256_BYTES;
        break;
    }
    case Algorithm::Sha512: {
        crypto_auth_hmacsha512_state state;
        crypto_auth_hmacsha512_init(&state, key.data(), key.size());
        crypto_auth_hmacsha512_update(&state, message, sizeof message);
        crypto_auth_hmacsha512_final(&state, mac.data());
        sodium_memzero(&state, sizeof state);
        size = crypto_auth_hmacsha512_BYTES;
        break;
    }
    }
    sodium_memzero(message, sizeof message);
    return size;
}

} // namespace

QString codeForCounter(const OtpSetting& setting, quint64 counter)
{
    std::array<unsigned char, 64> mac{};
    // The offset comes from the last byte of the MAC, not of the array: SHA-1 fills 20 of the 64
    // bytes, so mac[19] is read. The highest offset, 15, reaches mac[18], which even this shortest
    // MAC has.
    const size_t size = hmac(setting, counter, mac);
    // RFC 4226 5.3: four bytes from the offset the last nibble gives, top bit dropped.
    const unsigned offset = mac[size - 1] & 0x0f;
    quint64 value = (quint64(mac[offset] & 0x7f) << 24) | (quint64(mac[offset + 1]) << 16)
                    | (quint64(mac[offset + 2]) << 8) | quint64(mac[offset + 3]);
    sodium_memzero(mac.data(), mac.size());

    QString code;
    if (setting.encoding() == Encoding::Steam) {
        // Steam writes the least significant character first.
        for (int i = 0; i < OtpSetting::SteamDigits; ++i, value /= 26)
            code.append(QLatin1Char(steamAlphabet[value % 26]));
    } else {
        const int digits = setting.digits();
        code = QString(digits, QLatin1Char('0'));
        // Digits are filled from the right, so the zeros already there pad a short value: 42 with
        // six digits gives 000042, and 1284755224 keeps only 755224.
        for (int i = digits - 1; i >= 0 && value; --i, value /= 10)
            code[i] = QLatin1Char(char('0' + value % 10));
    }
    return code;
}

QString codeAt(const OtpSetting& setting, quint64 time)
{
    if (setting.type() == Type::Hotp)
        return codeForCounter(setting, setting.counter());
    return codeForCounter(setting, time / setting.period());
}

CodeNow codeNow(const OtpSetting& setting, const Clock& clock)
{
    CodeNow out;
    if (setting.type() == Type::Hotp) {
        out.code = codeForCounter(setting, setting.counter());
        out.next = codeForCounter(setting, setting.counter() + 1);
        return out;
    }
    const quint64 now = clock.secondsSinceEpoch();
    // With a period of 30, second 89 is in step 2 with 1 second left, and second 90 starts step 3
    // with the full 30 left. One clock reading serves all the fields, so the code and its
    // remaining time belong to the same step.
    const quint64 step = now / setting.period();
    out.period = setting.period();
    out.secondsLeft = setting.period() - now % setting.period();
    out.code = codeForCounter(setting, step);
    out.next = codeForCounter(setting, step + 1);
    return out;
}

} // namespace otp
