// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QRect>
#include <QtGlobal>

namespace ui {

// Layout tables are in twips: 15 twips make one pixel at 96 dots per inch.
constexpr int twips(double t)
{
    return qRound(t / 15.0);
}
constexpr QRect twipsRect(double left, double top, double width, double height)
{
    return QRect(twips(left), twips(top), twips(width), twips(height));
}

// Colours in the toolkit's blue-green-red order (0x00BBGGRR).
constexpr unsigned bgrRed(unsigned bgr)
{
    return bgr & 0xff;
}
constexpr unsigned bgrGreen(unsigned bgr)
{
    return (bgr >> 8) & 0xff;
}
constexpr unsigned bgrBlue(unsigned bgr)
{
    return (bgr >> 16) & 0xff;
}

} // namespace ui
