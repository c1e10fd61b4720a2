// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>

#include <sys/types.h>

namespace core {

// A file Tresk reads that someone else may have made: a FIFO must not hang the program, a device
// such as /dev/zero must not fill the memory, a folder must not pass for an empty file. Every
// reader of such a file opens it through here.
class RegularFile {
public:
    // Opens `path` for reading (following a symbolic link, as a person who links a file expects),
    // without blocking on a FIFO; refuses anything but an ordinary file, saying what it is, and a
    // file larger than `maxBytes`. `what` starts each error sentence: The settings file "…".
    // Throws core::Error; a missing file is Kind::NotFound. `tooLarge` replaces the sentence for
    // a file past the limit.
    static RegularFile open(const QString& path, const QString& what, qint64 maxBytes, const QString& tooLarge = {});

    RegularFile(RegularFile&& other) noexcept;
    RegularFile& operator=(RegularFile&&) = delete;
    RegularFile(const RegularFile&) = delete;
    ~RegularFile();

    qint64 size() const { return m_size; }
    // Up to `length` bytes from where the last read ended; 0 at the end. Reading past `maxBytes`
    // (a file that grows while it is read) is refused.
    qint64 read(char* buffer, qint64 length);
    // The rest of the file.
    QByteArray readAll();

private:
    RegularFile(int fd, qint64 size, qint64 maxBytes, QString what, QString tooLarge);
    [[noreturn]] void tooLarge() const;

    int m_fd = -1;
    qint64 m_size = 0;
    qint64 m_maxBytes = 0;
    qint64 m_done = 0;
    QString m_what;
    QString m_tooLarge;
};

// The whole of an ordinary file of at most `maxBytes`, as RegularFile::open checks it.
QByteArray readRegularFile(const QString& path, const QString& what, qint64 maxBytes);

// What a file that is not an ordinary file is, for a sentence: "a named pipe (FIFO)".
QString fileKind(mode_t mode);

// A size for a sentence: "64 MiB", "512 bytes".
QString sizeText(qint64 bytes);

} // namespace core
