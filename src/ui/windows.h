// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

class QWidget;

namespace ui {

// A window with a fixed single border and no minimize or maximize button; client area in twips.
void makeFixedWindow(QWidget* window, double widthTwips, double heightTwips);
// Screen readers read a window made of a plain QWidget subclass as a window, not as a bare panel.
void readAsWindows();
// Centres a top-level window on the screen it will appear on.
void centreOnScreen(QWidget* window);

} // namespace ui
