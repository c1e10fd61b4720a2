// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

namespace core {

// Whether line breaks and tabs of a message stay as they are (a message box lays them out) or
// become escapes too (one terminal line).
enum class LineBreaks { Escape, Keep };

// Text quoted from files and records, made safe to show in a message or on a terminal: every C0
// control, DEL, C1 control and the line and paragraph separators (U+2028, U+2029) becomes a
// visible escape (\0, \t, \n, \r, \x1b, \x85, \u2028), so an escape sequence can neither colour
// nor rewrite the terminal and a NUL never cuts a message short. Everything else stays.
QString visibleText(const QString& text, LineBreaks breaks = LineBreaks::Escape);

} // namespace core
