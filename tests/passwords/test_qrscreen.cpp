// SPDX-License-Identifier: GPL-3.0-or-later
// Reading QR codes off the screen: a private X11 desktop with two windows of the test's own,
// each showing a code, read from the root window.
#include "qrtest.h"
#include "xdesktop.h"

#include "otp/qrreader.h"

#include "core/error.h"

#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <vector>

using otp::QrCode;

namespace {

// Shows QR codes in windows on a private X11 desktop and reads them back from a grab of its
// screen. initTestCase() starts the desktop, show() starts one helper process for each window and
// keeps it in m_windows, and cleanup() ends those processes after each case. Windows appear and
// vanish some time after their process does, so the cases poll the screen instead of reading it
// once. Texts are sorted before comparing, so the places of the windows do not matter.
QStringList sortedTexts(const QList<QrCode>& codes)
{
    QStringList out;
    for (const QrCode& c : codes)
        out.append(c.text);
    out.sort();
    return out;
}

} // namespace

class TestQrScreen : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void findsEveryCodeOnTheScreen();
    void emptyScreen();
    void noDisplay();

private:
    // Declared before m_windows, so it is destroyed after it: the helpers go before the desktop
    // they draw on.
    std::unique_ptr<testing_support::XDesktop> m_desk;
    std::vector<std::unique_ptr<QProcess>> m_windows;
    QTemporaryDir m_dir;

    void show(const QString& text, char level, int moduleSize, QPoint at);
};

void TestQrScreen::initTestCase()
{
    if (!otp_tests::haveQrTools())
        QSKIP("qrencode and zbarimg are needed (Debian packages qrencode and zbar-tools)");
    m_desk = std::make_unique<testing_support::XDesktop>();
    QVERIFY2(m_desk->ok(), qPrintable(m_desk->failure()));
}

// Waits after the kill so that no QProcess is destroyed while its program still runs.
void TestQrScreen::cleanup()
{
    for (auto& w : m_windows) {
        w->kill();
        w->waitForFinished(5000);
    }
    m_windows.clear();
}

void TestQrScreen::show(const QString& text, char level, int moduleSize, QPoint at)
{
    // The number of open windows keeps the names apart: code0.png, then code1.png.
    const QString path = m_dir.filePath(QStringLiteral("code%1.png").arg(m_windows.size()));
    QVERIFY(otp_tests::qrencode(text, level, moduleSize).save(path));
    auto p = std::make_unique<QProcess>();
    p->setProcessEnvironment(m_desk->environment());
    p->start(QStringLiteral(QR_WINDOW), {path, QString::number(at.x()), QString::number(at.y())});
    QVERIFY(p->waitForStarted(10000));
    // Also stops waiting when the helper has ended, so a crash fails at the next line at once
    // instead of after 20 seconds.
    QTRY_VERIFY_WITH_TIMEOUT(p->canReadLine() || p->state() != QProcess::Running, 20000);
    QCOMPARE(p->readLine(), QByteArray("SHOWN\n"));
    // Kept only once the window is shown. On an earlier return p is destroyed, which ends the
    // helper.
    m_windows.push_back(std::move(p));
}

void TestQrScreen::findsEveryCodeOnTheScreen()
{
    const QString a = QStringLiteral("otpauth://totp/Example:alice@google.com?secret=JBFHX9CSUMMI2IFV&issuer=Example");
    const QString b = QStringLiteral("otpauth://totp/Shop:ana?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&digits=8");
    show(a, 'M', 4, QPoint(40, 40));
    show(b, 'H', 3, QPoint(600, 380));
    // The windows paint when the window manager has mapped them; wait for what the screen shows.
    QList<QrCode> codes;
    // The comma expression stores each new reading in codes and yields its sorted texts, so after
    // the wait codes holds the reading that matched. The address with "Example" sorts before the
    // one with "Shop".
    QTRY_COMPARE_WITH_TIMEOUT((codes = otp::readQrCodesFromScreen(m_desk->display()), sortedTexts(codes)),
                              (QStringList{a, b}), 60000);
    const QList<otp::OtpSetting> settings = otp::settingsFromQrCodes(codes, QString());
    QCOMPARE(settings.size(), 2);
    const QImage screen = otp::grabScreen(m_desk->display());
    QCOMPARE(screen.size(), QSize(1024, 768));
    for (const QrCode& c : codes)
        QVERIFY(screen.rect().contains(c.bounds));
}

void TestQrScreen::emptyScreen()
{
    // Windows of an earlier case go when the server has seen their program end.
    QTRY_VERIFY_WITH_TIMEOUT(otp::readQrCodesFromScreen(m_desk->display()).isEmpty(), 20000);
}

void TestQrScreen::noDisplay()
{
    try {
        otp::grabScreen(QStringLiteral(":9999"));
        QFAIL("a display that is not there was read");
    } catch (const core::Error& e) {
        QCOMPARE(e.text(), QStringLiteral("The screen cannot be read: the X11 display “:9999” cannot be opened."));
    }
}

// The test needs no GUI application, as the windows belong to other processes.
QTEST_GUILESS_MAIN(TestQrScreen)
#include "test_qrscreen.moc"
