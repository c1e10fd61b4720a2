// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Pwned-passwords files made in tests: the SHA-1 form, in either published order.

#include "passwords/breachfile.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <sodium.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace testing_support {

// Builds breach-list text from hash and count pairs and puts it on disk. Random lines come from
// randomBreachLines, a test may append its own, and breachText orders them and prints one
// HASH:count line for each, which writeBreachFile stores byte for byte.
struct BreachLine {
    passwords::Sha1 hash;
    quint64 count;
};

inline QByteArray hexOf(const passwords::Sha1& h)
{
    return QByteArray(reinterpret_cast<const char*>(h.data()), int(h.size())).toHex().toUpper();
}

// `n` random hashes with counts 1..1000 (the caller adds its own on top).
inline std::vector<BreachLine> randomBreachLines(int n)
{
    std::vector<BreachLine> lines(static_cast<size_t>(n));
    for (BreachLine& l : lines) {
        randombytes_buf(l.hash.data(), l.hash.size());
        l.count = 1 + randombytes_uniform(1000);
    }
    return lines;
}

enum class BreachOrder { ByHash, ByPrevalence };

inline QByteArray breachText(std::vector<BreachLine> lines, BreachOrder order, const char* eol = "\n")
{
    // The vector came in by value, so sorting leaves the caller's order alone. Lines with equal
    // counts keep the order they were given in under ByPrevalence.
    if (order == BreachOrder::ByHash)
        std::sort(lines.begin(), lines.end(), [](const BreachLine& a, const BreachLine& b) { return a.hash < b.hash; });
    else
        std::stable_sort(lines.begin(), lines.end(),
                         [](const BreachLine& a, const BreachLine& b) { return a.count > b.count; });
    QByteArray text;
    // 40 hex digits and a colon leave 11 bytes for the count and line end.
    text.reserve(qsizetype(lines.size()) * 52);
    for (const BreachLine& l : lines)
        text += hexOf(l.hash) + ':' + QByteArray::number(l.count) + eol;
    return text;
}

inline bool writeBreachFile(const QString& path, const QByteArray& text)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text) == text.size();
}

} // namespace testing_support
