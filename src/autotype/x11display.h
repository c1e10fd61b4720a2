// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QElapsedTimer>
#include <QString>

#include "core/secure.h"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

class QSocketNotifier;

namespace autotype {

// An X window id (Window in Xlib terms).
using WindowId = unsigned long;

// Tresk's own connection to the X server, for auto-type: which window is active, and key strokes
// through XTest. Never logs what it types. Follows the active window through the event loop, so
// it needs a QCoreApplication.
class X11Display {
public:
    // Connects to $DISPLAY; never throws. unavailable() says whether it worked.
    X11Display();
    ~X11Display();
    X11Display(const X11Display&) = delete;
    X11Display& operator=(const X11Display&) = delete;

    // Empty when auto-type can work here; otherwise why it cannot, in words for the user.
    const QString& unavailable() const { return m_unavailable; }

    // The window manager's _NET_ACTIVE_WINDOW; 0 when there is none or it is not known.
    WindowId activeWindow();
    // The last active window that is not one of this process's own: where the user came from.
    // 0 when there was none, it has been closed, or for a while since no window was active (the
    // user went where X cannot follow).
    WindowId previousWindow();
    // Whether the window is still there: the server still has it and the program that made it
    // still runs. A program that has just ended keeps its window for a moment, until the server
    // has noticed; that window is never a target.
    bool exists(WindowId window);
    // Whether the window belongs to this process (its _NET_WM_PID).
    bool isOwn(WindowId window);
    // Asks the window manager to activate the window.
    void requestActivation(WindowId window);
    // Whether Shift, Ctrl, Alt or Super is held down (a key press would become a shortcut).
    bool modifiersHeld();

    // How long no window must be active before the window before it is no longer where the user
    // came from.
    static constexpr int NoneMeansNowhereMs = 500;

    // How long a spare key stays lent to one character before it may be lent to another.
    static constexpr int ReuseAfterMs = 150;

    // Readies the keyboard to type these characters: reads the current layout, lends spare key
    // codes to the characters it lacks (as many at once as there are spare keys; typing lends
    // them again, after a wait, when there are more) and releases Caps Lock. Throws core::Error
    // (nothing typed) when a character needs a spare key and there is none.
    void prepare(const QString& characters);
    // Types text, or the Tab or Return key. The texts, in order, are the characters given to
    // prepare().
    void typeText(const QString& text);
    enum class Key { Tab, Return };
    void typeKey(Key key);
    // Flushes and waits until the server has taken every key stroke.
    void sync();
    // Gives back the spare key codes and Caps Lock as they were before prepare().
    void restore();

    // The spare key codes lent at the moment (for tests).
    int lentKeyCount() const { return int(m_lent.size()); }
    // The active window as last followed (for tests).
    WindowId followedWindow() const { return m_followed; }

private:
    struct Stroke {
        unsigned char code = 0;
        bool shift = false;
    };
    bool trapErrors(); // true when an X error arrived since the last call
    bool programEnded(WindowId window);
    std::optional<long> ownerPid(unsigned long resource); // the server's word for it
    void readEvents();                                    // follows the active window
    void stroke(Stroke s);
    Stroke strokeFor(unsigned long keysym);
    void lendFrom(size_t position);
    void setKeys(const std::map<unsigned char, unsigned long>& keys); // NoSymbol gives a key back

    struct Connection;
    std::unique_ptr<Connection> m_x;
    QString m_unavailable;
    std::unique_ptr<QSocketNotifier> m_watch;
    unsigned long m_previous = 0;
    unsigned long m_followed = 0;
    QElapsedTimer m_noneSince;                // since when no window is active
    unsigned long m_noneAt = 0;               // the same, in the server's time
    std::map<unsigned long, Stroke> m_layout; // keysym → key, from the layout at prepare()
    std::map<unsigned long, Stroke> m_bound;  // keysym → the spare key code lent to it
    std::vector<unsigned char> m_spare;       // key codes with no symbol in the layout
    std::set<unsigned char> m_lent;           // every spare key code lent since prepare()
    // The keysyms prepare() was given, in order: the record's text in another form.
    std::vector<unsigned long, core::WipingAllocator<unsigned long>> m_sequence;
    size_t m_position = 0; // how many of them have been typed
    unsigned char m_shift = 0;
    bool m_relockCaps = false;
    bool m_serverPidsKnown = false; // the server's process ids are ours (same machine, same namespace)
};

// The keysym X uses for a Unicode character; 0 for a control character it has no key for.
unsigned long keysymForCharacter(char32_t c);

} // namespace autotype
