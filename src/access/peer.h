// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

#include <sys/types.h>

namespace approval {

// A program on the other end of a door, as the kernel names it. The PID is only how it was
// found: it is never what a decision is kept under, since another program may get it later.
struct Peer {
    bool known = false; // the kernel told who it is
    qint64 pid = 0;
    uid_t uid = uid_t(-1);
    QString executable; // /proc/PID/exe; empty when it cannot be read
    qint64 parentPid = 0;
    QString parentExecutable;
    // The caller, or the program that started it, is a web browser: Chromium, Firefox, ...
    QString browser;

    bool isBrowser() const { return !browser.isEmpty(); }
    // For the person: "tresk-browser-host (/usr/lib/…), started by Chromium (/usr/lib/chromium/chromium)".
    QString describe() const;
};

// The peer of a connected Unix socket (SO_PEERCRED), then what /proc tells of it.
Peer peerOfSocket(int fd);
// The same from a PID a bus daemon gave (GetConnectionUnixProcessID).
Peer peerOfPid(qint64 pid);
// A known browser's name for an executable path ("Chromium", "Firefox"), empty for any other.
QString browserName(const QString& executable);

} // namespace approval
