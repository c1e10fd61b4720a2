// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "xdesktop.h"

#include "autotype/x11display.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QList>
#include <QObject>
#include <QProcess>

#include <memory>

#include <sys/types.h>

struct _XDisplay;

namespace autotype_tests {

// What the login form received when Enter reached it.
struct Received {
    QString user;
    QString password;
};

// The private desktop with the login form on it, and a connection of the test's own for windows
// that stand for other programs (or, carrying this process's id, for Tresk's own).
struct Desk {
    testing_support::XDesktop desktop;
    QProcess target;
    autotype::WindowId targetId = 0; // once shown
    bool targetActive = false;       // it has had the focus
    _XDisplay* x = nullptr;
    QList<Received> received;
    QByteArray pending;

    bool start();
    ~Desk();
    void read();
    // A plain top-level window; with ownPid it carries this process's id, as Tresk's windows do.
    autotype::WindowId makeWindow(bool ownPid);
    void destroyWindow(autotype::WindowId w);
    // A window whose program has ended while the server still has its connection open: how a
    // closed program's window looks until the server has noticed. endLeftWindow() closes it.
    autotype::WindowId leftWindow();
    void endLeftWindow();
    pid_t holder = 0; // holds the ended program's connection open
    // Writes the root window's _NET_ACTIVE_WINDOW as a window manager (or a Wayland compositor,
    // for its own windows: None) would.
    void announceActive(autotype::WindowId w);
    // The whole key map, to see that it is handed back as it was.
    QByteArray keyMap();
};

} // namespace autotype_tests
