// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

class frmtresk;

namespace editor {

// Makes the main window's controls where the design puts them, with their design names as
// object names, their captions, tool tips, screen reader names and Tab order.
void layOutMainWindow(frmtresk& w);

} // namespace editor
