// SPDX-License-Identifier: GPL-3.0-or-later
#include "lockcontroller.h"

#include "gate.h"

#include "clipboard/secretclipboard.h"
#include "ui/dialogs.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDialog>
#include <QInputDialog>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QScopeGuard>
#include <QSet>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QToolTip>

#include <cstdio>
#include <utility>

namespace lock {

namespace {

// Brings the idle timer, Ctrl+L and the D-Bus signals together in lock(), which moves the state
// from Open to Locking, answers open boxes, closes windows and has the main window give up the
// vault. askWhenSettled then waits for nested dialog loops to end before ask() moves to Asking and
// runs the password gate. A right answer leads back to Open; a failed gate emits failed() and the
// state stays at Asking. The state is what keeps triggers from overlapping, so each step depends
// on it being set before the work begins.
const QString ScreenSaverService = QStringLiteral("org.freedesktop.ScreenSaver");
const QString GnomeScreenSaverService = QStringLiteral("org.gnome.ScreenSaver");
const QString Login1Service = QStringLiteral("org.freedesktop.login1");

void note(const QStringList& what)
{
    if (!what.isEmpty())
        std::fprintf(stderr, "tresk: %s\n", qPrintable(what.join(QStringLiteral("; "))));
}

// Adds the reminder about the remaining triggers only when something is missing, so a complete
// setup prints nothing.
void noteMissing(const QStringList& missing)
{
    if (!missing.isEmpty())
        note(QStringList{missing.join(QStringLiteral("; ")), QStringLiteral("the idle time and Ctrl+L still lock")});
}

// Sorts windows into those that need an answer and those that can simply be closed. Message and
// input boxes count even when not modal; any other dialog counts only when modal, so a modeless
// one is left to closeOtherWindows.
bool isBox(const QWidget* w)
{
    return qobject_cast<const QMessageBox*>(w) || qobject_cast<const QInputDialog*>(w)
           || (qobject_cast<const QDialog*>(w) && w->isModal());
}

// The object path logind gives a session id (sd_bus_path_encode).
QString sessionPathFor(const QByteArray& id)
{
    QString path = QStringLiteral("/org/freedesktop/login1/session/");
    for (int i = 0; i < id.size(); ++i) {
        const char c = id[i];
        // A digit is kept except in first place, where it is escaped as its two-digit hex code.
        // The id 12 becomes _312 (1 is 0x31), while c2 stays c2.
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && c >= '0' && c <= '9');
        if (plain)
            path += QLatin1Char(c);
        else
            path += QStringLiteral("_%1").arg(uchar(c), 2, 16, QLatin1Char('0'));
    }
    return path;
}

} // namespace

// A message box with Yes, No and Cancel gets No; one without No gets Cancel, and one with neither
// gets Ok. Other dialogs are rejected, and a null pointer or a widget that is no dialog is left
// alone.
void answerSafely(QWidget* box)
{
    if (auto* message = qobject_cast<QMessageBox*>(box)) {
        message->done(message->button(QMessageBox::No)       ? QMessageBox::No
                      : message->button(QMessageBox::Cancel) ? QMessageBox::Cancel
                                                             : QMessageBox::Ok);
    } else if (auto* dialog = qobject_cast<QDialog*>(box)) {
        dialog->reject();
    }
}

// Sets up both timers without starting them. An idle preference of zero or less leaves the
// interval at 0, which the other methods read as no idle lock.
LockController::LockController(ui::Dialogs& dialogs, store::Settings settings, QString settingsPath, QObject* parent)
    : QObject(parent), m_dialogs(dialogs), m_settings(std::move(settings)), m_settingsPath(std::move(settingsPath))
{
    m_idle.setSingleShot(true);
    const int idle = m_settings.preferences.lockAfterIdleSeconds();
    if (idle > 0)
        m_idle.setInterval(std::chrono::seconds(idle));
    connect(&m_idle, &QTimer::timeout, this, &LockController::lock);
    m_settle.setSingleShot(true);
    m_settle.setInterval(10);
    connect(&m_settle, &QTimer::timeout, this, &LockController::askWhenSettled);
}

// The application object may already be gone when this runs, and then there is no filter to
// remove.
LockController::~LockController()
{
    if (qApp)
        qApp->removeEventFilter(this);
}

// m_main is a plain pointer and does not notice the window's deletion, while the QPointer
// m_mainObject turns null. Use m_main only after checking both.
void LockController::setMainWindow(Lockable* window)
{
    m_main = window;
    m_mainObject = window ? window->lockableObject() : nullptr;
}

// While open, a positive interval starts counting afresh from now. During a lock it is only
// stored, and ask() starts the timer once the gate has been passed.
void LockController::setIdleInterval(std::chrono::milliseconds interval)
{
    m_idle.setInterval(interval);
    if (m_state == State::Open && interval.count() > 0)
        m_idle.start();
}

// Needs a running QApplication, because the filter sits on it to see the events of all windows.
void LockController::start()
{
    qApp->installEventFilter(this);
    if (m_idle.interval() > 0)
        m_idle.start();
    if (m_settings.preferences.lockOnScreenLock())
        listenOnBuses();
}

// The two buses are handled independently: without a session bus the system bus is still tried.
void LockController::listenOnBuses()
{
    // QtDBus delivers bus signals only by slot name. What is missing goes to one line.
    QStringList missing;
    // Reports on every way out of this method. When the session lookup is still pending, the list
    // is moved into its callback, so the guard finds it empty and prints nothing.
    const auto report = qScopeGuard([&] { noteMissing(missing); });
    QDBusConnection session = QDBusConnection::sessionBus();
    if (!session.isConnected()) {
        missing << QStringLiteral("no session bus, so no lock with the screen saver");
    } else {
        session.connect(QString(), QStringLiteral("/org/freedesktop/ScreenSaver"), ScreenSaverService,
                        QStringLiteral("ActiveChanged"), this, SLOT(onScreenSaverActiveChanged(bool)));
        session.connect(QString(), QStringLiteral("/org/gnome/ScreenSaver"), GnomeScreenSaverService,
                        QStringLiteral("ActiveChanged"), this, SLOT(onScreenSaverActiveChanged(bool)));
        // Affects only the message. The signals are connected above either way, so a screen saver
        // that starts later is still heard.
        QDBusConnectionInterface* names = session.interface();
        if (names && !names->isServiceRegistered(ScreenSaverService).value()
            && !names->isServiceRegistered(GnomeScreenSaverService).value())
            missing << QStringLiteral("no screen saver on the session bus yet");
    }

    QDBusConnection system = QDBusConnection::systemBus();
    if (!system.isConnected()) {
        missing << QStringLiteral("no system bus, so no lock with the session or before a suspend");
        return;
    }
    // Any sender is heard: a forged signal can only lock, never open.
    system.connect(QString(), QStringLiteral("/org/freedesktop/login1"),
                   QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"), this,
                   SLOT(onPrepareForSleep(bool)));
    const QByteArray sessionId = qgetenv("XDG_SESSION_ID");
    if (!sessionId.isEmpty()) {
        onSessionPath(sessionPathFor(sessionId));
        return;
    }
    // Without the id in the environment, logind names the session: this process's own, or, when
    // the desktop started it outside any session (a systemd user service), the user's display
    // session, which is where its windows are.
    QDBusMessage call = QDBusMessage::createMethodCall(Login1Service, QStringLiteral("/org/freedesktop/login1"),
                                                       QStringLiteral("org.freedesktop.login1.Manager"),
                                                       QStringLiteral("GetSession"));
    call << QStringLiteral("auto");
    auto* watcher = new QDBusPendingCallWatcher(system.asyncCall(call), this);
    // What is missing so far waits for the answer, to go out in the same line.
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, missing = std::exchange(missing, {})](QDBusPendingCallWatcher* w) mutable {
                QDBusPendingReply<QDBusObjectPath> reply = *w;
                if (reply.isError())
                    missing << QStringLiteral("no login session found on the system bus, so no lock with the session");
                else
                    onSessionPath(reply.value().path());
                noteMissing(missing);
                w->deleteLater();
            });
}

// Reached both from the environment's session id and from logind's reply. Subscribing on this one
// object path keeps the Lock signals of other sessions out.
void LockController::onSessionPath(const QString& path)
{
    m_sessionPath = path;
    QDBusConnection::systemBus().connect(QString(), path, QStringLiteral("org.freedesktop.login1.Session"),
                                         QStringLiteral("Lock"), this, SLOT(onSessionLock()));
}

void LockController::onScreenSaverActiveChanged(bool active)
{
    if (active)
        lock();
}

void LockController::onSessionLock()
{
    lock();
}

// logind sends true before the suspend and false after the resume; only the first locks.
void LockController::onPrepareForSleep(bool start)
{
    if (start)
        lock();
}

// Qt delivers a key or mouse press to the native window object as well as to the widget. The
// isWidgetType tests skip the former and also make the casts to QWidget valid.
bool LockController::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::KeyPress: {
        auto* key = static_cast<QKeyEvent*>(event);
        // The combination must match exactly, so Ctrl+Shift+L does not lock. Returning true keeps
        // the key from the widget that had the focus.
        if (m_state == State::Open && key->keyCombination() == (Qt::CTRL | Qt::Key_L) && watched->isWidgetType()) {
            lock();
            return true;
        }
        // Any other key press counts as activity and restarts the idle time just like a mouse
        // press.
        [[fallthrough]];
    }
    case QEvent::MouseButtonPress:
        if (m_state == State::Open && m_idle.interval() > 0 && watched->isWidgetType())
            m_idle.start();
        break;
    case QEvent::Show:
        // A box opened while the lock is on its way (after another it answered) gets its safe
        // answer too, once it is running.
        if (m_state == State::Locking && watched->isWidgetType() && isBox(static_cast<QWidget*>(watched))) {
            // The box may be deleted before the queued call runs; the QPointer is null then and
            // the answer is skipped.
            QPointer<QWidget> box(static_cast<QWidget*>(watched));
            QMetaObject::invokeMethod(
                this,
                [box] {
                    if (box)
                        answerSafely(box);
                },
                Qt::QueuedConnection);
        }
        break;
    default: break;
    }
    return QObject::eventFilter(watched, event);
}

void LockController::answerOpenBoxes()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && isBox(w))
            answerSafely(w);
}

namespace {

// A style keeps a copy of the last item it laid out in a view (its text too) until another item
// comes, which after a lock may be never: hand it an empty item instead.
void forgetLastPaintedItem(QStyle* style)
{
    if (!style)
        return;
    QStyleOptionViewItem blank;
    blank.features = QStyleOptionViewItem::HasDisplay;
    style->subElementRect(QStyle::SE_ItemViewItemText, &blank, nullptr);
}

void forgetPaintedText()
{
    QToolTip::hideText();
    QSet<QStyle*> styles{QApplication::style()};
    for (QWidget* w : QApplication::allWidgets())
        styles.insert(w->style());
    for (QStyle* style : std::as_const(styles))
        forgetLastPaintedItem(style);
}

} // namespace

// Leaves out the main window, which lockDown() hides, and the boxes, which have been given their
// answers. Popups are closed last, in a loop because menus can be nested.
void LockController::closeOtherWindows()
{
    QWidget* main = qobject_cast<QWidget*>(m_mainObject.data());
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w == main || !w->isVisible() || isBox(w) || w->windowType() == Qt::Popup)
            continue;
        // A window may refuse to close, for instance in its close event; it is hidden instead so
        // that nothing stays on screen.
        if (!w->close())
            w->hide();
    }
    // An open context menu goes too.
    while (QWidget* popup = QApplication::activePopupWidget())
        popup->close();
}

void LockController::lock()
{
    if (m_state != State::Open)
        return;
    m_state = State::Locking;
    m_idle.stop();
    // A lock while the person works in another program must not take the keyboard from it.
    m_wasActive = QApplication::activeWindow() != nullptr;
    // While every window is away, the program must not end for want of one.
    m_quitOnLastWindowClosed = QGuiApplication::quitOnLastWindowClosed();
    QGuiApplication::setQuitOnLastWindowClosed(false);

    answerOpenBoxes();
    closeOtherWindows();
    if (m_main && m_mainObject)
        m_main->lockDown();
    clipboard::SecretClipboard::instance().clearIfOurs();
    clipboard::SecretClipboard::dropOwnSelection();
    forgetPaintedText();
    emit lockedDown();
    askWhenSettled();
}

// Repeats itself through m_settle every 10 ms until no box is open, answering again each time in
// case another has appeared.
void LockController::askWhenSettled()
{
    // The boxes answered above return only once their own loops unwind: ask after that, from
    // the program's own loop.
    if (ui::QtDialogs::openBoxes() > 0 || QApplication::activeModalWidget()) {
        answerOpenBoxes();
        m_settle.start();
        return;
    }
    QMetaObject::invokeMethod(this, &LockController::ask, Qt::QueuedConnection);
}

void LockController::ask()
{
    if (m_state != State::Locking)
        return;
    // The windows closed at the lock are deleted only when the loop that closed them gets back to
    // them, which the password box's own loop would put off until the unlock: delete them now,
    // with what they showed. Here, no event of theirs is being handled any more.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    forgetPaintedText();
    m_state = State::Asking;
    m_dialogs.setQuiet(!m_wasActive);
    const GateOutcome outcome = answerPasswordGate(m_dialogs, m_settings, m_settingsPath,
                                                   [this](const store::ConnectionSettings& connection) {
                                                       if (!m_mainObject && m_factory)
                                                           setMainWindow(m_factory());
                                                       if (m_main && m_mainObject)
                                                           m_main->restore(connection, m_dialogs.lastInputTyped());
                                                   });
    m_dialogs.setQuiet(false);
    if (outcome == GateOutcome::Failed) {
        end(1);
        return;
    }
    m_state = State::Open;
    QGuiApplication::setQuitOnLastWindowClosed(m_quitOnLastWindowClosed);
    if (m_idle.interval() > 0)
        m_idle.start();
    if (outcome == GateOutcome::SecretSheet)
        emit sheetShown();
    else
        emit unlocked();
}

// Leaves the state at Asking, so later triggers do nothing while the receiver of failed() ends the
// program.
void LockController::end(int status)
{
    // What the person typed goes with the program.
    QGuiApplication::setQuitOnLastWindowClosed(m_quitOnLastWindowClosed);
    emit failed(status);
}

} // namespace lock
