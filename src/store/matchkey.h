#pragma once

#include "record.h"

namespace store {

// The key two values are compared by when searching: the text in upper case with leading and
// trailing U+0020 removed (only that character: tabs, line breaks and no-break spaces stay).
// Null has no key and matches nothing.
std::optional<QString> matchKey(const Value& value);
QString matchKey(const QString& text);

} // namespace store
