// SPDX-License-Identifier: GPL-3.0-or-later
// tresk-cli's memory while clip waits, read as root can: only the value it copied is there, not
// the program password it read, nor any other record's password or two-factor secret.
#include "clirun.h"
#include "memoryscan.h"
#include "xdesktop.h"

#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QtTest>

using namespace testing_support;

// Fills a vault with twelve records that have random passwords and two-factor secrets, leaves clip
// waiting with record 3 on the clipboard of a private X desktop, and searches that process's
// memory for texts it should not hold. The texts are random, so a hit is hardly chance. The scan
// must come after the clipboard shows the password and before the process is ended; the results
// are judged last.
class TestCliMemory : public QObject {
    Q_OBJECT

private slots:
    void clipHoldsOnlyWhatItCopies();
};

void TestCliMemory::clipHoldsOnlyWhatItCopies()
{
#ifndef TRESK_CLI_BINARY
    QSKIP("tresk-cli is not built");
#else
    for (const char* tool : {"Xvfb", "openbox", "dbus-daemon", "xclip"})
        if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
            QSKIP(qPrintable(QStringLiteral("%1 is not installed").arg(QLatin1String(tool))));
    XDesktop desktop;
    QVERIFY2(desktop.ok(), qPrintable(desktop.failure()));
    TestVault vault;
    QStringList passwords, secrets;
    constexpr int Records = 12;
    for (int i = 0; i < Records; ++i) {
        passwords << QStringLiteral("CliPw%1-%2")
                         .arg(i)
                         .arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0'));
        vault.add(QStringLiteral("site%1.example").arg(i), QStringLiteral("e"), QStringLiteral("a"), passwords.back(),
                  QStringLiteral("n"));
        QString secret;
        // bounded(32) gives 0 to 31, which picks one of the 32 letters and digits of Base32 and
        // not the string's closing zero.
        for (int c = 0; c < 32; ++c)
            secret += QLatin1Char("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"[QRandomGenerator::global()->bounded(32)]);
        secrets << secret;
        // Record IDs start at 1, so i = 0 sets the secret of record 1. The input holds the program
        // password on its first line and then the secret, which "-" takes from the same stream.
        const CliResult set = runCli(
            vault, {QStringLiteral("otp"), QStringLiteral("--set"), QStringLiteral("-"), QString::number(i + 1)},
            line(ProgramPassword) + secret.toUtf8() + '\n');
        QVERIFY2(set.code == 0, set.err.constData());
    }

    QProcess clip;
    clip.setProcessEnvironment(desktop.environment());
    // ID 3 is passwords[2]. The scan counts on clip still waiting after the copy, which is what it
    // is started with --timeout 0 for.
    clip.start(QStringLiteral(TRESK_CLI_BINARY),
               {QStringLiteral("--settings"), vault.settingsPath(), QStringLiteral("clip"), QStringLiteral("--id"),
                QStringLiteral("3"), QStringLiteral("--timeout"), QStringLiteral("0")});
    // The pipe stays open: whatever standard input's buffers keep is still there while it waits.
    clip.write(line(ProgramPassword));
    const auto clipboard = [&] {
        return QString::fromUtf8(
                   desktop.run(QStringLiteral("xclip"),
                               {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard")}))
            .trimmed();
    };
    // Unlocking and copying take a while, so the clipboard is asked again and again until the
    // password shows or 20 seconds are over.
    QTRY_COMPARE_WITH_TIMEOUT(clipboard(), passwords[2], 20000);
    if (const QString why = MemoryScan::unreadable(clip.processId()); !why.isEmpty()) {
        clip.kill();
        clip.waitForFinished();
        QSKIP(qPrintable(why));
    }

    QList<MemoryScan::Needle> needles = MemoryScan::textNeedles(QStringLiteral("the program password"),
                                                                ProgramPassword);
    for (int i = 0; i < Records; ++i) {
        // Just the password of record 3 may be in memory. Its two-factor secret is still searched
        // for, as clip was not asked for it.
        if (i != 2)
            needles += MemoryScan::textNeedles(QStringLiteral("record %1's password").arg(i + 1), passwords[i]);
        needles += MemoryScan::textNeedles(QStringLiteral("record %1's two-factor secret").arg(i + 1), secrets[i]);
    }
    // The scan sees: the value copied is found.
    const QStringList copied = MemoryScan::find(
        clip.processId(), MemoryScan::textNeedles(QStringLiteral("the copied password"), passwords[2]));
    const QStringList found = MemoryScan::find(clip.processId(), needles);
    // Both scans are done, so the process can go now; a failing check below then leaves nothing
    // running.
    clip.terminate();
    QVERIFY(clip.waitForFinished(20000));
    // Checked first: a scan that misses even the copied password would make an empty list of finds
    // worthless.
    QVERIFY2(!copied.isEmpty(), "the scan did not find even the copied password");
    QVERIFY2(found.isEmpty(), qPrintable(QStringLiteral("while clip waits: ") + found.join(QStringLiteral("; "))));
#endif
}

QTEST_GUILESS_MAIN(TestCliMemory)
#include "test_climemory.moc"
