// SPDX-License-Identifier: GPL-3.0-or-later
#include "filesystem.h"

#include "core/error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace store {

using core::Error;

namespace {

// Carries out file operations through a replaceable object and builds on it the replacement of a
// whole file. Callers reach that object through FileSystem::current(), which hands out the
// process-wide g_current: the POSIX implementation unless replace() has set another.
// writeFileAtomically needs its steps in order: write, sync, rename, sync the folder.
// makePrivateDir calls the system directly instead. An error met before closing a descriptor wins
// over one from close itself, which counts only when all else succeeded.
int closeKeepingError(int fd, int err)
{
    if (::close(fd) != 0 && err == 0)
        err = errno;
    return err;
}

class RealFileSystem : public FileSystem {
public:
    int writeNew(const QString& path, const QByteArray& bytes) override
    {
        // O_EXCL gives EEXIST for a name already taken, even by a symlink, so the bytes never go
        // into an existing file.
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                              0600);
        if (fd < 0)
            return errno;
        int err = ::fchmod(fd, 0600) == 0 ? 0 : errno; // the umask may have narrowed it further
        // write may take fewer bytes than asked: if 4096 of 10000 go out, the next round starts at
        // 4096 with 5904 left. Empty input skips the loop and leaves an empty file.
        for (qsizetype done = 0; err == 0 && done < bytes.size();) {
            const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
            if (n < 0 && errno == EINTR)
                continue;
            // A write that returns 0 sets no errno, so EIO stands in for it and ends the loop.
            if (n <= 0)
                err = n < 0 ? errno : EIO;
            else
                done += n;
        }
        return closeKeepingError(fd, err);
    }
    int sync(const QString& path) override
    {
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0)
            return errno;
        return closeKeepingError(fd, ::fsync(fd) == 0 ? 0 : errno);
    }
    int rename(const QString& from, const QString& to) override
    {
        return ::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0 ? 0 : errno;
    }
    int link(const QString& from, const QString& to) override
    {
        return ::link(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0 ? 0 : errno;
    }
    int remove(const QString& path) override
    {
        // The || binds tighter than the ?:, so both success and ENOENT give 0.
        return ::unlink(QFile::encodeName(path).constData()) == 0 || errno == ENOENT ? 0 : errno;
    }
    int syncFolder(const QString& dir) override
    {
        const int fd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return errno;
        return closeKeepingError(fd, ::fsync(fd) == 0 ? 0 : errno);
    }
};

RealFileSystem g_real;
FileSystem* g_current = &g_real;

} // namespace

FileSystem& FileSystem::current()
{
    return *g_current;
}

FileSystem* FileSystem::replace(FileSystem* fs)
{
    FileSystem* previous = g_current;
    // The returned pointer is never null, so passing it to a second call restores the earlier
    // state.
    g_current = fs ? fs : &g_real;
    return previous;
}

int writeFileAtomically(const QString& path, const QByteArray& bytes)
{
    FileSystem& fs = FileSystem::current();
    // A name of its own each time, so that two writers never share the file being written.
    unsigned char tag[6];
    randombytes_buf(tag, sizeof tag);
    // The temporary name lies in the same folder as the target because rename cannot cross file
    // systems.
    const QString temp = path + QStringLiteral(".tmp-")
                         + QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(tag), sizeof tag).toHex());
    int err = fs.writeNew(temp, bytes);
    // Synced before the rename; otherwise a crash could leave the final name on a file whose
    // contents never reached the disk.
    if (err == 0)
        err = fs.sync(temp);
    if (err == 0)
        err = fs.rename(temp, path);
    if (err != 0) {
        // The result of remove is dropped, so the caller gets the error that stopped the write.
        fs.remove(temp);
        return err;
    }
    // Some file systems cannot sync a folder; the file has been replaced either way.
    fs.syncFolder(QFileInfo(path).absolutePath());
    return 0;
}

void makePrivateDir(const QString& path)
{
    const QString clean = QDir::cleanPath(QDir(path).absolutePath());
    // An existing folder ends the recursion and keeps the mode it has.
    if (QFileInfo(clean).isDir())
        return;
    const QString parent = QFileInfo(clean).absolutePath();
    // The root is its own parent, which stops the climb there. With only /a present, /a/b/c makes
    // /a/b first.
    if (parent != clean)
        makePrivateDir(parent);
    const QByteArray native = QFile::encodeName(clean);
    // EEXIST is let through, as another process may have made the folder since the check above.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        throw Error(QStringLiteral("The folder \"%1\" could not be created: %2.")
                        .arg(QDir::toNativeSeparators(clean), QString::fromLocal8Bit(strerror(errno))),
                    Error::Kind::ReadOnly);
    ::chmod(native.constData(), 0700); // mkdir's mode is masked by the umask
}

void syncDir(const QString& path)
{
    // Some file systems cannot sync a folder; the rename itself has happened either way.
    FileSystem::current().syncFolder(path);
}

} // namespace store
