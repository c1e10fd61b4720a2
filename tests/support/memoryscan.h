// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace testing_support {

// Looks for byte strings in another process's memory, as root (or a holder of CAP_SYS_PTRACE)
// can through /proc/<pid>/mem: every readable mapping, in pieces that overlap by the longest
// string, so a copy across a piece's end is found too.
class MemoryScan {
public:
    struct Needle {
        QString name; // what it is, for the failure message
        QByteArray bytes;
    };

    // Empty when the process's memory can be read; otherwise why not, in words for a skip.
    static QString unreadable(qint64 pid)
    {
        const QByteArray path = QStringLiteral("/proc/%1/mem").arg(pid).toLocal8Bit();
        const int fd = ::open(path.constData(), O_RDONLY);
        if (fd < 0)
            return QStringLiteral("cannot open /proc/%1/mem (%2): reading another process's memory needs root or "
                                  "CAP_SYS_PTRACE, and a Yama ptrace_scope that allows it")
                .arg(pid)
                .arg(QString::fromLocal8Bit(std::strerror(errno)));
        ::close(fd);
        return {};
    }

    // The names of the needles found, each with where (the mapping) it was found first.
    static QStringList find(qint64 pid, const QList<Needle>& needles)
    {
        QStringList found;
        QList<bool> seen(needles.size(), false);
        qsizetype longest = 1;
        for (const Needle& n : needles)
            longest = std::max(longest, n.bytes.size());

        QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
        if (!maps.open(QIODevice::ReadOnly))
            return {QStringLiteral("(cannot read /proc/%1/maps)").arg(pid)};
        const QList<QByteArray> lines = maps.readAll().split('\n');
        const QByteArray path = QStringLiteral("/proc/%1/mem").arg(pid).toLocal8Bit();
        const int fd = ::open(path.constData(), O_RDONLY);
        if (fd < 0)
            return {QStringLiteral("(cannot open /proc/%1/mem)").arg(pid)};

        constexpr qsizetype Piece = 1 << 20;
        QByteArray buffer(Piece + longest, Qt::Uninitialized);
        for (const QByteArray& line : lines) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() < 5 || !fields[1].startsWith('r'))
                continue;
            const QByteArray name = fields.size() > 5 ? fields[5] : QByteArray("[anonymous]");
            // Read-only files (libraries, fonts, locales) cannot hold what the program made;
            // [vvar] cannot be read.
            if (name == "[vvar]" || name == "[vsyscall]"
                || (fields[1][1] != 'w' && !name.startsWith('[') && name != "[anonymous]"))
                continue;
            const QList<QByteArray> range = fields[0].split('-');
            const quint64 begin = range[0].toULongLong(nullptr, 16);
            const quint64 end = range[1].toULongLong(nullptr, 16);
            for (quint64 at = begin; at < end; at += quint64(Piece)) {
                const size_t want = size_t(std::min<quint64>(end - at, quint64(Piece + longest)));
                const ssize_t got = ::pread(fd, buffer.data(), want, off_t(at));
                if (got <= 0)
                    continue;
                const char* data = buffer.constData();
                for (qsizetype i = 0; i < needles.size(); ++i) {
                    if (seen[i])
                        continue;
                    const QByteArray& n = needles[i].bytes;
                    if (::memmem(data, size_t(got), n.constData(), size_t(n.size()))) {
                        seen[i] = true;
                        found << QStringLiteral("%1 (in %2)").arg(needles[i].name, QString::fromLocal8Bit(name));
                    }
                }
            }
        }
        ::close(fd);
        return found;
    }

    // A text as the program may hold it: UTF-8 and UTF-16 (little-endian, as x86 stores it).
    static QList<Needle> textNeedles(const QString& name, const QString& text)
    {
        return {{name + QStringLiteral(" as UTF-8"), text.toUtf8()},
                {name + QStringLiteral(" as UTF-16"),
                 QByteArray(reinterpret_cast<const char*>(text.utf16()), text.size() * 2)}};
    }
    // A key raw and in hex, upper and lower case.
    static QList<Needle> keyNeedles(const QByteArray& key)
    {
        return {{QStringLiteral("the database key, raw"), key},
                {QStringLiteral("the database key in upper-case hex"), key.toHex().toUpper()},
                {QStringLiteral("the database key in lower-case hex"), key.toHex()}};
    }
};

} // namespace testing_support
