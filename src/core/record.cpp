// SPDX-License-Identifier: GPL-3.0-or-later
#include "record.h"

namespace core {

// Supplies Info's column names as one list built on first use; its order must match Field, so
// index 4 is Password.
const QStringList& fieldNames()
{
    static const QStringList names{QStringLiteral("ID"),       QStringLiteral("DomainName"),
                                   QStringLiteral("EMail"),    QStringLiteral("AccountName"),
                                   QStringLiteral("Password"), QStringLiteral("MoreInformation")};
    return names;
}

} // namespace core
