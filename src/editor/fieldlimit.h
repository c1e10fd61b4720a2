// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

#include <functional>

class QLineEdit;

namespace editor {

// Characters as a person counts them (code points): an emoji is one, not two UTF-16 units.
qsizetype characterCount(const QString& text);

// What the person is told when typing or a paste would take a box past its limit: the box, the
// limit, how long it would have been, and that nothing was cut.
QString tooLongMessage(const QString& box, int limit, qsizetype wouldBe);

// Keeps a one-line box to `limit` characters by refusing, whole, any typing, paste or drop that
// would go past it (never cutting it), and calls `refused` with the message for the person.
// Text set by the program (a stored value) is shown as it is.
void limitLine(QLineEdit* box, int limit, std::function<void(const QString&)> refused);

} // namespace editor
