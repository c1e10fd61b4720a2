// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "peer.h"

#include <QByteArray>
#include <QString>

#include <vector>

namespace store {
class Database;
}

namespace approval {

// "Always for this program", kept in the vault (table AccessGrant) so that only an unlocked Tresk
// reads or writes it. A grant names a door ("ssh-agent", "secret-service", ...), the program's
// executable path and the SHA-256 of that file: a program rebuilt, replaced or started from
// another path is asked again. Never a PID, which another program may have next.
struct Grant {
    QString door;
    QString executable;
    QByteArray sha256;
    qint64 created = 0; // milliseconds since 1970
};

// SHA-256 of the program the peer runs, read through /proc/PID/exe (the image it started from,
// even when the path has been replaced since); empty when it cannot be read.
QByteArray executableDigest(const Peer& peer);

// Whether the person allowed this peer's program for good at this door.
bool isAlwaysAllowed(store::Database& db, const QString& door, const Peer& peer);
// Keeps the peer's program; false when it cannot be named (no executable, unreadable).
bool allowAlways(store::Database& db, const QString& door, const Peer& peer);
std::vector<Grant> listGrants(store::Database& db);
// Forgets every grant of that door and executable; false when there was none.
bool forgetGrant(store::Database& db, const QString& door, const QString& executable);

} // namespace approval
