// SPDX-License-Identifier: GPL-3.0-or-later
#include "visible.h"

namespace core {

namespace {

bool isControl(char16_t c)
{
    // For example, 0x1b, 0x7f and 0x9f count as controls, while 0x20 and 0xa0 do not.
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029;
}

} // namespace

QString visibleText(const QString& text, LineBreaks breaks)
{
    bool any = false;
    for (QChar c : text)
        any = any || isControl(c.unicode());
    if (!any)
        return text; // the common case costs no copy

    QString out;
    // An escape adds at most five characters (U+2028 turns from one into six), so the spare 16
    // cover a few; beyond that the string grows by itself.
    out.reserve(text.size() + 16);
    for (QChar qc : text) {
        const char16_t c = qc.unicode();
        if (!isControl(c)) {
            out += qc;
            continue;
        }
        // A carriage return is still escaped in Keep mode.
        if (breaks == LineBreaks::Keep && (c == u'\n' || c == u'\t')) {
            out += qc;
            continue;
        }
        switch (c) {
        case u'\0': out += QLatin1String("\\0"); break;
        case u'\t': out += QLatin1String("\\t"); break;
        case u'\n': out += QLatin1String("\\n"); break;
        case u'\r': out += QLatin1String("\\r"); break;
        default:
            // Only U+2028 and U+2029 get here above 0xff and need four digits; 0x1b becomes \x1b
            // with two.
            if (c > 0xff)
                out += QStringLiteral("\\u%1").arg(uint(c), 4, 16, QLatin1Char('0'));
            else
                out += QStringLiteral("\\x%1").arg(uint(c), 2, 16, QLatin1Char('0'));
            break;
        }
    }
    return out;
}

} // namespace core
