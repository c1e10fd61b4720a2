// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QCursor>
#include <QIcon>
#include <QPixmap>

namespace ui {

// The combination padlock, in its 32 and 16 pixel images.
QIcon programIcon();
// The wand pointer shown over the "?" mark; the hot spot is the wand's tip.
QCursor wandCursor();
// Report pictures.
QPixmap reportComputerPicture();
QPixmap reportKeyPicture();

} // namespace ui
