// SPDX-License-Identifier: GPL-3.0-or-later
#include "autotypetest.h"

#include <QDeadlineTimer>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace autotype_tests {

// Opens the test's own X connection, starts the form and waits until it has had the focus. Returns
// false when a step fails, the form ends or 30 seconds pass; clean-up is left to the destructor.
bool Desk::start()
{
    if (!desktop.ok())
        return false;
    // Set for this process too: the XOpenDisplay(nullptr) in leftWindow() reads it.
    qputenv("DISPLAY", desktop.display().toLocal8Bit());
    qunsetenv("WAYLAND_DISPLAY");
    x = XOpenDisplay(desktop.display().toLocal8Bit().constData());
    if (!x)
        return false;
    QProcessEnvironment env = desktop.environment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    target.setProcessEnvironment(env);
    target.setStandardErrorFile(QProcess::nullDevice());
    QObject::connect(&target, &QProcess::readyReadStandardOutput, &target, [this] { read(); });
    target.start(QStringLiteral(AUTOTYPE_TARGET), {});
    const QDeadlineTimer deadline(30000);
    // Already expired, so the first request goes out as soon as the window id is known, later ones
    // 500 ms apart.
    QDeadlineTimer ask(0);
    while (!targetActive && !deadline.hasExpired() && target.state() != QProcess::NotRunning) {
        // A window manager still starting may map a new window without giving it the focus.
        if (targetId && ask.hasExpired()) {
            XEvent event{};
            event.xclient.type = ClientMessage;
            event.xclient.window = targetId;
            event.xclient.message_type = XInternAtom(x, "_NET_ACTIVE_WINDOW", False);
            event.xclient.format = 32;
            event.xclient.data.l[0] = 2;
            XSendEvent(x, DefaultRootWindow(x), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
            XFlush(x);
            ask.setRemainingTime(500);
        }
        target.waitForReadyRead(50);
        read();
    }
    return targetActive;
}

Desk::~Desk()
{
    endLeftWindow();
    target.kill();
    target.waitForFinished(5000);
    if (x)
        XCloseDisplay(x);
}

// Runs from the signal and from the loop in start(); bytes taken leave pending, so no line counts
// twice. A cut line waits for its rest: "ENTER 616c" and then "696365 7077" with the newline give
// alice and pw.
void Desk::read()
{
    pending += target.readAllStandardOutput();
    qsizetype end;
    while ((end = pending.indexOf('\n')) >= 0) {
        const QList<QByteArray> words = pending.left(end).split(' ');
        pending.remove(0, end + 1);
        if (words.value(0) == "SHOWN")
            targetId = words.value(1).toULong();
        else if (words.value(0) == "ACTIVE")
            targetActive = true;
        else if (words.value(0) == "ENTER")
            received.append({QString::fromUtf8(QByteArray::fromHex(words.value(1))),
                             QString::fromUtf8(QByteArray::fromHex(words.value(2)))});
    }
}

autotype::WindowId Desk::makeWindow(bool ownPid)
{
    const Window w = XCreateSimpleWindow(x, DefaultRootWindow(x), 10, 10, 200, 100, 0, 0, 0);
    if (ownPid) {
        // Xlib takes format 32 data as an array of longs, even where a long has 64 bits.
        const unsigned long pid = static_cast<unsigned long>(getpid());
        XChangeProperty(x, w, XInternAtom(x, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&pid), 1);
    }
    XMapWindow(x, w);
    // Makes sure the server has the window before its id is used over another connection.
    XSync(x, False);
    return w;
}

void Desk::destroyWindow(autotype::WindowId w)
{
    XDestroyWindow(x, w);
    XSync(x, False);
}

// The program forked here sends its window's id and its keeper's process id back through the pipe.
// The keeper inherits the connection's socket, so the server keeps the window after the program
// has ended. Returns 0 on failure.
autotype::WindowId Desk::leftWindow()
{
    int ids[2];
    if (pipe(ids) != 0)
        return 0;
    const pid_t program = fork();
    if (program == 0) {
        // The program: connects, maps a window, passes its connection to a child of its own that
        // only keeps it open, and ends. Xlib only, then _exit: nothing of the test's Qt runs here.
        close(ids[0]);
        Display* d = XOpenDisplay(nullptr);
        if (!d)
            _exit(1);
        Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 20, 20, 200, 100, 0, 0, 0);
        XMapWindow(d, w);
        XSync(d, False);
        const pid_t keeper = fork();
        if (keeper == 0) {
            close(ids[1]);
            for (;;)
                pause();
        }
        const unsigned long both[2] = {w, static_cast<unsigned long>(keeper)};
        const bool written = write(ids[1], both, sizeof both) == ssize_t(sizeof both);
        _exit(written ? 0 : 1);
    }
    // With a write end still open here or in the keeper, the read below would wait forever if the
    // program ended without writing.
    close(ids[1]);
    unsigned long both[2] = {0, 0};
    const bool read = program > 0 && ::read(ids[0], both, sizeof both) == ssize_t(sizeof both);
    close(ids[0]);
    // The window is handed out only once its program has ended.
    if (program > 0)
        waitpid(program, nullptr, 0);
    if (!read)
        return 0;
    holder = static_cast<pid_t>(both[1]);
    return both[0];
}

// Killing the keeper closes the last copy of the connection, which lets the server drop the
// window. The destructor calls this again after a test has; holder at 0 makes that call do
// nothing.
void Desk::endLeftWindow()
{
    if (holder <= 0)
        return;
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    holder = 0;
}

// Changes only the property; the real input focus stays where it is.
void Desk::announceActive(autotype::WindowId w)
{
    const Window window = w;
    XChangeProperty(x, DefaultRootWindow(x), XInternAtom(x, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&window), 1);
    XSync(x, False);
}

QByteArray Desk::keyMap()
{
    int min = 0, max = 0, per = 0;
    XDisplayKeycodes(x, &min, &max);
    KeySym* syms = XGetKeyboardMapping(x, static_cast<KeyCode>(min), max - min + 1, &per);
    // For example, keycodes 8 to 255 with 7 symbols of 8 bytes each give 248 * 7 * 8 = 13888
    // bytes. The array is a copy, so syms can be freed before it is returned.
    QByteArray map(reinterpret_cast<const char*>(syms), qsizetype(sizeof(KeySym)) * (max - min + 1) * per);
    XFree(syms);
    return map;
}

} // namespace autotype_tests
