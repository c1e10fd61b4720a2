// SPDX-License-Identifier: GPL-3.0-or-later
// Reading and writing two-factor settings: Base32 as people paste it, otpauth addresses as sites
// and other keepers write them, Google Authenticator's batch export, and what is refused.
#include "otp/otpcode.h"
#include "otp/otpsetting.h"

#include "core/error.h"

#include <QTest>
#include <QUrl>

#include <functional>

using otp::Algorithm;
using otp::Encoding;
using otp::OtpSetting;
using otp::Type;

// QTest keeps each row's cells as typed values looked up by meta type, so these three enums have
// to be known to it before addColumn<Type>() and QFETCH can carry them. The macro must stand at
// global scope, outside any namespace.
Q_DECLARE_METATYPE(otp::Algorithm)
Q_DECLARE_METATYPE(otp::Encoding)
Q_DECLARE_METATYPE(otp::Type)

namespace {

// Copies with an explicit length, so a zero byte inside a secret does not cut the result short.
// The copy is an ordinary QByteArray, which QCOMPARE can compare and print on failure.
QByteArray bytes(const core::SecureBytes& s)
{
    return QByteArray(reinterpret_cast<const char*>(s.data()), qsizetype(s.size()));
}

// Turns a refusal into a string, so a test can look at the wording and not just at the fact that
// something was thrown. Only core::Error is caught; another exception type passes through and
// fails the test.
QString errorOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const core::Error& e) {
        return e.text();
    }
    // No refusal row expects this text, so input that is wrongly accepted fails with “(accepted)”
    // as the printed reason.
    return QStringLiteral("(accepted)");
}

// 32 Base32 characters of 5 bits each make 160 bits, exactly 20 bytes, so this secret needs no
// padding.
const QString rfcSecret = QStringLiteral("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"); // "12345678901234567890"

} // namespace

// QTest runs the private slots as tests. A slot whose name ends in _data is not run by itself: it
// fills the table for the slot of the same name without the suffix, which then runs once per row.
// Rename both of a pair together, or the test runs without its rows.
class TestOtpSetting : public QObject {
    Q_OBJECT

private slots:
    void base32_data();
    void base32();
    void base32Refused_data();
    void base32Refused();
    void base32Encodes();
    void uri_data();
    void uri();
    void uriRefused_data();
    void uriRefused();
    void uriRoundTrip_data();
    void uriRoundTrip();
    void migration();
    void migrationRefused_data();
    void migrationRefused();
    void otherKeepersForms();
    void settersRefuseOutOfRange();
};

// Each character carries 5 bits. “f” is 0x66, or 01100110: the first five bits, 01100, are 12 or
// M, and the remaining 110, filled up with two zero bits, is 24 or Y. The decoder has to drop
// those two filler bits again.
void TestOtpSetting::base32_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("decoded");
    // RFC 4648's vectors, padded and not, then the ways secrets get pasted.
    QTest::newRow("f") << QStringLiteral("MY======") << QByteArray("f");
    QTest::newRow("f unpadded") << QStringLiteral("MY") << QByteArray("f");
    QTest::newRow("fo") << QStringLiteral("MZXQ====") << QByteArray("fo");
    QTest::newRow("foo") << QStringLiteral("MZXW6===") << QByteArray("foo");
    QTest::newRow("foo unpadded") << QStringLiteral("MZXW6") << QByteArray("foo");
    QTest::newRow("foob") << QStringLiteral("MZXW6YQ=") << QByteArray("foob");
    QTest::newRow("fooba") << QStringLiteral("MZXW6YTB") << QByteArray("fooba");
    QTest::newRow("foobar") << QStringLiteral("MZXW6YTBOI======") << QByteArray("foobar");
    // Ten characters would properly take six “=” to fill a group of eight. One is accepted here,
    // so the amount of padding must not be checked.
    QTest::newRow("foobar short padding") << QStringLiteral("MZXW6YTBOI=") << QByteArray("foobar");
    QTest::newRow("lower case") << QStringLiteral("gezdgnbvgy3tqojqgezdgnbvgy3tqojq")
                                << QByteArray("12345678901234567890");
    QTest::newRow("mixed case") << QStringLiteral("GeZdGnBvGy3TqOjQgEzDgNbVgY3tQoJq")
                                << QByteArray("12345678901234567890");
    QTest::newRow("groups of four") << QStringLiteral("gezd gnbv gy3t qojq gezd gnbv gy3t qojq")
                                    << QByteArray("12345678901234567890");
    QTest::newRow("dashes") << QStringLiteral("GEZD-GNBV-GY3T-QOJQ-GEZD-GNBV-GY3T-QOJQ")
                            << QByteArray("12345678901234567890");
    // Separators may stand before, inside and after the secret, including the CR LF of a copied
    // line.
    QTest::newRow("lines and tabs") << QStringLiteral(" MZXW\n6YTB\tOI\r\n") << QByteArray("foobar");
    // U+00A0 lies outside ASCII, so a decoder that skips only the ASCII blanks would refuse this
    // row.
    QTest::newRow("no-break space") << QStringLiteral("MZXW6\u00a0YTBOI") << QByteArray("foobar");
    // A space after the first “=” is still only a separator; it must not count as data following
    // the padding.
    QTest::newRow("spaces in padding") << QStringLiteral("MZXW6 = = =") << QByteArray("foo");
}

void TestOtpSetting::base32()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, decoded);
    QCOMPARE(bytes(otp::decodeBase32(text)), decoded);
}

// The messages are matched as parts of the text, so a row may give a whole sentence or just the
// piece that matters to it, such as the character and its position.
void TestOtpSetting::base32Refused_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("message");
    // Positions count from 1: the zero is the last of eight characters. The hint in brackets
    // depends on the character, here O for 0 and further down B for 8.
    QTest::newRow("zero") << QStringLiteral("GEZDGNB0")
                          << QStringLiteral(
                                 "The secret has “0” at character 8, which Base32 does not use (it has only "
                                 "the letters A to Z and the digits 2 to 7) (perhaps the letter O was meant).");
    // The position counts the text as pasted, separators included: g, e, z, d and the space are 1
    // to 5, so the “1” is at 6. Counting after the space had been dropped would give 5 and point
    // the user to the wrong place.
    QTest::newRow("one") << QStringLiteral("gezd 1nbv") << QStringLiteral("“1” at character 6");
    QTest::newRow("eight") << QStringLiteral("8EZDGNBV") << QStringLiteral("perhaps the letter B was meant");
    QTest::newRow("punctuation") << QStringLiteral("MZXW6!") << QStringLiteral("“!” at character 6");
    QTest::newRow("accented letter") << QStringLiteral("MZXWé") << QStringLiteral("“é” at character 5");
    // A control character would be invisible in the message, so it is named by its code point.
    QTest::newRow("control character") << QStringLiteral("MZ\u0007XW6") << QStringLiteral("U+0007 at character 3");
    QTest::newRow("empty") << QString() << QStringLiteral("The secret is empty.");
    // Text that has nothing left once separators or padding are taken out gets the same message as
    // no text at all, not a complaint about its length.
    QTest::newRow("only separators") << QStringLiteral(" - -\n") << QStringLiteral("The secret is empty.");
    QTest::newRow("only padding") << QStringLiteral("====") << QStringLiteral("The secret is empty.");
    // One to five bytes take 2, 4, 5, 7 or 8 characters, so a length that leaves 1, 3 or 6 when
    // divided by 8 cannot come from whole bytes. This row and the next three cover those
    // remainders.
    QTest::newRow("one character") << QStringLiteral("M")
                                   << QStringLiteral("The secret has 1 Base32 characters, a length no secret has: a "
                                                     "character is missing or one too many.");
    QTest::newRow("three characters") << QStringLiteral("MZX") << QStringLiteral("has 3 Base32 characters");
    // Padding does not count towards the length: eight characters are given, six of them are data.
    QTest::newRow("six characters") << QStringLiteral("MZXW6Y==") << QStringLiteral("has 6 Base32 characters");
    // 17 leaves 1 when divided by 8, which shows that the length rule looks at the last group and
    // not just at short secrets.
    QTest::newRow("seventeen characters") << rfcSecret.left(16) + QLatin1Char('A') << QStringLiteral("has 17 Base32");
    // The position named is that of the first data character after the padding, the X at 4, not
    // that of the “=” at 3.
    QTest::newRow("padding inside") << QStringLiteral(
        "MZ=XW6") << QStringLiteral("The secret has “=” before character 4; “=” may only pad its end.");
}

void TestOtpSetting::base32Refused()
{
    QFETCH(QString, text);
    QFETCH(QString, message);
    const QString got = errorOf([&] { otp::decodeBase32(text); });
    QVERIFY2(got.contains(message), qPrintable(got));
}

// The lengths 1 to 6 and 20 give every remainder of a division by 5, so each possible form of the
// last group is written once. The encoder writes no padding, and the decoder must take its output
// as it is.
void TestOtpSetting::base32Encodes()
{
    for (const QByteArray& b : {QByteArray("f"), QByteArray("fo"), QByteArray("foo"), QByteArray("foob"),
                                QByteArray("fooba"), QByteArray("foobar"), QByteArray("12345678901234567890")}) {
        const QString text = otp::encodeBase32(core::SecureBytes::fromBytes(b.constData(), size_t(b.size())));
        QVERIFY2(!text.contains(QLatin1Char('=')), qPrintable(text));
        QCOMPARE(bytes(otp::decodeBase32(text)), b);
    }
    // A fixed expected text is needed besides the round trip, since an encoder and a decoder with
    // the same mistake would still agree with each other. Six bytes are 48 bits, hence ten
    // characters.
    QCOMPARE(otp::encodeBase32(core::SecureBytes::fromBytes("foobar", 6)), QStringLiteral("MZXW6YTBOI"));
}

// Every row must fill the ten columns in the order they are added here, with exactly their types.
// That is why the numbers are wrapped in quint64: QTest checks a cell's type at run time and does
// not convert a plain int.
void TestOtpSetting::uri_data()
{
    QTest::addColumn<QString>("uri");
    QTest::addColumn<Type>("type");
    QTest::addColumn<QString>("issuer");
    QTest::addColumn<QString>("account");
    QTest::addColumn<Algorithm>("algorithm");
    QTest::addColumn<int>("digits");
    QTest::addColumn<quint64>("period");
    QTest::addColumn<quint64>("counter");
    QTest::addColumn<Encoding>("encoding");
    QTest::addColumn<QByteArray>("secret");

    const QByteArray rfc("12345678901234567890");
    const QByteArray hello("Hello!\xde\xad\xbe\xef", 10);
    // The address names no algorithm, digits or period, so this row also fixes the defaults: SHA1,
    // 6 digits, 30 seconds, decimal code.
    QTest::newRow("Google's example") << QStringLiteral(
        "otpauth://totp/Example:alice@google.com?secret=JBFHX9CSUMMI2IFV&issuer=Example")
                                      << Type::Totp << QStringLiteral("Example") << QStringLiteral("alice@google.com")
                                      << Algorithm::Sha1 << 6 << quint64(30) << quint64(0) << Encoding::Decimal
                                      << hello;
    QTest::newRow("percent-encoded label and issuer")
        << QStringLiteral("otpauth://totp/ACME%20Co:john.doe%40email.com?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"
                          "&issuer=ACME%20Co&algorithm=SHA1&digits=6&period=30")
        << Type::Totp << QStringLiteral("ACME Co") << QStringLiteral("john.doe@email.com") << Algorithm::Sha1 << 6
        << quint64(30) << quint64(0) << Encoding::Decimal << rfc;
    // Without an issuer parameter the part of the label before the colon becomes the issuer. The
    // blank after the colon belongs to neither name.
    QTest::newRow("issuer only in the label, space after the colon")
        << QStringLiteral("otpauth://totp/Big%20Corp:%20alice?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ") << Type::Totp
        << QStringLiteral("Big Corp") << QStringLiteral("alice") << Algorithm::Sha1 << 6 << quint64(30) << quint64(0)
        << Encoding::Decimal << rfc;
    QTest::newRow("encoded colon separates too")
        << QStringLiteral("otpauth://totp/Big%20Corp%3Aalice?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ") << Type::Totp
        << QStringLiteral("Big Corp") << QStringLiteral("alice") << Algorithm::Sha1 << 6 << quint64(30) << quint64(0)
        << Encoding::Decimal << rfc;
    // A label without a colon is all account; the issuer stays empty.
    QTest::newRow("no issuer at all") << QStringLiteral("otpauth://totp/alice?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ")
                                      << Type::Totp << QString() << QStringLiteral("alice") << Algorithm::Sha1 << 6
                                      << quint64(30) << quint64(0) << Encoding::Decimal << rfc;
    // The %26 in the issuer must be decoded only after the query has been split at its “&” signs.
    // Decoded earlier, it would end the value after “New”.
    QTest::newRow("issuer parameter wins over the label's")
        << QStringLiteral("otpauth://totp/Old:alice?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&issuer=New%20%26%20Co")
        << Type::Totp << QStringLiteral("New & Co") << QStringLiteral("alice") << Algorithm::Sha1 << 6 << quint64(30)
        << quint64(0) << Encoding::Decimal << rfc;
    QTest::newRow("SHA256, 8 digits, 60 s")
        << QStringLiteral(
               "otpauth://totp/A:b?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&algorithm=SHA256&digits=8&period=60")
        << Type::Totp << QStringLiteral("A") << QStringLiteral("b") << Algorithm::Sha256 << 8 << quint64(60)
        << quint64(0) << Encoding::Decimal << rfc;
    // Digits and period are both at a limit that is still accepted: 10 is the longest code and 1
    // second the shortest period.
    QTest::newRow("sha512 in lower case, 10 digits, 1 s")
        << QStringLiteral(
               "otpauth://totp/A:b?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&algorithm=sha512&digits=10&period=1")
        << Type::Totp << QStringLiteral("A") << QStringLiteral("b") << Algorithm::Sha512 << 10 << quint64(1)
        << quint64(0) << Encoding::Decimal << rfc;
    QTest::newRow("KeePass 2's algorithm names")
        << QStringLiteral("otpauth://totp/A:b?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&algorithm=HMAC-SHA-256")
        << Type::Totp << QStringLiteral("A") << QStringLiteral("b") << Algorithm::Sha256 << 6 << quint64(30)
        << quint64(0) << Encoding::Decimal << rfc;
    // A counter-based setting still reports the default period of 30; the counter comes from its
    // own parameter.
    QTest::newRow("HOTP with its counter")
        << QStringLiteral("otpauth://hotp/A:b?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&counter=42&digits=7")
        << Type::Hotp << QStringLiteral("A") << QStringLiteral("b") << Algorithm::Sha1 << 7 << quint64(30)
        << quint64(42) << Encoding::Decimal << rfc;
    QTest::newRow("upper-case scheme, type and names")
        << QStringLiteral("OTPAUTH://TOTP/A:b?SECRET=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&Digits=8") << Type::Totp
        << QStringLiteral("A") << QStringLiteral("b") << Algorithm::Sha1 << 8 << quint64(30) << quint64(0)
        << Encoding::Decimal << rfc;
    // After percent-decoding the secret is “mzxw 6===”, which gets the same tolerance as a pasted
    // one.
    QTest::newRow("padded, spaced, lower-case secret")
        << QStringLiteral("otpauth://totp/A:b?secret=mzxw%206%3D%3D%3D") << Type::Totp << QStringLiteral("A")
        << QStringLiteral("b") << Algorithm::Sha1 << 6 << quint64(30) << quint64(0) << Encoding::Decimal
        << QByteArray("foo");
    // The second secret is valid Base32 too, so taking the last one would give wrong bytes without
    // any error; the comparison with “foo” catches that.
    QTest::newRow("the first of a repeated parameter")
        << QStringLiteral("otpauth://totp/A:b?secret=MZXW6&digits=7&digits=9&secret=GEZDGNBV") << Type::Totp
        << QStringLiteral("A") << QStringLiteral("b") << Algorithm::Sha1 << 7 << quint64(30) << quint64(0)
        << Encoding::Decimal << QByteArray("foo");
    QTest::newRow("unicode issuer, pasted with spaces around")
        << QStringLiteral("  otpauth://totp/B%C3%BCcher:%E5%A4%AA%E9%83%8E?secret=MZXW6&issuer=B%C3%BCcher\n")
        << Type::Totp << QStringLiteral("Bücher") << QStringLiteral("太郎") << Algorithm::Sha1 << 6 << quint64(30)
        << quint64(0) << Encoding::Decimal << QByteArray("foo");
    // The 20 bytes behind the 32-character secret that the following rows share, written out in
    // hex so that the expected value does not come from the decoder under test.
    const QByteArray steam = QByteArray::fromHex("f6c241d850caa70b3c92045048afa39ce051266a");
    // encoder=steam picks the code form, and only with it are 5 digits allowed. The issuer here is
    // Valve, so the name cannot be what decides.
    QTest::newRow("KeePassXC's Steam address")
        << QStringLiteral("otpauth://totp/test:test@example.com?secret=63BEDWCQZKTQWPESARIERL5DTTQFCJTK&issuer=Valve"
                          "&algorithm=SHA1&digits=5&period=30&encoder=steam")
        << Type::Totp << QStringLiteral("Valve") << QStringLiteral("test@example.com") << Algorithm::Sha1 << 5
        << quint64(30) << quint64(0) << Encoding::Steam << steam;
    // “S” in place of a number chooses the Steam form, which brings its 5 characters along.
    QTest::newRow("KeePassXC's Steam digits")
        << QStringLiteral("otpauth://totp/Steam:me?secret=63BEDWCQZKTQWPESARIERL5DTTQFCJTK&digits=S") << Type::Totp
        << QStringLiteral("Steam") << QStringLiteral("me") << Algorithm::Sha1 << 5 << quint64(30) << quint64(0)
        << Encoding::Steam << steam;
    // With neither encoder nor digits given, the issuer Steam is enough to choose the Steam form.
    QTest::newRow("Steam's own address: only its issuer says so")
        << QStringLiteral("otpauth://totp/Steam:me?secret=63BEDWCQZKTQWPESARIERL5DTTQFCJTK&issuer=Steam") << Type::Totp
        << QStringLiteral("Steam") << QStringLiteral("me") << Algorithm::Sha1 << 5 << quint64(30) << quint64(0)
        << Encoding::Steam << steam;
    // An explicit number of digits beats the guess from the issuer, so this one stays decimal.
    QTest::newRow("issuer Steam with decimal digits asked for")
        << QStringLiteral("otpauth://totp/Steam:me?secret=63BEDWCQZKTQWPESARIERL5DTTQFCJTK&issuer=Steam&digits=6")
        << Type::Totp << QStringLiteral("Steam") << QStringLiteral("me") << Algorithm::Sha1 << 6 << quint64(30)
        << quint64(0) << Encoding::Decimal << steam;
    // Here the form is named where totp or hotp usually stands. It is not a type of its own: the
    // setting reads as Totp with the Steam encoding.
    QTest::newRow("Aegis's steam type") << QStringLiteral(
        "otpauth://steam/Steam:me?secret=63BEDWCQZKTQWPESARIERL5DTTQFCJTK&issuer=Steam&digits=5")
                                        << Type::Totp << QStringLiteral("Steam") << QStringLiteral("me")
                                        << Algorithm::Sha1 << 5 << quint64(30) << quint64(0) << Encoding::Steam
                                        << steam;
}

void TestOtpSetting::uri()
{
    QFETCH(QString, uri);
    QFETCH(Type, type);
    QFETCH(QString, issuer);
    QFETCH(QString, account);
    QFETCH(Algorithm, algorithm);
    QFETCH(int, digits);
    QFETCH(quint64, period);
    QFETCH(quint64, counter);
    QFETCH(Encoding, encoding);
    QFETCH(QByteArray, secret);
    // Reading must not throw for any of these rows; a core::Error here would escape and fail the
    // row.
    const OtpSetting s = OtpSetting::fromUri(uri);
    QCOMPARE(s.type(), type);
    QCOMPARE(s.issuer(), issuer);
    QCOMPARE(s.account(), account);
    QCOMPARE(s.algorithm(), algorithm);
    QCOMPARE(s.digits(), digits);
    QCOMPARE(s.period(), period);
    QCOMPARE(s.counter(), counter);
    QCOMPARE(s.encoding(), encoding);
    QCOMPARE(bytes(s.secret()), secret);
    // What it writes reads back the same.
    QVERIFY2(OtpSetting::fromUri(s.toUri()) == s, qPrintable(s.toUri()));
}

void TestOtpSetting::uriRefused_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("message");
    // The common ending of the messages for text that is no setting at all; each row puts in front
    // of it what the text was taken for.
    const QString tail = QStringLiteral(
        ", not a two-factor setting: one starts with otpauth://totp/ or otpauth://hotp/.");
    // Only the host is repeated, without path or query: the closing bracket follows directly after
    // it.
    QTest::newRow("web address") << QStringLiteral("https://accounts.example.com/login?next=%2F")
                                 << QStringLiteral("This is a web address (accounts.example.com)") + tail;
    QTest::newRow("plain text") << QStringLiteral("Scan me with your phone")
                                << QStringLiteral("This is plain text") + tail;
    // fromUri does not take a secret without an address around it; that is the job of fromSecret.
    QTest::newRow("a bare secret") << rfcSecret << QStringLiteral("This is plain text") + tail;
    QTest::newRow("empty") << QString() << QStringLiteral("This is empty") + tail;
    QTest::newRow("e-mail") << QStringLiteral("mailto:help@example.com")
                            << QStringLiteral("This is an e-mail address") + tail;
    // The scheme is shown in lower case however it was typed.
    QTest::newRow("another scheme") << QStringLiteral("WIFI:S:home;T:WPA;P:secret;;")
                                    << QStringLiteral("This is a “wifi:” address") + tail;
    // An export may hold several settings, so fromUri refuses it with a message of its own.
    // fromText and fromMigrationUri read it and return a list.
    QTest::newRow("batch export") << QStringLiteral(
        "otpauth-migration://"
        "offline?data=CjEKCkhlbGxvId6tvu8SGEV4YW1wbGU6YWxpY2VAZ29vZ2xlLmNvbRoHRXhhbXBsZSABKAEwAhABGAEgACjr4JP6Bw%3D%3D")
                                  << QStringLiteral("This is a Google Authenticator export (otpauth-migration://), not "
                                                    "a single setting.");
    QTest::newRow("unknown otpauth type") << QStringLiteral("otpauth://yotp/a?secret=MZXW6")
                                          << QStringLiteral("This is an otpauth address of type “yotp”") + tail;
    QTest::newRow("no secret") << QStringLiteral("otpauth://totp/A:b?issuer=A")
                               << QStringLiteral(
                                      "The otpauth address has no secret (its secret= part is missing or empty).");
    QTest::newRow("empty secret") << QStringLiteral("otpauth://totp/A:b?secret=&issuer=A")
                                  << QStringLiteral("has no secret");
    // The decoder's message comes through, and its position counts within the secret, not within
    // the whole address.
    QTest::newRow("bad secret") << QStringLiteral("otpauth://totp/A:b?secret=GEZDGNB0")
                                << QStringLiteral("“0” at character 8");
    QTest::newRow("four digits") << QStringLiteral("otpauth://totp/A:b?secret=MZXW6&digits=4")
                                 << QStringLiteral("A code of 4 digits is not supported; codes have 6 to 10 digits.");
    QTest::newRow("eleven digits") << QStringLiteral("otpauth://totp/A:b?secret=MZXW6&digits=11")
                                   << QStringLiteral("11 digits");
    // The same number that passes with the Steam form is refused for a decimal code.
    QTest::newRow("five digits, not Steam")
        << QStringLiteral("otpauth://totp/A:b?secret=MZXW6&digits=5") << QStringLiteral("5 digits");
    QTest::newRow("digits not a number") << QStringLiteral("otpauth://totp/A:b?secret=MZXW6&digits=six")
                                         << QStringLiteral("The number of digits “six” is not a whole number.");
    // The time is divided by the period to get the step number, so zero can never be allowed. A
    // counter has no such lower limit of 1, and its message differs accordingly.
    QTest::newRow("zero period") << QStringLiteral("otpauth://totp/A:b?secret=MZXW6&period=0")
                                 << QStringLiteral("The period “0” is not a whole number of at least 1.");
    QTest::newRow("negative counter") << QStringLiteral("otpauth://hotp/A:b?secret=MZXW6&counter=-1")
                                      << QStringLiteral("The counter “-1” is not a whole number.");
    QTest::newRow("MD5") << QStringLiteral("otpauth://totp/A:b?secret=MZXW6&algorithm=MD5")
                         << QStringLiteral(
                                "The otpauth address uses the algorithm “MD5”; Tresk knows SHA1, SHA256 and SHA512.");
    QTest::newRow("unknown encoder") << QStringLiteral("otpauth://totp/A:b?secret=MZXW6&encoder=yandex")
                                     << QStringLiteral("asks for the code form “yandex”");
}

void TestOtpSetting::uriRefused()
{
    QFETCH(QString, text);
    QFETCH(QString, message);
    const QString got = errorOf([&] { OtpSetting::fromUri(text); });
    QVERIFY2(got.contains(message), qPrintable(got));
}

// Names that break an address unless the writer escapes them with care; each must come back
// character for character.
void TestOtpSetting::uriRoundTrip_data()
{
    QTest::addColumn<QString>("issuer");
    QTest::addColumn<QString>("account");
    QTest::newRow("plain") << QStringLiteral("ACME") << QStringLiteral("ana");
    // Nearly every sign here has a meaning in an address, and “+” is read as a space by some query
    // decoders.
    QTest::newRow("characters that need escaping") << QStringLiteral("A&B=C?D/E #F%") << QStringLiteral("a+b@c.d");
    // Only the first colon of a label separates issuer and account; the one in the account has to
    // survive.
    QTest::newRow("colon in the account") << QStringLiteral("Site") << QStringLiteral("realm:ana");
    // Written as a bare label this would read back as issuer “realm” and account “ana”, so the
    // writer has to keep the two cases apart.
    QTest::newRow("colon in the account, no issuer") << QString() << QStringLiteral("realm:ana");
    QTest::newRow("no names") << QString() << QString();
    QTest::newRow("unicode") << QStringLiteral("Bücher") << QStringLiteral("太郎");
}

// The values set below all differ from the defaults. A field that toUri left out would come back
// as its default and make the comparison fail.
void TestOtpSetting::uriRoundTrip()
{
    QFETCH(QString, issuer);
    QFETCH(QString, account);
    for (const Type type : {Type::Totp, Type::Hotp}) {
        OtpSetting s = OtpSetting::fromSecret(rfcSecret);
        s.setType(type);
        s.setIssuer(issuer);
        s.setAccount(account);
        s.setAlgorithm(Algorithm::Sha512);
        s.setDigits(9);
        // Only the field that belongs to the type is set. The counter 2^40 does not fit in 32
        // bits, so a narrower number anywhere on the way would show.
        if (type == Type::Hotp)
            s.setCounter(quint64(1) << 40);
        else
            s.setPeriod(45);
        const OtpSetting back = OtpSetting::fromUri(s.toUri());
        QVERIFY2(back == s, qPrintable(s.toUri()));
        // Equal fields should give equal codes. For Totp the step is 1234567890 / 45 = 27434842;
        // for Hotp the time plays no part and the counter decides.
        QCOMPARE(otp::codeAt(back, 1234567890), otp::codeAt(s, 1234567890));
    }
}

// The data is a base64 protobuf message. Each field starts with a tag, the field number times 8
// plus the wire type: 0x0a is field 1 with a length, 0x20 is field 4 with a varint. Unknown fields
// must be skipped by their wire type's size, 8 bytes for type 1 and 4 for type 5, or everything
// after them is misread.
void TestOtpSetting::migration()
{
    // Google's published example: one TOTP setting.
    const QList<OtpSetting> one = OtpSetting::fromText(QStringLiteral(
        "otpauth-migration://"
        "offline?data=CjEKCkhlbGxvId6tvu8SGEV4YW1wbGU6YWxpY2VAZ29vZ2xlLmNvbRoHRXhhbXBsZSABKAEwAhABGAEgACjr4JP6Bw%3D%"
        "3D"));
    // A failed QCOMPARE leaves the test function, so one[0] below is not reached with an empty
    // list.
    QCOMPARE(one.size(), 1);
    QCOMPARE(one[0].issuer(), QStringLiteral("Example"));
    QCOMPARE(one[0].account(), QStringLiteral("alice@google.com"));
    // The export holds the secret as raw bytes; encoding it gives the text form to compare with.
    QCOMPARE(otp::encodeBase32(one[0].secret()), QStringLiteral("JBFHX9CSUMMI2IFV"));
    QCOMPARE(one[0].type(), Type::Totp);
    QCOMPARE(one[0].digits(), 6);
    QCOMPARE(one[0].period(), quint64(30));

    // Two settings by hand: an 8-digit SHA-256 TOTP with an unknown field of each wire type
    // in it, and a HOTP whose name carries the issuer; then the batch fields.
    QByteArray totp = QByteArray::fromHex("0a03666f6f")      // secret "foo"
                      + QByteArray::fromHex("1203") + "ana"  // name
                      + QByteArray::fromHex("1a04") + "Shop" // issuer
                      + QByteArray::fromHex("2002") + QByteArray::fromHex("2802") + QByteArray::fromHex("3002")
                      + QByteArray::fromHex("4801") + QByteArray::fromHex("5101020304050607084d01020304")
                      + QByteArray::fromHex("5a0178"); // unknown fields 9 (varint), 10, 9 (fixed), 11 (bytes)
    // The name is 9 bytes long and there is no issuer field. The counter's varint holds 7 bits per
    // byte, lowest first: 0xac gives 44 and goes on, 0x02 gives 2 * 128 = 256, together 300.
    const QByteArray hotp = QByteArray::fromHex("0a14") + QByteArray("12345678901234567890")
                            + QByteArray::fromHex("1209") + "Bank: bob" + QByteArray::fromHex("3001")
                            + QByteArray::fromHex("38ac02"); // counter 300
    // Each setting is a field 1 with its length in front. A single char is a correct varint only
    // below 128; the two are 41 and 38 bytes long. A longer setting would need its length in two
    // bytes.
    const QByteArray payload = QByteArray::fromHex("0a") + char(totp.size()) + totp + QByteArray::fromHex("0a")
                               + char(hotp.size()) + hotp + QByteArray::fromHex("100118022000");
    // Base64 uses “+”, “/” and “=”, which must be escaped to pass through a query unchanged.
    const QString uri = QStringLiteral("otpauth-migration://offline?data=")
                        + QString::fromLatin1(QUrl::toPercentEncoding(QString::fromLatin1(payload.toBase64())));
    const QList<OtpSetting> two = OtpSetting::fromMigrationUri(uri);
    QCOMPARE(two.size(), 2);
    QCOMPARE(bytes(two[0].secret()), QByteArray("foo"));
    QCOMPARE(two[0].issuer(), QStringLiteral("Shop"));
    QCOMPARE(two[0].account(), QStringLiteral("ana"));
    // Field 4 holds 2, the export's number for SHA256.
    QCOMPARE(two[0].algorithm(), Algorithm::Sha256);
    // Field 5 is a code and not the count itself: 2 stands for 8 digits.
    QCOMPARE(two[0].digits(), 8);
    QCOMPARE(two[0].type(), Type::Totp);
    QCOMPARE(two[1].type(), Type::Hotp);
    // With no issuer field the name is split at its colon, as the label of an otpauth address is.
    QCOMPARE(two[1].issuer(), QStringLiteral("Bank"));
    QCOMPARE(two[1].account(), QStringLiteral("bob"));
    QCOMPARE(two[1].counter(), quint64(300));
    // For a counter-based setting codeAt ignores the time it is given and uses the stored counter.
    QCOMPARE(otp::codeAt(two[1], 0), otp::codeForCounter(two[1], 300));
}

void TestOtpSetting::migrationRefused_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("message");
    // Broken structure gets one common message, whatever the break is; the rows from “no settings”
    // on are well formed and refused for what they hold.
    const QString damaged = QStringLiteral(
        "The Google Authenticator export is damaged (its data ends too soon or is not an export).");
    // The field claims 0x20 = 32 bytes and only 3 follow. The length must be compared with what is
    // left before anything is read.
    QTest::newRow("length past the end") << QByteArray::fromHex("0a20") + QByteArray("abc") << damaged;
    // Inside a setting of 5 bytes, each byte of field 4's value says that another follows, until
    // the setting ends.
    QTest::newRow("varint without end") << QByteArray::fromHex("0a0520ffffffff") << damaged;
    // This varint does end, but only after more than the ten bytes that a 64-bit number can take.
    QTest::newRow("endless varint") << QByteArray::fromHex("10ffffffffffffffffffffff01") << damaged;
    // 0x0f is field 1 with wire type 7. Protobuf defines only 0 to 5, so the size of the field is
    // unknown and it cannot be skipped.
    QTest::newRow("unknown wire type") << QByteArray::fromHex("0f") << damaged;
    // Fields 2 and 3 are read without trouble, but there is no field 1, so the list would be
    // empty.
    QTest::newRow("no settings") << QByteArray::fromHex("10011801")
                                 << QStringLiteral("The Google Authenticator export holds no settings.");
    // The message gives the setting's name, so that the user can tell which one of a batch is
    // meant.
    QTest::newRow("setting without secret")
        << QByteArray::fromHex("0a05") + QByteArray::fromHex("1203") + "ana"
        << QStringLiteral("The setting for ana in the Google Authenticator export has no secret.");
    // The secret “abc” is valid, and field 4 holds 4, the export's number for MD5. The export must
    // not fall back to another algorithm, whose codes would be wrong.
    QTest::newRow("MD5") << QByteArray::fromHex("0a07") + QByteArray::fromHex("0a0361626320") + char(4)
                         << QStringLiteral("uses the algorithm MD5");
}

void TestOtpSetting::migrationRefused()
{
    QFETCH(QByteArray, payload);
    QFETCH(QString, message);
    const QString uri = QStringLiteral("otpauth-migration://offline?data=")
                        + QString::fromLatin1(QUrl::toPercentEncoding(QString::fromLatin1(payload.toBase64())));
    const QString got = errorOf([&] { OtpSetting::fromMigrationUri(uri); });
    QVERIFY2(got.contains(message), qPrintable(got));
    // This check does not depend on the row. QByteArray::fromBase64 by default skips characters it
    // does not know, so a plain call would turn “*!*” into empty data and not report it.
    const QString notBase64 = errorOf(
        [&] { OtpSetting::fromMigrationUri(QStringLiteral("otpauth-migration://offline?data=*!*")); });
    QVERIFY2(notBase64.contains(QStringLiteral("not base64")), qPrintable(notBase64));
}

void TestOtpSetting::otherKeepersForms()
{
    // The arguments are all text as stored in the entry: secret, digits, period, algorithm.
    const OtpSetting kp2 = OtpSetting::fromKeePass2(rfcSecret, QStringLiteral("8"), QStringLiteral("60"),
                                                    QStringLiteral("HMAC-SHA-256"));
    QCOMPARE(kp2.digits(), 8);
    QCOMPARE(kp2.period(), quint64(60));
    QCOMPARE(kp2.algorithm(), Algorithm::Sha256);
    // Empty texts mean that the field is absent, and then the same defaults apply as for a bare
    // secret.
    const OtpSetting kp2Defaults = OtpSetting::fromKeePass2(rfcSecret, {}, {}, {});
    QVERIFY(kp2Defaults == OtpSetting::fromSecret(rfcSecret));

    // The second text is the period, a semicolon and the digits, where S stands for the Steam
    // form.
    const OtpSetting legacySteam = OtpSetting::fromKeePassXcLegacy(QStringLiteral("63BEDWCQZKTQWPESARIERL5DTTQFCJTK"),
                                                                   QStringLiteral("30;S"));
    QCOMPARE(legacySteam.encoding(), Encoding::Steam);
    // Checks the whole way from stored text to a code known in advance: 1511200518 / 30 gives step
    // 50373350, and the code is five characters that need not be digits.
    QCOMPARE(otp::codeAt(legacySteam, 1511200518), QStringLiteral("FR8RV"));
    // The order matters: read the other way round, 45 would be a number of digits and be refused.
    const OtpSetting legacy = OtpSetting::fromKeePassXcLegacy(rfcSecret, QStringLiteral("45;8"));
    QCOMPARE(legacy.period(), quint64(45));
    QCOMPARE(legacy.digits(), 8);
    QCOMPARE(OtpSetting::fromKeePassXcLegacy(rfcSecret, {}).digits(), 6);
}

void TestOtpSetting::settersRefuseOutOfRange()
{
    // A default setting has no secret yet but does have 6 digits. Messages are compared whole
    // here, not in part.
    OtpSetting s;
    QCOMPARE(errorOf([&] { s.setDigits(5); }),
             QStringLiteral("A code of 5 digits is not supported; codes have 6 to 10 digits."));
    // A negative number is shown as 0 in the message.
    QCOMPARE(errorOf([&] { s.setDigits(-3); }),
             QStringLiteral("A code of 0 digits is not supported; codes have 6 to 10 digits."));
    QCOMPARE(errorOf([&] { s.setPeriod(0); }), QStringLiteral("The period must be at least one second."));
    // Asking for a missing secret throws, so a caller cannot go on with an empty key unnoticed.
    QCOMPARE(errorOf([&] { s.secret(); }), QStringLiteral("The two-factor setting has no secret."));
    // The refused calls above must have left the old value in place.
    QCOMPARE(s.digits(), 6);
    // The encoding brings its own length: digits() now gives 5, a number that setDigits refused
    // above while the code was decimal.
    s.setEncoding(Encoding::Steam);
    QCOMPARE(s.digits(), 5);
}

// Makes a main() with a QCoreApplication, so the test runs without a display. The class with
// Q_OBJECT is defined in this .cpp, so the moc output has to be included after it, or its meta
// object is missing at link time.
QTEST_GUILESS_MAIN(TestOtpSetting)
#include "test_otpsetting.moc"
