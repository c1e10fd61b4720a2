// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QString>

namespace otp_tests {

// qrencode's picture of a text: error-correction level L, M, Q or H, module size in pixels.
inline QImage qrencode(const QString& text, char level = 'M', int moduleSize = 4)
{
    QProcess p;
    p.start(QStringLiteral("qrencode"), {QStringLiteral("-l"), QString(QLatin1Char(level)), QStringLiteral("-s"),
                                         QString::number(moduleSize), QStringLiteral("-t"), QStringLiteral("PNG"),
                                         QStringLiteral("-o"), QStringLiteral("-"), QStringLiteral("--"), text});
    if (!p.waitForFinished(20000) || p.exitCode() != 0)
        return {};
    return QImage::fromData(p.readAllStandardOutput(), "PNG");
}

inline bool haveQrTools()
{
    return !QStandardPaths::findExecutable(QStringLiteral("qrencode")).isEmpty()
           && !QStandardPaths::findExecutable(QStringLiteral("zbarimg")).isEmpty();
}

} // namespace otp_tests
