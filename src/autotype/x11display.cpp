// SPDX-License-Identifier: GPL-3.0-or-later
#include "x11display.h"

#include "core/error.h"

// Qt before Xlib, whose macros (Status, Bool) clash with Qt's names.
#include <QFile>
#include <QList>
#include <QSocketNotifier>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cerrno>
#include <csignal>
#include <unistd.h>

#include <set>

namespace autotype {

namespace {

// Xlib reports protocol errors through one process-wide handler. Ours swallows the errors of
// our own connection (a window closed under us is normal) and hands the others on.
std::set<Display*> trappedDisplays;
// Set by onXError() and cleared through trapErrors(). It is one flag for every trapped connection,
// so a caller clears it right before the request whose outcome it wants to know.
bool trappedError = false;
XErrorHandler previousHandler = nullptr;

int onXError(Display* display, XErrorEvent* event)
{
    if (trappedDisplays.count(display)) {
        trappedError = true;
        // Returning is enough to carry on: Xlib ignores the value, while its default handler would
        // end the process.
        return 0;
    }
    return previousHandler ? previousHandler(display, event) : 0;
}

// Lock is left out, so Caps Lock does not count as a held key.
constexpr unsigned HeldModifiers = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

} // namespace

struct X11Display::Connection {
    Display* display = nullptr;
    // A second connection that only hears of the active window changing: the first one's
    // requests would read those events off the socket into Xlib's queue, where no notifier sees
    // them.
    Display* watch = nullptr;
    Window root = 0;
    Atom activeWindow = 0;
    Atom wmPid = 0;
};

unsigned long keysymForCharacter(char32_t c)
{
    if (c == U'\t')
        return XK_Tab;
    if (c == U'\n' || c == U'\r')
        return XK_Return;
    // The remaining control characters, DEL and the C1 range have no key. Callers take 0 as "type
    // nothing" but still count the character.
    if (c < 0x20 || (c >= 0x7f && c < 0xa0) || c > 0x10ffff)
        return 0;
    if (c < 0x100)
        return c; // Latin-1 keysyms are the code points themselves
    // Other characters use X's Unicode keysym range: U+0416 becomes 0x01000416.
    return 0x01000000 | c;
}

X11Display::X11Display() : m_x(std::make_unique<Connection>())
{
    const QByteArray name = qgetenv("DISPLAY");
    if (name.isEmpty()) {
        m_unavailable = qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
                            ? QStringLiteral("Auto-type is not available: there is no X11 display to type into.")
                            : QStringLiteral(
                                "Auto-type is not available: it types through X11, and this Wayland session "
                                "has no XWayland.");
        return;
    }
    m_x->display = XOpenDisplay(name.constData());
    if (!m_x->display) {
        m_unavailable = QStringLiteral("Auto-type is not available: the X11 display \"%1\" cannot be opened.")
                            .arg(QString::fromLocal8Bit(name));
        return;
    }
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(m_x->display, &event, &error, &major, &minor)) {
        m_unavailable = QStringLiteral("Auto-type is not available: the X11 server has no XTest extension.");
        return;
    }
    major = XkbMajorVersion;
    minor = XkbMinorVersion;
    int opcode = 0;
    if (!XkbQueryExtension(m_x->display, &opcode, &event, &error, &major, &minor)) {
        m_unavailable = QStringLiteral("Auto-type is not available: the X11 server has no keyboard extension.");
        return;
    }
    m_x->watch = XOpenDisplay(name.constData());
    if (!m_x->watch) {
        m_unavailable = QStringLiteral("Auto-type is not available: the X11 display \"%1\" cannot be opened.")
                            .arg(QString::fromLocal8Bit(name));
        return;
    }
    if (trappedDisplays.empty())
        previousHandler = XSetErrorHandler(onXError);
    trappedDisplays.insert(m_x->display);
    trappedDisplays.insert(m_x->watch);
    m_x->root = DefaultRootWindow(m_x->display);
    m_x->activeWindow = XInternAtom(m_x->display, "_NET_ACTIVE_WINDOW", False);
    m_x->wmPid = XInternAtom(m_x->display, "_NET_WM_PID", False);
    int resourceEvent = 0, resourceError = 0;
    if (XResQueryExtension(m_x->display, &resourceEvent, &resourceError)) {
        trapErrors();
        m_serverPidsKnown = ownerPid(XAllocID(m_x->display)) == long(getpid());
        trapErrors();
    }
    XSelectInput(m_x->watch, DefaultRootWindow(m_x->watch), PropertyChangeMask);
    XFlush(m_x->watch);
    m_shift = XKeysymToKeycode(m_x->display, XK_Shift_L);
    // Followed as it changes: by the time Ctrl+V is pressed, the window the user came from is no
    // longer the active one.
    m_watch = std::make_unique<QSocketNotifier>(ConnectionNumber(m_x->watch), QSocketNotifier::Read);
    QObject::connect(m_watch.get(), &QSocketNotifier::activated, m_watch.get(), [this] { readEvents(); });
    readEvents();
}

X11Display::~X11Display()
{
    // The notifier holds the descriptor of the watch connection, so it goes before that connection
    // is closed.
    m_watch.reset();
    if (m_x->watch) {
        XCloseDisplay(m_x->watch);
        // Erased only after closing, because XCloseDisplay syncs and can still deliver errors that
        // belong to our handler.
        trappedDisplays.erase(m_x->watch);
    }
    if (!m_x->display)
        return;
    if (m_unavailable.isEmpty()) {
        restore();
        XSync(m_x->display, False);
    }
    XCloseDisplay(m_x->display);
    trappedDisplays.erase(m_x->display);
    // Other instances may still rely on the handler, so the old one returns only with the last
    // trapped display.
    if (trappedDisplays.empty() && previousHandler) {
        XSetErrorHandler(previousHandler);
        previousHandler = nullptr;
    }
}

// Called before a request to drop a stale error and after it to learn the outcome. That works only
// for requests that wait for a reply, since the errors of others arrive later.
bool X11Display::trapErrors()
{
    const bool had = trappedError;
    trappedError = false;
    return had;
}

void X11Display::readEvents()
{
    if (!m_unavailable.isEmpty())
        return;
    bool changed = false;
    unsigned long when = 0; // the server's time of the last change
    // Drains the queue completely: events already moved from the socket into Xlib's queue would
    // not wake the notifier again. Several changes collapse into one read of the current window,
    // with the time of the latest.
    while (XPending(m_x->watch)) {
        XEvent event;
        XNextEvent(m_x->watch, &event);
        if (event.type == PropertyNotify && event.xproperty.atom == m_x->activeWindow) {
            changed = true;
            when = event.xproperty.time;
        }
    }
    // Read once at the start too: the window active when Tresk started is where the user was.
    if (changed || m_previous == 0) {
        const WindowId active = activeWindow();
        if (!active) {
            // Only the first of several None readings starts the clock, so repeated ones do not
            // make the gap look shorter. m_previous stays as it is, since the gap may be a passing
            // one.
            if (m_followed || !m_noneSince.isValid()) {
                m_noneSince.start();
                // Stays 0 when None was found without an event. The branch for our own windows
                // then has no start time to measure from and keeps m_previous.
                m_noneAt = when;
            }
        } else if (!isOwn(active)) {
            m_previous = active;
        } else if (!m_followed && changed && m_noneAt && when - m_noneAt >= NoneMeansNowhereMs) {
            // Event times come from the server, so a slow event loop does not lengthen the gap.
            // None at 10000 and our window at 10700 gives 700, at least 500, and forgets the
            // window; our window at 10120 keeps it.
            m_previous = 0; // to Tresk from nowhere X can name
        }
        // Updated last, because the branches above compare with the window followed before.
        m_followed = active;
    }
}

WindowId X11Display::activeWindow()
{
    if (!m_unavailable.isEmpty())
        return 0;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    WindowId window = 0;
    if (XGetWindowProperty(m_x->display, m_x->root, m_x->activeWindow, 0, 1, False, XA_WINDOW, &type, &format, &count,
                           &after, &data)
            == Success
        && data) {
        // Xlib hands out format 32 data as an array of long, even where long has 64 bits, hence
        // the cast to unsigned long.
        if (type == XA_WINDOW && format == 32 && count == 1)
            window = *reinterpret_cast<unsigned long*>(data);
        XFree(data);
    }
    return window;
}

WindowId X11Display::previousWindow()
{
    // Takes in pending changes first, so the answer does not wait for the event loop to run the
    // notifier.
    readEvents();
    // Window managers pass through None for a moment between two windows; a None that lasts
    // means the user is on the desktop, or in a Wayland program's window that X cannot name.
    const bool nowhere = !m_followed && m_noneSince.isValid() && m_noneSince.elapsed() >= NoneMeansNowhereMs;
    if ((m_previous && !exists(m_previous)) || nowhere)
        m_previous = 0;
    return m_previous;
}

bool X11Display::exists(WindowId window)
{
    if (!m_unavailable.isEmpty() || !window)
        return false;
    trapErrors();
    XWindowAttributes attributes;
    const Status ok = XGetWindowAttributes(m_x->display, window, &attributes);
    return !trapErrors() && ok && !programEnded(window);
}

std::optional<long> X11Display::ownerPid(unsigned long resource)
{
    XResClientIdSpec wanted{resource, XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* ids = nullptr;
    std::optional<long> pid;
    if (XResQueryClientIds(m_x->display, 1, &wanted, &count, &ids) == Success) {
        for (long i = 0; i < count && !pid; ++i)
            if (const pid_t p = XResGetClientPid(&ids[i]); p > 0)
                pid = p;
        XResClientIdsDestroy(count, ids);
    }
    return pid;
}

bool X11Display::programEnded(WindowId window)
{
    // The server knows which process opened the window's connection. Only trusted when it names
    // this process rightly for a resource of our own: across a sandbox's process namespace, or
    // for a program on another machine, the number means nothing here.
    if (!m_serverPidsKnown)
        return false;
    const std::optional<long> pid = ownerPid(window);
    trapErrors();
    if (!pid)
        return false;
    if (kill(static_cast<pid_t>(*pid), 0) != 0)
        return errno == ESRCH;
    // A program that has ended but is not yet reaped has closed its connection already.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(*pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.read(1024);
    const qsizetype close = line.lastIndexOf(')');
    return close >= 0 && close + 2 < line.size() && (line[close + 2] == 'Z' || line[close + 2] == 'X');
}

// Compares the window's process id with ours. A window without the property, or one closed in the
// meantime, counts as not ours.
bool X11Display::isOwn(WindowId window)
{
    if (!m_unavailable.isEmpty() || !window)
        return false;
    trapErrors();
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool own = false;
    if (XGetWindowProperty(m_x->display, window, m_x->wmPid, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                           &data)
            == Success
        && data) {
        if (type == XA_CARDINAL && format == 32 && count == 1)
            own = *reinterpret_cast<unsigned long*>(data) == static_cast<unsigned long>(getpid());
        XFree(data);
    }
    trapErrors();
    return own;
}

// Only sends the request: the window manager may act later or refuse, so a caller has to check
// activeWindow() to learn the result.
void X11Display::requestActivation(WindowId window)
{
    if (!m_unavailable.isEmpty() || !window)
        return;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = m_x->activeWindow;
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2; // from a pager: the user asked for it
    event.xclient.data.l[1] = CurrentTime;
    // The message goes to the root window with these two masks, which is how a window manager gets
    // to see it; the window to activate is named inside the event.
    XSendEvent(m_x->display, m_x->root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(m_x->display);
}

bool X11Display::modifiersHeld()
{
    if (!m_unavailable.isEmpty())
        return false;
    XkbStateRec state{};
    XkbGetState(m_x->display, XkbUseCoreKbd, &state);
    // base_mods holds the modifiers physically down, without latched or locked ones.
    return (state.base_mods & HeldModifiers) != 0;
}

void X11Display::prepare(const QString& characters)
{
    if (!m_unavailable.isEmpty())
        throw core::Error(m_unavailable);
    // Loans from an earlier call go back first, or the map read below would show them as part of
    // the user's layout.
    restore();
    Display* d = m_x->display;
    XkbStateRec state{};
    XkbGetState(d, XkbUseCoreKbd, &state);
    XkbDescPtr xkb = XkbGetMap(d, XkbAllClientInfoMask, XkbUseCoreKbd);
    if (!xkb)
        throw core::Error(QStringLiteral("Auto-type could not read the keyboard layout. Nothing was typed."));

    // Each keysym reachable in the current group with no modifier or with Shift alone.
    m_layout.clear();
    std::vector<unsigned char> spare;
    for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code) {
        const auto kc = static_cast<KeyCode>(code);
        if (XkbKeyNumSyms(xkb, kc) == 0) {
            // A key without symbols may still act as a modifier; lending such a key would press
            // that modifier with the character.
            if (xkb->map->modmap[kc] == 0)
                spare.push_back(kc);
            continue;
        }
        const int groups = XkbKeyNumGroups(xkb, kc);
        if (groups == 0)
            continue;
        // A key can have fewer groups than the current one asks for, so the index wraps:
        // state.group 1 on a key with one group reads group 0.
        const int group = state.group % groups;
        XkbKeyTypePtr type = XkbKeyKeyType(xkb, kc, group);
        const int width = XkbKeyGroupWidth(xkb, kc, group);
        for (int level = 0; level < width && level < 2; ++level) {
            bool shifted = false;
            if (level == 1) {
                // The second level counts only if the key's type reaches it with Shift alone. On
                // keypad keys, for example, Num Lock may select it too, so the level number by
                // itself does not prove that Shift works.
                for (int i = 0; i < type->map_count && !shifted; ++i)
                    shifted = type->map[i].active && type->map[i].level == 1 && type->map[i].mods.mask == ShiftMask;
                if (!shifted)
                    continue;
            }
            const KeySym ks = XkbKeySymEntry(xkb, kc, level, group);
            // The first key found keeps the keysym, and within one key the unshifted level is
            // tried before the shifted one.
            if (ks != NoSymbol && !m_layout.count(ks))
                m_layout[ks] = Stroke{kc, shifted};
        }
    }
    XkbFreeKeyboard(xkb, 0, True); // the map and the description that holds it

    m_sequence.clear();
    m_position = 0;
    bool missing = false;
    // Split into whole code points, as typeText() does, so a surrogate pair is one entry in both.
    // Characters without a key are stored as 0 to keep the positions aligned.
    for (char32_t c : characters.toUcs4()) {
        const unsigned long ks = keysymForCharacter(c);
        m_sequence.push_back(ks);
        missing = missing || (ks && !m_layout.count(ks));
    }
    // Checked before any key is lent or Caps Lock is released, so this failure leaves the keyboard
    // untouched.
    if (missing && spare.empty())
        throw core::Error(QStringLiteral("Auto-type cannot type this record: it holds characters the keyboard "
                                         "layout lacks, and the keyboard has no free key to lend them. Nothing "
                                         "was typed."));
    m_spare = spare;
    if (missing)
        lendFrom(0);

    // m_layout describes the keys without Lock, and Caps Lock would swap the case of letters. The
    // flag tells restore() to lock it again.
    if (state.locked_mods & LockMask) {
        XkbLockModifiers(d, XkbUseCoreKbd, LockMask, 0);
        m_relockCaps = true;
    }
    XSync(d, False);
}

X11Display::Stroke X11Display::strokeFor(unsigned long keysym)
{
    if (auto it = m_layout.find(keysym); it != m_layout.end())
        return it->second;
    if (auto it = m_bound.find(keysym); it != m_bound.end())
        return it->second;
    // Lending again starts at m_position, so the keysym must be the one expected there. A Tab or
    // Return asked for by typeKey() may not be, and gets the empty stroke.
    if (m_spare.empty() || m_position >= m_sequence.size() || m_sequence[m_position] != keysym)
        return {}; // not among the characters prepare() was given
    // Every spare key is lent to another character: the target must have read the layout with
    // them before they are lent again.
    XSync(m_x->display, False);
    usleep(ReuseAfterMs * 1000);
    lendFrom(m_position);
    // Present for certain: the layout lacks this keysym, and lendFrom() starts with it while at
    // least one spare key exists.
    return m_bound[keysym];
}

void X11Display::lendFrom(size_t position)
{
    // The next characters the layout lacks, as many as there are spare keys, in one change of
    // the keyboard map: each change makes every program on the desktop read the map again.
    m_bound.clear();
    std::map<unsigned char, unsigned long> keys;
    // With two spare keys and the lacking characters A B A C, the first call lends to A and B. C
    // finds no key, so strokeFor() calls again from position 3 and C takes the first spare key.
    for (size_t i = position; i < m_sequence.size() && keys.size() < m_spare.size(); ++i) {
        const unsigned long ks = m_sequence[i];
        if (!ks || m_layout.count(ks) || m_bound.count(ks))
            continue;
        const unsigned char code = m_spare[keys.size()];
        keys[code] = ks;
        // A lent key has a single level, so it never needs Shift.
        m_bound[ks] = Stroke{code, false};
    }
    setKeys(keys);
}

void X11Display::setKeys(const std::map<unsigned char, unsigned long>& keys)
{
    if (keys.empty())
        return;
    Display* d = m_x->display;
    // Noted before the map changes, so restore() also gives back keys whose change went only part
    // of the way.
    for (const auto& [code, ks] : keys)
        m_lent.insert(code);
    XkbDescPtr xkb = XkbGetMap(d, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    if (!xkb) {
        // Without the map, the core protocol does the same one key at a time. The symbol is given
        // for both the plain and the shifted position.
        for (const auto& [code, ks] : keys) {
            KeySym syms[2] = {ks, ks};
            XChangeKeyboardMapping(d, code, ks ? 2 : 1, syms, 1);
        }
        return;
    }
    for (const auto& [code, ks] : keys) {
        XkbSymMapPtr map = &xkb->map->key_sym_map[code];
        if (ks) {
            KeySym* syms = XkbResizeKeySyms(xkb, code, 1);
            if (!syms)
                continue;
            syms[0] = ks;
            // One level means the key gives this symbol whatever modifiers are on.
            map->kt_index[0] = XkbOneLevelIndex;
            map->group_info = XkbSetNumGroups(0, 1);
            map->width = 1;
        } else {
            // No groups means no symbols, the state in which prepare() recognises a spare key.
            map->group_info = XkbSetNumGroups(0, 0);
            map->width = 0;
        }
    }
    XkbMapChangesRec changes{};
    changes.changed = XkbKeySymsMask;
    // A change covers one unbroken range of key codes. For codes 93 and 97 it starts at 93 and
    // counts 5; 94 to 96 are sent back just as they were read.
    changes.first_key_sym = keys.begin()->first;
    changes.num_key_syms = static_cast<unsigned char>(keys.rbegin()->first - keys.begin()->first + 1);
    XkbChangeMap(d, xkb, &changes);
    XkbFreeKeyboard(xkb, 0, True);
}

// Only queues the events, with Shift pressed around the key when needed; callers flush. Code 0
// means there is no key and nothing is sent.
void X11Display::stroke(Stroke s)
{
    if (!s.code)
        return;
    Display* d = m_x->display;
    if (s.shift && m_shift)
        XTestFakeKeyEvent(d, m_shift, True, CurrentTime);
    XTestFakeKeyEvent(d, s.code, True, CurrentTime);
    XTestFakeKeyEvent(d, s.code, False, CurrentTime);
    if (s.shift && m_shift)
        XTestFakeKeyEvent(d, m_shift, False, CurrentTime);
}

void X11Display::typeText(const QString& text)
{
    if (!m_unavailable.isEmpty())
        return;
    for (char32_t c : text.toUcs4()) {
        if (const unsigned long ks = keysymForCharacter(c))
            stroke(strokeFor(ks));
        // Moves on even when nothing was typed, to stay level with m_sequence, and only after
        // strokeFor() has compared the two.
        ++m_position;
    }
    XFlush(m_x->display);
}

void X11Display::typeKey(Key key)
{
    if (!m_unavailable.isEmpty())
        return;
    const KeySym ks = key == Key::Tab ? XK_Tab : XK_Return;
    Stroke s = strokeFor(ks);
    // Falls back to whichever key the server names for Tab or Return. m_position does not move
    // here, because these keys are not part of the characters given to prepare().
    if (!s.code)
        s = Stroke{XKeysymToKeycode(m_x->display, ks), false};
    stroke(s);
    XFlush(m_x->display);
}

void X11Display::sync()
{
    if (m_unavailable.isEmpty())
        XSync(m_x->display, False);
}

// Can be called repeatedly: with nothing lent and Caps Lock untouched it only resets the sequence
// and syncs.
void X11Display::restore()
{
    if (!m_unavailable.isEmpty())
        return;
    Display* d = m_x->display;
    std::map<unsigned char, unsigned long> none;
    for (unsigned char code : m_lent)
        none[code] = NoSymbol;
    setKeys(none);
    m_lent.clear();
    m_bound.clear();
    // Swapping with an empty vector hands the buffer back to its allocator at once; clear() would
    // keep it, with the characters still inside.
    decltype(m_sequence)().swap(m_sequence);
    m_position = 0;
    if (m_relockCaps) {
        // The first mask picks the modifier to change and the second its new state; prepare()
        // passes 0 there to release it.
        XkbLockModifiers(d, XkbUseCoreKbd, LockMask, LockMask);
        m_relockCaps = false;
    }
    XSync(d, False);
}

} // namespace autotype
