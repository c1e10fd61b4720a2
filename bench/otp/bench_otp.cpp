// SPDX-License-Identifier: GPL-3.0-or-later
// One-time codes and QR codes: a record's code from its stored address (what a copy does after
// unlock; goal under 1 ms), and every QR code found in a 1920x1080 screen picture (goal under
// 100 ms), with a code on a busy page, several codes, and none at all (the full search).
#include "benchmain.h"

#include "otp/otpcode.h"
#include "otp/qrreader.h"

#include <QGuiApplication>
#include <QPainter>
#include <QProcess>
#include <QRandomGenerator>

#include <benchmark/benchmark.h>

namespace {

const char* const uris[] = {
    "otpauth://totp/"
    "Example:alice@google.com?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&issuer=Example&algorithm=SHA1&digits=6&period=30",
    "otpauth://totp/"
    "Example:alice@google.com?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&algorithm=SHA256&"
    "digits=8",
    "otpauth://totp/"
    "Example:alice@google.com?secret="
    "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGE"
    "ZDGNBVGY3TQOJQ&algorithm=SHA512&digits=10",
};

// Parsing the stored address and computing the code and the next one, as the window does.
void BM_CodeFromStoredUri(benchmark::State& state)
{
    const QString uri = QString::fromLatin1(uris[state.range(0)]);
    otp::ManualClock clock(1234567890);
    for (auto _ : state) {
        const otp::OtpSetting s = otp::OtpSetting::fromUri(uri);
        benchmark::DoNotOptimize(otp::codeNow(s, clock));
        clock.advance(30);
    }
}
BENCHMARK(BM_CodeFromStoredUri)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

void BM_CodeOnly(benchmark::State& state)
{
    const otp::OtpSetting s = otp::OtpSetting::fromUri(QString::fromLatin1(uris[state.range(0)]));
    quint64 t = 1234567890;
    for (auto _ : state) {
        benchmark::DoNotOptimize(otp::codeAt(s, t));
        t += 30;
    }
}
BENCHMARK(BM_CodeOnly)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

QImage qrencode(const QString& text, int moduleSize)
{
    QProcess p;
    p.start(QStringLiteral("qrencode"), {QStringLiteral("-s"), QString::number(moduleSize), QStringLiteral("-t"),
                                         QStringLiteral("PNG"), QStringLiteral("-o"), QStringLiteral("-"), text});
    if (!p.waitForFinished(20000) || p.exitCode() != 0)
        return {};
    return QImage::fromData(p.readAllStandardOutput(), "PNG");
}

// A screen with a page on it: lines of text, buttons and pictures, and `codes` QR codes.
QImage screen(int codes)
{
    QImage image(1920, 1080, QImage::Format_RGB32);
    image.fill(QColor(245, 245, 245));
    QPainter p(&image);
    QRandomGenerator random(7);
    p.fillRect(QRect(0, 0, 1920, 60), QColor(40, 60, 90));
    for (int y = 100; y < 1060; y += 22)
        p.drawText(QPoint(80, y),
                   QStringLiteral("Set up two-factor authentication: scan the code with your app %1").arg(y));
    for (int i = 0; i < 30; ++i)
        p.fillRect(QRect(int(random.bounded(1800)), int(random.bounded(1000)), 40 + int(random.bounded(200)),
                         20 + int(random.bounded(120))),
                   QColor::fromRgb(random.generate()));
    for (int i = 0; i < codes; ++i)
        p.drawImage(QPoint(900 + 330 * (i % 3), 200 + 400 * (i / 3)),
                    qrencode(QString::fromLatin1(uris[i % 3]) + QStringLiteral("&n=%1").arg(i), 4));
    return image;
}

void BM_QrFromScreen(benchmark::State& state)
{
    const int codes = int(state.range(0));
    const QImage image = screen(codes);
    for (auto _ : state) {
        const QList<otp::QrCode> found = otp::readQrCodes(image);
        if (found.size() != codes) {
            state.SkipWithError("the QR codes were not all found (is qrencode installed?)");
            break;
        }
    }
}
BENCHMARK(BM_QrFromScreen)->Arg(0)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    return runQtBenchmarks<QGuiApplication>(argc, argv);
}
