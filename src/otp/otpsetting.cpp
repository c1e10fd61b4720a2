// SPDX-License-Identifier: GPL-3.0-or-later
#include "otpsetting.h"

#include "core/error.h"

#include <QUrl>
#include <QUrlQuery>

#include <sodium.h>

#include <cstring>

namespace otp {

namespace {

using core::Error;

// Reads two-factor settings from otpauth addresses, Google Authenticator exports, KeePass fields
// and bare Base32 secrets, and writes them back as otpauth addresses. fromText picks the reader
// for a pasted text; fromUri takes an address apart itself, while fromMigrationUri walks the
// export's binary data with WireReader and builds each entry in migrationEntry. Base32 text goes
// through decodeBase32, and code lengths and periods through setters that check their range. Input
// that cannot be used ends in a core::Error of kind BadInput made here, whose text is worded for
// the person who supplied it.
Error badInput(const QString& text)
{
    return Error(text, Error::Kind::BadInput);
}

// Shown for a character that is not in the alphabet: its own form, or its code point when it
// would not be visible.
QString characterName(QChar c)
{
    // Control and format characters would leave an empty-looking quotation in the message, so they
    // are named by number: a zero-width space shows as U+200B, and short numbers are padded to
    // four hex digits.
    if (c.isPrint() && !c.isSpace())
        return QStringLiteral("“%1”").arg(c);
    return QStringLiteral("U+%1").arg(QString::number(c.unicode(), 16).toUpper().rightJustified(4, QLatin1Char('0')));
}

// The letter a mistyped digit most likely stands for.
QString likelyMeant(QChar c)
{
    switch (c.unicode()) {
    case '0': return QStringLiteral(" (perhaps the letter O was meant)");
    case '1': return QStringLiteral(" (perhaps the letter I or L was meant)");
    case '8': return QStringLiteral(" (perhaps the letter B was meant)");
    default: return {};
    }
}

bool isIgnored(QChar c)
{
    return c == QLatin1Char('-') || c.isSpace();
}

Algorithm algorithmFromName(const QString& name, const QString& context)
{
    // The spellings are brought down to one form before comparing: “hmac-sha-256” becomes
    // “HMAC-SHA-256”, then “-SHA-256”, then “SHA256”. The error quotes the name as it was given,
    // and `context` is the subject of its sentence.
    QString n = name.trimmed().toUpper();
    if (n.startsWith(QLatin1String("HMAC")))
        n = n.mid(4);
    n.remove(QLatin1Char('-'));
    if (n == QLatin1String("SHA1"))
        return Algorithm::Sha1;
    if (n == QLatin1String("SHA256"))
        return Algorithm::Sha256;
    if (n == QLatin1String("SHA512"))
        return Algorithm::Sha512;
    throw badInput(
        QStringLiteral("%1 uses the algorithm “%2”; Tresk knows SHA1, SHA256 and SHA512.").arg(context, name.left(20)));
}

QString algorithmName(Algorithm a)
{
    switch (a) {
    case Algorithm::Sha256: return QStringLiteral("SHA256");
    case Algorithm::Sha512: return QStringLiteral("SHA512");
    case Algorithm::Sha1: break;
    }
    return QStringLiteral("SHA1");
}

quint64 number(const QString& text, const QString& what, quint64 min)
{
    bool ok = false;
    // The conversion fails for empty text, a minus sign, a fraction or a value beyond 64 bits, so
    // these all end in the error below. With `min` 0 the message leaves out its “of at least”
    // part.
    const quint64 value = text.trimmed().toULongLong(&ok);
    if (!ok || value < min)
        throw badInput(QStringLiteral("The %1 “%2” is not a whole number%3.")
                           .arg(what, text.left(20), min ? QStringLiteral(" of at least %1").arg(min) : QString()));
    return value;
}

void checkDigits(quint64 digits)
{
    if (digits < 6 || digits > 10)
        throw badInput(QStringLiteral("A code of %1 digits is not supported; codes have 6 to 10 digits.").arg(digits));
}

// "Issuer:account" or "Issuer: account" (the label form of otpauth addresses and exports).
void splitLabel(const QString& label, QString& issuer, QString& account)
{
    // Only the first colon separates, so “Example: bob:home” gives the issuer “Example” and the
    // account “bob:home”. Without a colon the whole label is the account and `issuer` keeps what
    // the caller had in it.
    const qsizetype colon = label.indexOf(QLatin1Char(':'));
    if (colon < 0) {
        account = label.trimmed();
        return;
    }
    issuer = label.left(colon).trimmed();
    account = label.mid(colon + 1).trimmed();
}

// A minimal reader of the protocol-buffer wire format, enough for the batch export.
class WireReader {
public:
    // The reader only points into the caller's bytes, so that buffer must outlive it and every
    // reader that bytes() hands out.
    WireReader(const unsigned char* data, size_t size) : m_p(data), m_end(data + size) {}
    bool atEnd() const { return m_p >= m_end; }

    quint64 varint()
    {
        // Each byte carries seven bits, lowest group first, and its top bit says that another
        // follows: AC 02 is 44 + (2 << 7) = 300. After ten bytes 64 bits are used up, and a number
        // that still goes on is refused.
        quint64 value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (m_p >= m_end)
                throw truncated();
            const unsigned char b = *m_p++;
            value |= quint64(b & 0x7f) << shift;
            if (!(b & 0x80))
                return value;
        }
        throw truncated();
    }
    // A length-delimited field's bytes, as a reader of their own.
    WireReader bytes()
    {
        const quint64 length = varint();
        // The length comes from the data, so it is compared with what is left before any pointer
        // moves. A length too large would otherwise put the inner reader's end beyond the buffer.
        if (length > quint64(m_end - m_p))
            throw truncated();
        WireReader inner(m_p, size_t(length));
        m_p += length;
        return inner;
    }
    void skip(int wireType)
    {
        // The wire type alone tells how long an unknown field is: a varint, eight bytes, a counted
        // run or four bytes. For any other type the start of the next field cannot be found, so
        // reading stops with an error.
        switch (wireType) {
        case 0: varint(); return;
        case 1: advance(8); return;
        case 2: bytes(); return;
        case 5: advance(4); return;
        default: throw truncated();
        }
    }
    const unsigned char* data() const { return m_p; }
    size_t size() const { return size_t(m_end - m_p); }
    QString text() const { return QString::fromUtf8(reinterpret_cast<const char*>(m_p), qsizetype(size())); }

private:
    void advance(size_t n)
    {
        if (n > size())
            throw truncated();
        m_p += n;
    }
    static Error truncated()
    {
        return badInput(
            QStringLiteral("The Google Authenticator export is damaged (its data ends too soon or is not an export)."));
    }
    const unsigned char* m_p;
    const unsigned char* m_end;
};

// Reads one setting of the export. Fields may come in any order, so the loop only collects them;
// they are judged afterwards, when the name is known and an error can say which setting it is
// about.
OtpSetting migrationEntry(WireReader r)
{
    OtpSetting s;
    QString name, issuer;
    // These stand when a field is absent. They are the export's own codes, not real values: type 2
    // is TOTP, algorithm 1 is SHA-1 and digits 1 means six digits.
    quint64 type = 2, algorithm = 1, digits = 1;
    while (!r.atEnd()) {
        const quint64 key = r.varint();
        // The low three bits are the wire type and the rest is the field number, so key 0x12 is
        // field 2 with wire type 2.
        const int field = int(key >> 3), wire = int(key & 7);
        if (wire == 2 && (field == 1 || field == 2 || field == 3)) {
            // The value's reader is limited to this field, so data() and size() give exactly its
            // bytes. The secret is raw bytes here, not Base32 text.
            const WireReader value = r.bytes();
            if (field == 1)
                s.setSecret(std::make_shared<const core::SecureBytes>(
                    core::SecureBytes::fromBytes(reinterpret_cast<const char*>(value.data()), value.size())));
            else if (field == 2)
                name = value.text();
            else
                issuer = value.text();
        } else if (wire == 0 && field >= 4 && field <= 7) {
            const quint64 v = r.varint();
            if (field == 4)
                algorithm = v;
            else if (field == 5)
                digits = v;
            else if (field == 6)
                type = v;
            else
                s.setCounter(v);
        } else {
            // A known field number with an unexpected wire type also lands here and is stepped
            // over, not misread.
            r.skip(wire);
        }
    }
    QString labelIssuer, account;
    splitLabel(name, labelIssuer, account);
    // The separate issuer field wins over the one in the label. Both names must be set before
    // displayName() is used for the error texts below.
    s.setIssuer(issuer.isEmpty() ? labelIssuer : issuer);
    s.setAccount(account);
    const QString what = QStringLiteral("The setting for %1").arg(s.displayName());
    if (!s.hasSecret())
        throw badInput(QStringLiteral("%1 in the Google Authenticator export has no secret.").arg(what));
    // Code 0 is taken like 1, as SHA-1; the two switches below treat 0 as their usual value too,
    // six digits and TOTP.
    switch (algorithm) {
    case 0:
    case 1: s.setAlgorithm(Algorithm::Sha1); break;
    case 2: s.setAlgorithm(Algorithm::Sha256); break;
    case 3: s.setAlgorithm(Algorithm::Sha512); break;
    case 4: throw badInput(QStringLiteral("%1 uses the algorithm MD5; Tresk knows SHA1, SHA256 and SHA512.").arg(what));
    default: throw badInput(QStringLiteral("%1 uses an algorithm Tresk does not know.").arg(what));
    }
    switch (digits) {
    case 0:
    case 1: s.setDigits(6); break;
    case 2: s.setDigits(8); break;
    default: throw badInput(QStringLiteral("%1 has a code length Tresk does not know.").arg(what));
    }
    switch (type) {
    case 0:
    case 2: s.setType(Type::Totp); break;
    case 1: s.setType(Type::Hotp); break;
    default: throw badInput(QStringLiteral("%1 is of a kind Tresk does not know.").arg(what));
    }
    return s;
}

} // namespace

// Works in two passes, so a bad text is refused before any of the secret is decoded and the output
// can be allocated once at its exact size. Lower case is accepted, and spaces and hyphens may
// stand anywhere.
core::SecureBytes decodeBase32(const QString& text)
{
    // First pass: check every character and count the ones that carry bits.
    qsizetype count = 0;
    bool padding = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (isIgnored(c))
            continue;
        if (c == QLatin1Char('=')) {
            padding = true;
            continue;
        }
        const char16_t u = c.toUpper().unicode();
        const bool valid = (u >= 'A' && u <= 'Z') || (u >= '2' && u <= '7');
        if (!valid)
            throw badInput(QStringLiteral("The secret has %1 at character %2, which Base32 does not use "
                                          "(it has only the letters A to Z and the digits 2 to 7)%3.")
                               .arg(characterName(c))
                               .arg(i + 1)
                               .arg(likelyMeant(c)));
        // Once a “=” has been seen, only more “=”, spaces or hyphens may follow.
        if (padding)
            throw badInput(
                QStringLiteral("The secret has “=” before character %1; “=” may only pad its end.").arg(i + 1));
        ++count;
    }
    if (count == 0)
        throw badInput(QStringLiteral("The secret is empty."));
    // Eight characters carry five bytes. A remainder of 1 has only 5 bits, less than a byte; 3 has
    // 15 bits and 6 has 30, which leave 7 and 6 bits over, so the last character would add
    // nothing. Whole bytes can only end in a remainder of 0, 2, 4, 5 or 7.
    const int rest = int(count % 8);
    if (rest == 1 || rest == 3 || rest == 6)
        throw badInput(QStringLiteral("The secret has %1 Base32 characters, a length no secret has: "
                                      "a character is missing or one too many.")
                           .arg(count));

    // Rounds down to the number of bytes the loop below writes: 10 characters are 50 bits, so 6
    // bytes with 2 bits over.
    core::SecureBytes out(size_t(count) * 5 / 8);
    quint64 buffer = 0;
    int bits = 0;
    size_t n = 0;
    for (const QChar c : text) {
        if (isIgnored(c) || c == QLatin1Char('='))
            continue;
        const char16_t u = c.toUpper().unicode();
        const unsigned value = (u >= 'A' && u <= 'Z') ? unsigned(u - 'A') : unsigned(u - '2' + 26);
        // Used bits are not cleared; they move up and the cast to one byte cuts them off. “MZ” is
        // 12 and 25, so the buffer holds 409 in 10 bits, and 409 >> 2 gives the byte 102.
        buffer = (buffer << 5) | value;
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out.data()[n++] = static_cast<unsigned char>(buffer >> bits);
        }
    }
    // Left-over bits of the last character are ignored, as every authenticator app does.
    sodium_memzero(&buffer, sizeof buffer);
    return out;
}

QString encodeBase32(const core::SecureBytes& bytes)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    QString out;
    // Rounds up to whole characters: one byte is 8 bits and needs two.
    out.reserve(qsizetype((bytes.size() * 8 + 4) / 5));
    quint64 buffer = 0;
    int bits = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        buffer = (buffer << 8) | bytes.data()[i];
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            out.append(QLatin1Char(alphabet[(buffer >> bits) & 31]));
        }
    }
    // The last bits are moved to the top of a five-bit group and filled with zeros. Byte 102 gives
    // “M” and leaves the bits 110, which become 11000 = 24, so “MY”. No “=” is added, and
    // decodeBase32 does not ask for it.
    if (bits > 0)
        out.append(QLatin1Char(alphabet[(buffer << (5 - bits)) & 31]));
    sodium_memzero(&buffer, sizeof buffer);
    return out;
}

void OtpSetting::setDigits(int digits)
{
    // A negative count would turn into a huge unsigned number in the message; as 0 it is refused
    // just the same.
    checkDigits(quint64(digits < 0 ? 0 : digits));
    m_digits = digits;
}

void OtpSetting::setPeriod(quint64 seconds)
{
    // The code calculation divides the time by the period, so 0 must never be stored.
    if (seconds == 0)
        throw badInput(QStringLiteral("The period must be at least one second."));
    m_period = seconds;
}

const core::SecureBytes& OtpSetting::secret() const
{
    // Callers that need the key, such as toUri() and the code calculation, rely on this throw
    // instead of testing for a secret themselves.
    if (!m_secret)
        throw badInput(QStringLiteral("The two-factor setting has no secret."));
    return *m_secret;
}

void OtpSetting::setSecret(const QString& base32)
{
    // The text is decoded before the assignment, so the old secret stays when the new one is
    // refused. The bytes are held as const because copies of a setting may share them.
    m_secret = std::make_shared<const core::SecureBytes>(decodeBase32(base32));
}

bool OtpSetting::operator==(const OtpSetting& other) const
{
    // Compares the bytes, not the pointers, so the same secret read twice is equal; two settings
    // without a secret also match. The period and counter count whatever the type, so two HOTP
    // settings that differ only in period are not equal.
    const bool sameSecret = (!m_secret && !other.m_secret)
                            || (m_secret && other.m_secret && m_secret->equals(*other.m_secret));
    return sameSecret && m_type == other.m_type && m_algorithm == other.m_algorithm && m_encoding == other.m_encoding
           && digits() == other.digits() && m_period == other.m_period && m_counter == other.m_counter
           && m_issuer == other.m_issuer && m_account == other.m_account;
}

QString OtpSetting::displayName() const
{
    if (!m_issuer.isEmpty() && !m_account.isEmpty())
        return QStringLiteral("%1 (%2)").arg(m_issuer, m_account);
    if (!m_issuer.isEmpty())
        return m_issuer;
    if (!m_account.isEmpty())
        return m_account;
    return QStringLiteral("(no name)");
}

OtpSetting OtpSetting::fromSecret(const QString& base32)
{
    OtpSetting s;
    s.setSecret(base32);
    return s;
}

// Reads a single otpauth address. The code form is settled last, because it can depend on the
// issuer, the type and the algorithm found before it. Parts that the address leaves out keep the
// defaults of a new OtpSetting.
OtpSetting OtpSetting::fromUri(const QString& text)
{
    const QString trimmed = text.trimmed();
    const QUrl url(trimmed, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    const QString type = url.host().toLower();
    if (!url.isValid() || scheme != QLatin1String("otpauth")
        || (type != QLatin1String("totp") && type != QLatin1String("hotp") && type != QLatin1String("steam"))) {
        if (scheme == QLatin1String("otpauth-migration"))
            throw badInput(
                QStringLiteral("This is a Google Authenticator export (otpauth-migration://), not a single setting."));
        throw badInput(QStringLiteral("This is %1, not a two-factor setting: one starts with "
                                      "otpauth://totp/ or otpauth://hotp/.")
                           .arg(describeText(trimmed)));
    }

    OtpSetting s;
    // The “steam” host is time-based too; its code form is set further down.
    s.m_type = type == QLatin1String("hotp") ? Type::Hotp : Type::Totp;
    // Decoded before it is split, so a colon written as %3A separates issuer and account just like
    // a plain one.
    QString path = url.path(QUrl::FullyDecoded);
    if (path.startsWith(QLatin1Char('/')))
        path.remove(0, 1);
    QString labelIssuer;
    splitLabel(path, labelIssuer, s.m_account);

    // Parameter names are matched in any case; the first of a repeated one counts.
    QString secret, issuer, algorithm, digits, period, counter, encoder;
    bool hasIssuer = false, hasDigits = false, hasPeriod = false, hasCounter = false, hasAlgorithm = false;
    const auto items = QUrlQuery(url).queryItems(QUrl::FullyDecoded);
    // Walks backwards so that the first of a repeated parameter is written last and stays:
    // secret=A&secret=B gives A.
    for (auto it = items.crbegin(); it != items.crend(); ++it) {
        const QString name = it->first.toLower();
        const QString& value = it->second;
        if (name == QLatin1String("secret"))
            secret = value;
        else if (name == QLatin1String("issuer"))
            issuer = value, hasIssuer = true;
        else if (name == QLatin1String("algorithm"))
            algorithm = value, hasAlgorithm = true;
        else if (name == QLatin1String("digits"))
            digits = value, hasDigits = true;
        else if (name == QLatin1String("period"))
            period = value, hasPeriod = true;
        else if (name == QLatin1String("counter"))
            counter = value, hasCounter = true;
        else if (name == QLatin1String("encoder"))
            encoder = value.trimmed().toLower();
    }
    // An issuer= part wins over the label even when it is empty.
    s.m_issuer = hasIssuer ? issuer.trimmed() : labelIssuer;

    if (secret.trimmed().isEmpty())
        throw badInput(QStringLiteral("The otpauth address has no secret (its secret= part is missing or empty)."));
    s.setSecret(secret);
    core::wipe(secret);
    if (hasAlgorithm)
        s.m_algorithm = algorithmFromName(algorithm, QStringLiteral("The otpauth address"));
    if (hasPeriod)
        s.setPeriod(number(period, QStringLiteral("period"), 1));
    // The counter is looked at only for HOTP, so a malformed one in a TOTP address does no harm.
    if (s.m_type == Type::Hotp && hasCounter)
        s.m_counter = number(counter, QStringLiteral("counter"), 0);

    const bool steamDigits = digits.trimmed().compare(QLatin1String("S"), Qt::CaseInsensitive) == 0;
    const bool steamIssuer = s.m_issuer.compare(QLatin1String("Steam"), Qt::CaseInsensitive) == 0;
    // The order of these cases matters. A plain Steam mark wins before the digits are looked at,
    // since “S” is no number and 5 is below the 6 that setDigits accepts. An issuer of Steam
    // counts only when nothing contradicts it: with digits=6 the setting falls through to the last
    // case and gets six decimal digits.
    if (encoder == QLatin1String("steam") || steamDigits || type == QLatin1String("steam")) {
        s.m_encoding = Encoding::Steam;
    } else if (!encoder.isEmpty()) {
        throw badInput(QStringLiteral("The otpauth address asks for the code form “%1”; Tresk knows only "
                                      "decimal digits and Steam's.")
                           .arg(encoder.left(20)));
    } else if (steamIssuer && s.m_type == Type::Totp && s.m_algorithm == Algorithm::Sha1
               && (!hasDigits || digits.trimmed() == QLatin1String("5"))) {
        // Steam's own address (otpauth://totp/Steam:NAME?secret=…&issuer=Steam) says so by
        // its issuer only.
        s.m_encoding = Encoding::Steam;
    } else if (hasDigits) {
        // Capped before it is narrowed to int: 4294967302 would wrap round to 6 and be accepted,
        // while 1000 is refused by setDigits.
        s.setDigits(int(qMin<quint64>(number(digits, QStringLiteral("number of digits"), 0), 1000)));
    }
    return s;
}

// Gives every setting in the export or none: one entry that cannot be read throws and drops those
// read before it.
QList<OtpSetting> OtpSetting::fromMigrationUri(const QString& text)
{
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || url.scheme().toLower() != QLatin1String("otpauth-migration"))
        throw badInput(
            QStringLiteral("This is %1, not a Google Authenticator export.").arg(describeText(text.trimmed())));
    QByteArray data = QUrlQuery(url).queryItemValue(QStringLiteral("data"), QUrl::FullyDecoded).toLatin1();
    // Some scanners hand the '+' of the base64 text over as a space.
    data.replace(' ', '+');
    // Stops at the first character that is not base64. The lenient mode would skip it and shift
    // all that follows, giving wrong secrets instead of an error.
    auto decoded = QByteArray::fromBase64Encoding(data, QByteArray::AbortOnBase64DecodingErrors);
    core::wipe(data);
    if (!decoded || decoded.decoded.isEmpty())
        throw badInput(
            QStringLiteral("The Google Authenticator export is damaged (its data= part is missing or not base64)."));

    QList<OtpSetting> out;
    // The decoded bytes contain the secrets in the clear, so they are wiped on both ways out. The
    // wipe has to wait until parsing ends, as the readers point into this buffer.
    try {
        WireReader r(reinterpret_cast<const unsigned char*>(decoded.decoded.constData()),
                     size_t(decoded.decoded.size()));
        while (!r.atEnd()) {
            const quint64 key = r.varint();
            // Field 1 with wire type 2 (key 10) is one setting and may occur many times; other
            // fields are skipped.
            if (key == ((1 << 3) | 2))
                out.append(migrationEntry(r.bytes()));
            else
                r.skip(int(key & 7));
        }
    } catch (...) {
        core::wipe(decoded.decoded);
        throw;
    }
    core::wipe(decoded.decoded);
    if (out.isEmpty())
        throw badInput(QStringLiteral("The Google Authenticator export holds no settings."));
    return out;
}

QList<OtpSetting> OtpSetting::fromText(const QString& text)
{
    // Only the scheme is tested here, and the chosen reader does the full check. The list is never
    // empty, since an export without settings throws.
    if (text.trimmed().startsWith(QLatin1String("otpauth-migration:"), Qt::CaseInsensitive))
        return fromMigrationUri(text);
    return {fromUri(text)};
}

OtpSetting OtpSetting::fromKeePass2(const QString& secretBase32, const QString& length, const QString& period,
                                    const QString& algorithm)
{
    OtpSetting s = fromSecret(secretBase32);
    // A blank field keeps the default. The lowest value passed is 0, so that a length such as 3 is
    // refused by setDigits, whose message names the range allowed.
    if (!length.trimmed().isEmpty())
        s.setDigits(int(qMin<quint64>(number(length, QStringLiteral("code length"), 0), 1000)));
    if (!period.trimmed().isEmpty())
        s.setPeriod(number(period, QStringLiteral("period"), 1));
    if (!algorithm.trimmed().isEmpty())
        s.setAlgorithm(algorithmFromName(algorithm, QStringLiteral("The KeePass setting")));
    return s;
}

OtpSetting OtpSetting::fromKeePassXcLegacy(const QString& seed, const QString& settings)
{
    OtpSetting s = fromSecret(seed);
    const QStringList parts = settings.split(QLatin1Char(';'));
    // “30;6” means a period of 30 and six digits, and “30;S” means Steam codes. With fewer than
    // two parts the settings text is ignored and the defaults stay; parts after the second are not
    // read.
    if (parts.size() >= 2) {
        s.setPeriod(number(parts.at(0), QStringLiteral("period"), 1));
        if (parts.at(1).trimmed().compare(QLatin1String("S"), Qt::CaseInsensitive) == 0)
            s.setEncoding(Encoding::Steam);
        else
            s.setDigits(int(qMin<quint64>(number(parts.at(1), QStringLiteral("number of digits"), 0), 1000)));
    }
    return s;
}

QString OtpSetting::toUri() const
{
    const auto enc = [](const QString& v) { return QString::fromLatin1(QUrl::toPercentEncoding(v)); };
    QString label = enc(m_account);
    // For the account “a:b” without an issuer the label is “:a%3Ab”. fromUri decodes it to “:a:b”
    // and splits at the first colon, which gives back an empty issuer and “a:b”.
    if (!m_issuer.isEmpty() || m_account.contains(QLatin1Char(':')))
        label = enc(m_issuer) + QLatin1Char(':') + label; // an empty issuer keeps the account's colon its own
    // All three values go into one arg() call, which replaces in a single pass. In a chain of
    // calls, the “%3A” of an encoded label could be taken for the place marker %3.
    QString uri = QStringLiteral("otpauth://%1/%2?secret=%3")
                      .arg(m_type == Type::Hotp ? QStringLiteral("hotp") : QStringLiteral("totp"), label,
                           encodeBase32(secret()));
    if (!m_issuer.isEmpty())
        uri += QStringLiteral("&issuer=") + enc(m_issuer);
    uri += QStringLiteral("&algorithm=") + algorithmName(m_algorithm);
    uri += QStringLiteral("&digits=%1").arg(digits());
    if (m_type == Type::Hotp)
        uri += QStringLiteral("&counter=%1").arg(m_counter);
    else
        uri += QStringLiteral("&period=%1").arg(m_period);
    // fromUri looks at the encoder before the digits, so this part alone brings the Steam form
    // back whatever the digits= part says.
    if (m_encoding == Encoding::Steam)
        uri += QStringLiteral("&encoder=steam");
    return uri;
}

// Names the kind of text for an error message. Of an address only the scheme or host is quoted,
// and cut short, so a secret in its path or query does not end up in the message.
QString describeText(const QString& text)
{
    const QString t = text.trimmed();
    if (t.isEmpty())
        return QStringLiteral("empty");
    const QUrl url(t, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (url.isValid() && !scheme.isEmpty() && t.startsWith(scheme + QLatin1Char(':'), Qt::CaseInsensitive)) {
        if (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
            return QStringLiteral("a web address (%1)").arg(url.host().left(60));
        if (scheme == QLatin1String("otpauth"))
            return QStringLiteral("an otpauth address of type “%1”").arg(url.host().left(20));
        if (scheme == QLatin1String("otpauth-migration"))
            return QStringLiteral("a Google Authenticator export (otpauth-migration://)");
        if (scheme == QLatin1String("mailto"))
            return QStringLiteral("an e-mail address");
        return QStringLiteral("a “%1:” address").arg(scheme.left(20));
    }
    return QStringLiteral("plain text");
}

} // namespace otp
