// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "core/error.h"

#include <QByteArray>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <optional>

namespace core {
// Readable kinds in QCOMPARE failures.
inline char* toString(Error::Kind kind)
{
    // Indexed by the enum's value, so the order must follow Error::Kind; the assertion below
    // checks only the count: Replaced is 10, hence 11 names.
    static const char* const names[] = {"General",  "NotFound", "WrongKey", "Corrupt",  "Conflict", "Busy",
                                        "ReadOnly", "DiskFull", "NoRecord", "BadInput", "Replaced"};
    static_assert(std::size(names) == size_t(Error::Kind::Replaced) + 1, "a name for every kind");
    // QtTest frees the text with delete[], so it needs a heap copy and not the literal.
    return qstrdup(names[int(kind)]);
}
} // namespace core

namespace storetest {

// The core::Error that f throws, or nothing when it returns normally.
template <typename F>
std::optional<core::Error> errorFrom(F&& f)
{
    try {
        // Other exception types pass through to the caller.
        f();
    } catch (const core::Error& e) {
        return e;
    }
    return std::nullopt;
}

inline QByteArray readBytes(const QString& path)
{
    QFile f(path);
    // A file that cannot be opened reads the same as an empty one.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline void writeBytes(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    // On failure this returns from the helper alone; the calling test function runs on.
    QVERIFY2(f.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    QCOMPARE(f.write(bytes), bytes.size());
}

inline QJsonObject readJson(const QString& path)
{
    // Missing files, invalid JSON and a top-level array such as [1] all give an empty object.
    return QJsonDocument::fromJson(readBytes(path)).object();
}

inline void writeJson(const QString& path, const QJsonObject& o)
{
    writeBytes(path, QJsonDocument(o).toJson());
}

} // namespace storetest
