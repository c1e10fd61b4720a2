// SPDX-License-Identifier: GPL-3.0-or-later
#include "regularfile.h"

#include "error.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace core {

namespace {

QString errnoText(int err)
{
    return QString::fromLocal8Bit(strerror(err));
}

} // namespace

QString fileKind(mode_t mode)
{
    if (S_ISDIR(mode))
        return QStringLiteral("a folder");
    if (S_ISFIFO(mode))
        return QStringLiteral("a named pipe (FIFO)");
    if (S_ISCHR(mode))
        return QStringLiteral("a character device (such as /dev/zero or a terminal)");
    if (S_ISBLK(mode))
        return QStringLiteral("a block device (a disk)");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    if (S_ISLNK(mode))
        return QStringLiteral("a symbolic link");
    return QStringLiteral("not an ordinary file");
}

QString sizeText(qint64 bytes)
{
    if (bytes >= (qint64(1) << 20) && bytes % (qint64(1) << 20) == 0)
        return QStringLiteral("%1 MiB").arg(bytes >> 20);
    if (bytes >= (qint64(1) << 20))
        return QStringLiteral("%1 MiB").arg(double(bytes) / double(1 << 20), 0, 'f', 1);
    if (bytes >= 1024 && bytes % 1024 == 0)
        return QStringLiteral("%1 KiB").arg(bytes >> 10);
    return QStringLiteral("%1 bytes").arg(bytes);
}

RegularFile::RegularFile(int fd, qint64 size, qint64 maxBytes, QString what, QString tooLarge)
    : m_fd(fd), m_size(size), m_maxBytes(maxBytes), m_what(std::move(what)), m_tooLarge(std::move(tooLarge))
{
}

RegularFile::RegularFile(RegularFile&& other) noexcept
    : m_fd(other.m_fd), m_size(other.m_size), m_maxBytes(other.m_maxBytes), m_done(other.m_done),
      m_what(std::move(other.m_what)), m_tooLarge(std::move(other.m_tooLarge))
{
    other.m_fd = -1;
}

RegularFile::~RegularFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

RegularFile RegularFile::open(const QString& path, const QString& what, qint64 maxBytes, const QString& tooLarge)
{
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer for ever.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT)
            throw Error(QStringLiteral("%1 does not exist.").arg(what), Error::Kind::NotFound);
        throw Error(QStringLiteral("%1 cannot be read: %2.").arg(what, errnoText(err)));
    }
    // What was opened is what counts: a check of the name before opening could be raced.
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        throw Error(QStringLiteral("%1 cannot be read: %2.").arg(what, errnoText(err)));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        throw Error(QStringLiteral("%1 is %2, not an ordinary file; Tresk reads only ordinary files.")
                        .arg(what, fileKind(st.st_mode)),
                    Error::Kind::BadInput);
    }
    // Reads of an ordinary file never block; back to plain reads all the same.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    RegularFile f(fd, qint64(st.st_size), maxBytes, what, tooLarge);
    if (f.m_size > maxBytes)
        f.tooLarge();
    return f;
}

void RegularFile::tooLarge() const
{
    if (!m_tooLarge.isEmpty())
        throw Error(m_tooLarge, Error::Kind::BadInput);
    throw Error(QStringLiteral("%1 is too large: Tresk reads at most %2 from it.").arg(m_what, sizeText(m_maxBytes)),
                Error::Kind::BadInput);
}

qint64 RegularFile::read(char* buffer, qint64 length)
{
    // One byte past the limit is asked for, so that a file grown past it is noticed.
    length = std::min(length, m_maxBytes + 1 - m_done);
    for (;;) {
        if (length <= 0)
            tooLarge();
        const ssize_t n = ::read(m_fd, buffer, size_t(length));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw Error(QStringLiteral("%1 cannot be read: %2.").arg(m_what, errnoText(errno)));
        m_done += n;
        if (m_done > m_maxBytes)
            tooLarge();
        return n;
    }
}

QByteArray RegularFile::readAll()
{
    // The size fstat gave and one byte more, so that the end is seen without growing; read()
    // refuses whatever passes the limit.
    QByteArray out;
    out.resize(qsizetype(std::clamp<qint64>(m_size - m_done, 0, m_maxBytes - m_done) + 1));
    qsizetype used = 0;
    for (;;) {
        if (used == out.size())
            out.resize(out.size() * 2);
        const qint64 n = read(out.data() + used, out.size() - used);
        if (n == 0)
            break;
        used += qsizetype(n);
    }
    out.truncate(used);
    return out;
}

QByteArray readRegularFile(const QString& path, const QString& what, qint64 maxBytes)
{
    return RegularFile::open(path, what, maxBytes).readAll();
}

} // namespace core
