// SPDX-License-Identifier: GPL-3.0-or-later
#include "matchkey.h"

namespace store {

// Builds the key that searches compare by, and tests raw UTF-8 bytes against such a key without
// building one. Both ways trim only spaces at the ends and compare in upper case, so a change to
// one must be made in the other or the same text would match in one and not in the other.
QString matchKey(const QString& text)
{
    const QString upper = text.toUpper();
    qsizetype begin = 0;
    qsizetype end = upper.size();
    while (begin < end && upper[begin] == QLatin1Char(' '))
        ++begin;
    while (end > begin && upper[end - 1] == QLatin1Char(' '))
        --end;
    return upper.mid(begin, end - begin);
}

std::optional<QString> matchKey(const Value& value)
{
    if (!value)
        return std::nullopt;
    return matchKey(*value);
}

std::optional<bool> asciiKeyIs(QByteArrayView utf8, QByteArrayView key)
{
    const auto* begin = reinterpret_cast<const unsigned char*>(utf8.data());
    const auto* end = begin + utf8.size();
    unsigned char any = 0;
    for (const unsigned char* p = begin; p != end; ++p)
        any |= *p;
    if (any & 0x80)
        return std::nullopt;
    while (begin < end && *begin == ' ')
        ++begin;
    while (end > begin && end[-1] == ' ')
        --end;
    // The trimmed length is compared first, so the loop below can index both sides by i without
    // running past either end.
    if (end - begin != key.size())
        return false;
    for (qsizetype i = 0; i < key.size(); ++i) {
        unsigned char c = begin[i];
        if (c >= 'a' && c <= 'z')
            c = static_cast<unsigned char>(c - 'a' + 'A');
        if (c != static_cast<unsigned char>(key[i]))
            return false;
    }
    return true;
}

} // namespace store
