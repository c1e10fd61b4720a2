// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>

namespace clipboard {

// The MIME type desktop clipboard managers read to keep an entry out of their history.
inline constexpr char PasswordManagerHint[] = "x-kde-passwordManagerHint";

// Every copy Tresk makes of record text goes through here: marked secret, and cleared after the
// clear time, on lock and on exit, but only while the clipboard still holds exactly that copy.
class SecretClipboard : public QObject {
    Q_OBJECT
public:
    // The one instance of the process, made on first use; needs a QGuiApplication.
    static SecretClipboard& instance();

    // Zero means never by time (lock and exit still clear).
    void setClearAfter(std::chrono::milliseconds after) { m_clearAfter = after; }
    std::chrono::milliseconds clearAfter() const { return m_clearAfter; }

    // Puts text on the clipboard marked secret and starts the clear time. Empty text copies nothing.
    void copy(const QString& text);
    // Clears the clipboard if it still holds this process's last copy. Returns whether it did.
    bool clearIfOurs();
    // Gives up X11's primary selection while this process holds it (text selected in one of its
    // boxes), so that it keeps no record text to hand out after a lock.
    static void dropOwnSelection();
    // Whether the clipboard still holds this process's last copy.
    bool holdsOurCopy() const;
    // Whether the clear time is still running.
    bool clearPending() const { return m_timer.isActive(); }

signals:
    void cleared(); // the clear time ran out, or clearIfOurs cleared

private:
    explicit SecretClipboard(QObject* parent);
    void onDataChanged();
    static QByteArray digest(const QString& text);

    QTimer m_timer;
    std::chrono::milliseconds m_clearAfter{20000};
    QByteArray m_digest; // of the text we put there; empty when it is no longer ours
    bool m_setting = false;
};

} // namespace clipboard
