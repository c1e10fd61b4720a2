// SPDX-License-Identifier: GPL-3.0-or-later
#include "filesystem.h"

#include "core/error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace store {

using core::Error;

namespace {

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
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                              0600);
        if (fd < 0)
            return errno;
        int err = ::fchmod(fd, 0600) == 0 ? 0 : errno; // the umask may have narrowed it further
        for (qsizetype done = 0; err == 0 && done < bytes.size();) {
            const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
            if (n < 0 && errno == EINTR)
                continue;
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

int FileSystem::setMode(const QString& path, unsigned mode)
{
    struct stat st {};
    const QByteArray native = QFile::encodeName(path);
    if (::lstat(native.constData(), &st) != 0)
        return errno;
    if (S_ISLNK(st.st_mode))
        return ELOOP;
    return ::chmod(native.constData(), mode_t(mode)) == 0 ? 0 : errno;
}

QStringList tightenLooseModes(const QString& settingsPath, const QString& databaseFile)
{
    // What Tresk made: its files, and the folders named after it that it made for them. A
    // folder of the person's own that holds the database is theirs to set.
    struct Item {
        QString path;
        unsigned mode;
        bool folder;
    };
    QList<Item> items{{settingsPath, 0600, false},
                      {databaseFile, 0600, false},
                      {databaseFile + QStringLiteral("-journal"), 0600, false}};
    for (const QString& file : {settingsPath, databaseFile}) {
        const QString dir = QFileInfo(file).absolutePath();
        if (QFileInfo(dir).fileName() == QLatin1String("tresk")
            && std::none_of(items.begin(), items.end(), [&](const Item& i) { return i.path == dir; }))
            items.append({dir, 0700, true});
    }
    QStringList said;
    for (const Item& item : std::as_const(items)) {
        struct stat st {};
        if (::lstat(QFile::encodeName(item.path).constData(), &st) != 0 || S_ISLNK(st.st_mode))
            continue;
        if (item.folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
            continue;
        if ((st.st_mode & 077) == 0)
            continue;
        const QString shown = QDir::toNativeSeparators(item.path);
        const QString was = QString::number(st.st_mode & 0777, 8).rightJustified(4, QLatin1Char('0'));
        const QString now = QString::number(item.mode, 8).rightJustified(4, QLatin1Char('0'));
        const int err = FileSystem::current().setMode(item.path, item.mode);
        if (err == 0)
            said << QStringLiteral("The %1 \"%2\" could be read by other users (mode %3); Tresk set it to %4.")
                        .arg(item.folder ? QStringLiteral("folder") : QStringLiteral("file"), shown, was, now);
        else
            said << QStringLiteral("The %1 \"%2\" can be read by other users (mode %3), and Tresk could not change "
                                   "that: %4.")
                        .arg(item.folder ? QStringLiteral("folder") : QStringLiteral("file"), shown, was,
                             QString::fromLocal8Bit(strerror(err)));
    }
    return said;
}

FileSystem& FileSystem::current()
{
    return *g_current;
}

FileSystem* FileSystem::replace(FileSystem* fs)
{
    FileSystem* previous = g_current;
    g_current = fs ? fs : &g_real;
    return previous;
}

int writeFileAtomically(const QString& path, const QByteArray& bytes)
{
    FileSystem& fs = FileSystem::current();
    // A name of its own each time, so that two writers never share the file being written.
    unsigned char tag[6];
    randombytes_buf(tag, sizeof tag);
    const QString temp = path + QStringLiteral(".tmp-")
                         + QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(tag), sizeof tag).toHex());
    int err = fs.writeNew(temp, bytes);
    if (err == 0)
        err = fs.sync(temp);
    if (err == 0)
        err = fs.rename(temp, path);
    if (err != 0) {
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
    if (QFileInfo(clean).isDir())
        return;
    const QString parent = QFileInfo(clean).absolutePath();
    if (parent != clean)
        makePrivateDir(parent);
    const QByteArray native = QFile::encodeName(clean);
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
