// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "record.h"

#include <QByteArrayView>

#include <optional>

namespace store {

// The key two values are compared by when searching: the text in upper case with leading and
// trailing U+0020 removed (only that character: tabs, line breaks and no-break spaces stay).
// Null has no key and matches nothing.
std::optional<QString> matchKey(const Value& value);
QString matchKey(const QString& text);

// Whether the UTF-8 text `utf8` has the match key `key` (ASCII, as matchKey makes it), told from
// the bytes without decoding them; nullopt when the text is not ASCII, for the Unicode rules can
// make an ASCII key from other letters ("ß" becomes "SS").
std::optional<bool> asciiKeyIs(QByteArrayView utf8, QByteArrayView key);

} // namespace store
