// SPDX-License-Identifier: GPL-3.0-or-later
// Reading QR codes from pictures: qrencode's codes at every error-correction level and several
// module sizes, each read as zbarimg reads it, in PNG and JPEG; several codes in one picture.
#include "qrtest.h"

#include "otp/qrreader.h"

#include "core/error.h"

#include <QBuffer>
#include <QPainter>
#include <QTemporaryDir>
#include <QTest>

using otp::OtpSetting;
using otp::QrCode;

namespace {

// Reads QR codes that qrencode has drawn and compares the texts with the input and with what
// zbarimg finds in the same picture. The pictures go to the reader as files and as images in
// memory, alone or several on one canvas. Further cases pass the codes on to settingsFromQrCodes()
// and check which settings or messages come out, and what happens with blank, null and unreadable
// pictures. The helpers reduce results to plain strings so that whole lists can be compared; the
// files share one temporary folder.
QStringList texts(const QList<QrCode>& codes)
{
    QStringList out;
    for (const QrCode& c : codes)
        out.append(c.text);
    return out;
}

// Runs the tool with --raw, which prints the bare text, and takes off the one line break it adds
// at the end. If it cannot start or takes over 20 seconds, the result is a note in brackets that
// matches no expected text, so the comparison fails and shows why.
QString zbarimg(const QString& path)
{
    QProcess p;
    p.start(QStringLiteral("zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"), path});
    if (!p.waitForFinished(20000))
        return QStringLiteral("(zbarimg did not finish)");
    QString out = QString::fromUtf8(p.readAllStandardOutput());
    if (out.endsWith(QLatin1Char('\n')))
        out.chop(1);
    return out;
}

// Works on its own copy, so the caller's picture stays as it was. Converting to RGB32 first means
// the colours themselves are inverted, giving light modules on a dark ground.
QImage invert(QImage image)
{
    image = image.convertToFormat(QImage::Format_RGB32);
    image.invertPixels();
    return image;
}

// Percent signs, a ü written as two bytes (%C3%BC) and a long secret make for a dense code;
// settingsFromCodes() expects the name back as "Bücher & Co".
const QString longUri = QStringLiteral(
    "otpauth://totp/"
    "B%C3%BCcher%20%26%20Co:ana.maria%40example.org?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"
    "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&issuer=B%C3%BCcher%20%26%20Co&algorithm=SHA512&digits=8&period=60");
const QString shortUri = QStringLiteral(
    "otpauth://totp/Example:alice@google.com?secret=JBFHX9CSUMMI2IFV&issuer=Example");

} // namespace

class TestQrReader : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void readsWhatZbarimgReads_data();
    void readsWhatZbarimgReads();
    void severalCodesInOnePicture();
    void settingsFromCodes();
    void nothingToRead();
    void unreadableFile();

private:
    QTemporaryDir m_dir;
};

// A QSKIP in initTestCase skips the whole test class, so a machine without the tools reports a
// skip and not a failure.
void TestQrReader::initTestCase()
{
    if (!otp_tests::haveQrTools())
        QSKIP("qrencode and zbarimg are needed (Debian packages qrencode and zbar-tools)");
    QVERIFY(m_dir.isValid());
}

void TestQrReader::readsWhatZbarimgReads_data()
{
    QTest::addColumn<char>("level");
    QTest::addColumn<int>("moduleSize");
    QTest::addColumn<QString>("text");
    // Four levels, four module sizes and two texts make 32 rows, each named after its values so
    // that a failure tells which picture it was.
    for (const char level : {'L', 'M', 'Q', 'H'}) {
        for (const int size : {2, 3, 5, 9}) {
            QTest::addRow("%c, %d px, long", level, size) << level << size << longUri;
            QTest::addRow("%c, %d px, short", level, size) << level << size << shortUri;
        }
    }
}

void TestQrReader::readsWhatZbarimgReads()
{
    QFETCH(char, level);
    QFETCH(int, moduleSize);
    QFETCH(QString, text);
    const QImage image = otp_tests::qrencode(text, level, moduleSize);
    QVERIFY(!image.isNull());
    const QString png = m_dir.filePath(QStringLiteral("code.png"));
    const QString jpeg = m_dir.filePath(QStringLiteral("code.jpg"));
    QVERIFY(image.save(png, "PNG"));
    QVERIFY(image.convertToFormat(QImage::Format_RGB32).save(jpeg, "JPEG", 90));

    // Confirms the picture with the independent tool first: if this fails, the fault lies in the
    // picture or the tools, not in the reader.
    QCOMPARE(zbarimg(png), text);
    QCOMPARE(texts(otp::readQrCodesFromFile(png)), QStringList{text});
    // JPEG loses detail, so the measure here is what zbarimg makes of the same file rather than
    // the original text.
    QCOMPARE(texts(otp::readQrCodesFromFile(jpeg)), QStringList{zbarimg(jpeg)});
    QCOMPARE(texts(otp::readQrCodes(image)), QStringList{text});
    QCOMPARE(otp::settingsFromQrCodes(otp::readQrCodes(image), QString()).size(), 1);
}

void TestQrReader::severalCodesInOnePicture()
{
    // As a screen shows them: a full-HD picture with codes here and there, one of them drawn
    // light on dark (a dark theme), one the same as another, one that is only a web address.
    const QString web = QStringLiteral("https://example.com/setup");
    const QString third = QStringLiteral("otpauth://hotp/Bank:bob?secret=MZXW6YTBOI&counter=7");
    QImage screen(1920, 1080, QImage::Format_RGB32);
    screen.fill(QColor(230, 230, 235));
    {
        // The braces end the painter before the picture is read.
        QPainter p(&screen);
        // The dark area starts at x = 1200, so the inverted code at x = 1500 has dark ground on
        // all sides, as a light-on-dark code needs.
        p.fillRect(QRect(1200, 0, 720, 1080), QColor(30, 30, 30));
        p.drawImage(QPoint(1500, 100), invert(otp_tests::qrencode(shortUri, 'M', 4)));
        p.drawImage(QPoint(100, 600), otp_tests::qrencode(longUri, 'Q', 3));
        p.drawImage(QPoint(700, 80), otp_tests::qrencode(web, 'L', 5));
        p.drawImage(QPoint(600, 700), otp_tests::qrencode(third, 'H', 3));
        p.drawImage(QPoint(300, 150), otp_tests::qrencode(longUri, 'L', 4));
    }
    // Ordered by their upper edges: web at 80, the short address at 100, the long one at 150 and
    // again at 600, the third at 700. Five codes are drawn and four texts remain.
    const QList<QrCode> codes = otp::readQrCodes(screen);
    // Each text once, top to bottom.
    QCOMPARE(texts(codes), (QStringList{web, shortUri, longUri, third}));
    // Bounds must be in pixels of the whole picture; counted in modules or relative to a cut-out
    // they would be too small or misplaced.
    for (const QrCode& c : codes)
        QVERIFY2(screen.rect().contains(c.bounds) && c.bounds.width() > 50, qPrintable(c.text));
    QVERIFY(codes[1].bounds.intersects(QRect(1500, 100, 300, 300)));
}

void TestQrReader::settingsFromCodes()
{
    const auto code = [](const QString& text) { return QrCode{text, {}}; };
    // Turns the outcome into a string: the error's text, or "(accepted)" if nothing was thrown, so
    // that a missing error shows up in the comparison.
    const auto messageOf = [](const QList<QrCode>& codes) {
        try {
            otp::settingsFromQrCodes(codes, QStringLiteral("Nothing here."));
        } catch (const core::Error& e) {
            return e.text();
        }
        return QStringLiteral("(accepted)");
    };
    // Four texts go in and two settings come out, in the order of the codes. "hello" is passed
    // over without an error because other codes do hold a setting.
    const QList<OtpSetting> found = otp::settingsFromQrCodes(
        {code(QStringLiteral("hello")), code(shortUri), code(longUri),
         code(QStringLiteral(
             "otpauth-migration://"
             "offline?data=CjEKCkhlbGxvId6tvu8SGEV4YW1wbGU6YWxpY2VAZ29vZ2xlLmNvbRoHRXhhbXBsZSABKAEwAhABGAEgACjr4JP6Bw%"
             "3D%3D"))},
        QString());
    // The batch export holds the same setting as the short address: it is offered once.
    QCOMPARE(found.size(), 2);
    QCOMPARE(found[0].displayName(), QStringLiteral("Example (alice@google.com)"));
    QCOMPARE(found[1].displayName(), QStringLiteral("Bücher & Co (ana.maria@example.org)"));

    // With no codes at all, the caller's own text becomes the message.
    QCOMPARE(messageOf({}), QStringLiteral("Nothing here."));
    QCOMPARE(
        messageOf({code(QStringLiteral("https://example.com/x"))}),
        QStringLiteral("The QR code does not hold a two-factor setting. This is a web address (example.com), not a "
                       "two-factor setting: one starts with otpauth://totp/ or otpauth://hotp/."));
    // With several codes the message gives their number and the reason for the first one only. The
    // second fails as well, since 0 is not a base32 digit.
    QCOMPARE(messageOf({code(QStringLiteral("WIFI:S:home;;")), code(QStringLiteral("otpauth://totp/a?secret=0"))}),
             QStringLiteral("None of the 2 QR codes holds a two-factor setting. This is a “wifi:” address, not a "
                            "two-factor setting: one starts with otpauth://totp/ or otpauth://hotp/."));
}

// Finding no code is a normal result here, an empty list and no error, even for a null image.
void TestQrReader::nothingToRead()
{
    QImage blank(640, 480, QImage::Format_RGB32);
    blank.fill(Qt::white);
    QVERIFY(otp::readQrCodes(blank).isEmpty());
    QVERIFY(otp::readQrCodes(QImage()).isEmpty());
}

void TestQrReader::unreadableFile()
{
    const QString path = m_dir.filePath(QStringLiteral("notes.png"));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("this is not a picture");
    // Closing writes the buffered text to disk before the reader opens the file.
    f.close();
    for (const QString& p : {path, m_dir.filePath(QStringLiteral("missing.png"))}) {
        try {
            otp::readQrCodesFromFile(p);
            QFAIL("an unreadable file was accepted");
        } catch (const core::Error& e) {
            // Only the beginning is compared, because the reason after the colon differs between a
            // file that is no picture and one that is missing.
            QVERIFY2(e.text().startsWith(QStringLiteral("The picture “%1” cannot be read: ").arg(p)),
                     qPrintable(e.text()));
        }
    }
}

QTEST_GUILESS_MAIN(TestQrReader)
#include "test_qrreader.moc"
