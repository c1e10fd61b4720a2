// SPDX-License-Identifier: GPL-3.0-or-later
#include "resources.h"

namespace ui {

// Builds the program's icon, cursor and report pictures from images in the Qt resource system,
// afresh on each call.
QIcon programIcon()
{
    QIcon icon;
    icon.addFile(QStringLiteral(":/tresk/tresk-32.png"), QSize(32, 32));
    icon.addFile(QStringLiteral(":/tresk/tresk-16.png"), QSize(16, 16));
    return icon;
}

QCursor wandCursor()
{
    const QPixmap pix(QStringLiteral(":/tresk/wand.png"));
    // A picture that fails to load is null; the standard pointing hand then takes its place.
    if (pix.isNull())
        return QCursor(Qt::PointingHandCursor);
    return QCursor(pix, 0, 0);
}

QPixmap reportComputerPicture()
{
    return QPixmap(QStringLiteral(":/tresk/report-computer.png"));
}

QPixmap reportKeyPicture()
{
    return QPixmap(QStringLiteral(":/tresk/report-key.png"));
}

} // namespace ui
