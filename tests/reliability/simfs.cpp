// SPDX-License-Identifier: GPL-3.0-or-later
#include "simfs.h"

#include "simdisk.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Carries out file operations on the real files after reporting each to the simulated drive under
// its absolute path. The report comes first because the power may go inside it, and because the
// model reads a file it has not seen from the real disk. Results are 0 or an errno value.
QString absolute(const QString& path)
{
    return QFileInfo(path).absoluteFilePath();
}

} // namespace

int SimFileSystem::writeNew(const QString& path, const QByteArray& bytes)
{
    const QByteArray native = QFile::encodeName(path);
    // Refused before anything is reported, so a failed call adds no step.
    if (QFileInfo::exists(path))
        return EEXIST;
    simdisk::opened(absolute(path));
    simdisk::write(absolute(path), 0, bytes);
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno;
    const bool ok = ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
    ::close(fd);
    return ok ? 0 : EIO;
}

int SimFileSystem::sync(const QString& path)
{
    // With skipSyncs the model hears nothing: no step is counted and the writes stay unsynced, yet
    // the caller gets success.
    if (!skipSyncs)
        simdisk::sync(absolute(path));
    return 0;
}

int SimFileSystem::rename(const QString& from, const QString& to)
{
    if (!QFileInfo::exists(from))
        return ENOENT;
    if (QFileInfo(from).isDir())
        simdisk::renameFolder(absolute(from), absolute(to));
    else
        simdisk::rename(absolute(from), absolute(to));
    return ::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0 ? 0 : errno;
}

int SimFileSystem::link(const QString& from, const QString& to)
{
    if (!QFileInfo::exists(from))
        return ENOENT;
    if (QFileInfo::exists(to))
        return EEXIST;
    simdisk::link(absolute(from), absolute(to));
    return ::link(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0 ? 0 : errno;
}

int SimFileSystem::remove(const QString& path)
{
    // A file already gone counts as removed.
    if (!QFileInfo::exists(path))
        return 0;
    simdisk::remove(absolute(path));
    return ::unlink(QFile::encodeName(path).constData()) == 0 ? 0 : errno;
}

int SimFileSystem::syncFolder(const QString& dir)
{
    if (!skipSyncs)
        simdisk::syncFolder(QFileInfo(dir).absoluteFilePath());
    return 0;
}
