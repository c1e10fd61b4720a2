// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

namespace ui {

// Who makes Tresk and where to reach them: shown on the recovery sheet, in About and on reports.
inline const QString MakerName = QStringLiteral("The Tresk Team");
inline const QString MakerHeading = QStringLiteral("Tresk, by The Tresk Team");
inline const QString ContactAddress = QStringLiteral("support@tresk.example");
inline const QString CreditLine = QStringLiteral("Printed by Tresk - support@tresk.example");

} // namespace ui
