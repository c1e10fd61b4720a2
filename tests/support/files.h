// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

namespace testing_support {

// The whole file, or nothing when it cannot be read.
inline QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// Permission bits of a file or folder, or -1 when it does not exist.
inline int fileMode(const QString& path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// A copy of the program at `path` inside the folder `dir` that every user may run, for suites that
// run it as another user: the build folder may sit where only its owner can enter (as under
// /root). Empty when the copy cannot be made.
inline QString runnableByAll(const QString& path, const QString& dir)
{
    const QString copy = dir + QLatin1Char('/') + QFileInfo(path).fileName();
    if (!QFile::copy(path, copy) || ::chmod(QFile::encodeName(dir).constData(), 0755) != 0
        || ::chmod(QFile::encodeName(copy).constData(), 0755) != 0)
        return {};
    return copy;
}

// The user a test running as root becomes to meet the limits of mode bits.
inline constexpr uid_t Nobody = 65534;

// Gives the folder or file and everything below it (links themselves, not what they name) to `uid`.
inline void chownTree(const QString& path, uid_t uid)
{
    QVERIFY(::chown(QFile::encodeName(path).constData(), uid, uid) == 0);
    const QFileInfo info(path);
    if (info.isDir() && !info.isSymLink())
        for (const QFileInfo& child : QDir(path).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
            chownTree(child.filePath(), uid);
}

} // namespace testing_support
