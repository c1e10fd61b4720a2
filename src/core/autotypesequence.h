// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

#include <vector>

namespace core {

// One step of an auto-type sequence.
struct AutoTypeStep {
    enum class Kind {
        Text,  // literal characters
        Field, // a record field, named in `text` by its column (AccountName, EMail, ...), or
               // AutoTypeTotpField for the record's current two-factor code
        User,  // {USERNAME}: AccountName, or EMail when AccountName is Null or empty
        Tab,   // the Tab key
        Enter, // the Return key
        Delay, // a pause of `delayMs`
    };
    Kind kind = Kind::Text;
    QString text;
    int delayMs = 0;

    bool operator==(const AutoTypeStep&) const = default;
};

// What {TOTP} asks the record for: its current two-factor code, not a column.
inline constexpr char AutoTypeTotpField[] = "TOTP";

inline constexpr int MaxAutoTypeSequence = 500;
inline constexpr int MaxAutoTypeDelayMs = 10000;

// Parses {USERNAME}{TAB}{PASSWORD}{ENTER}-style text. Placeholders are matched without regard to
// case; {{} and {}} stand for the braces themselves. Throws core::Error (BadInput) naming the
// first thing it does not know, so that nothing is typed from a sequence with a mistake in it.
std::vector<AutoTypeStep> parseAutoTypeSequence(const QString& sequence);

} // namespace core
