// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "store/settings.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <functional>

namespace ui {
class Dialogs;
}

namespace lock {

// The main window's part in a lock: give up everything the vault opened, keeping only what the
// person typed (in guarded memory), and take it back after the program password.
class Lockable {
public:
    virtual ~Lockable() = default;
    // Hides the window, empties every box, closes the record source and the connection.
    virtual void lockDown() = 0;
    // Opens the record source again on the same record and shows the window as it was (never
    // minimised), taking the keyboard only when `activate` (the person just typed the password);
    // throws core::Error when the vault cannot be opened.
    virtual void restore(const store::ConnectionSettings& connection, bool activate) = 0;
    virtual QObject* lockableObject() = 0;
};

// Locks Tresk after the idle time, when the session locks or its screen saver starts, before a
// suspend, or at once on Ctrl+L in any window; then asks the start-up password box again.
class LockController : public QObject {
    Q_OBJECT
public:
    enum class State { Open, Locking, Asking };
    using MainWindowFactory = std::function<Lockable*()>;

    LockController(ui::Dialogs& dialogs, store::Settings settings, QString settingsPath, QObject* parent = nullptr);
    ~LockController() override;

    // The main window to lock; when it has gone (the recovery sheet was opened at start), the
    // factory makes a new one for the program password.
    void setMainWindow(Lockable* window);
    void setMainWindowFactory(MainWindowFactory factory) { m_factory = std::move(factory); }

    // Starts the idle time and listens on the buses (as the preferences say).
    void start();
    State state() const { return m_state; }
    void setIdleInterval(std::chrono::milliseconds interval); // tests; the preference otherwise
    // Time left before the idle lock; negative when it is not running.
    int idleRemainingMs() const { return m_idle.isActive() ? m_idle.remainingTime() : -1; }
    int idleIntervalMs() const { return m_idle.interval(); }
    // The login session whose Lock signal locks, once known.
    QString sessionPath() const { return m_sessionPath; }

public slots:
    // The one way in for every trigger; does nothing while already locked.
    void lock();

signals:
    void lockedDown();       // everything is closed; the password box comes next
    void unlocked();         // the program password brought the main window back
    void sheetShown();       // the recovery password showed the recovery sheet
    void failed(int status); // three wrong answers (or the vault would not open): the program must end

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
    // D-Bus signals are delivered by slot name.
    void onScreenSaverActiveChanged(bool active);
    void onSessionLock();
    void onPrepareForSleep(bool start);
    void onSessionPath(const QString& path);

private:
    void listenOnBuses();
    void answerOpenBoxes();
    void closeOtherWindows();
    void askWhenSettled();
    void ask();
    void end(int status);

    ui::Dialogs& m_dialogs;
    store::Settings m_settings;
    QString m_settingsPath;
    QPointer<QObject> m_mainObject;
    Lockable* m_main = nullptr;
    MainWindowFactory m_factory;
    State m_state = State::Open;
    QTimer m_idle;
    QTimer m_settle;
    bool m_quitOnLastWindowClosed = true;
    bool m_wasActive = false; // a Tresk window had the keyboard when the lock came
    QString m_sessionPath;
};

// Answers a box the lock found open, or one opened while it locks, with its answer that writes
// and deletes nothing (No, OK, Cancel).
void answerSafely(QWidget* box);

} // namespace lock
