// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "peer.h"

#include <QDialog>
#include <QTimer>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace approval {

// The one window that asks the person whether another program may have a secret. It names the
// program from what the kernel says of it, says plainly when that is not a browser where a browser
// is expected, and shows what is asked. Its answers are inert until the window has been on screen
// and active for ArmDelayMs without a break, so that a program that pops it up and presses Enter
// or Alt+A at once (xdotool and the like) gets nothing; losing activation starts the wait again.
// Closing it or Escape is a Deny, at any time.
class ApprovalWindow : public QDialog {
    Q_OBJECT
public:
    enum class Choices {
        AllowDeny,      // "Allow" / "Deny"
        OnceAlwaysDeny, // "Allow once" / "Always for this program" / "Deny"
    };
    enum class Answer { Deny, AllowOnce, Always };
    static constexpr int ArmDelayMs = 1000;

    struct Question {
        QString title; // the window's title, "Tresk - …"
        QString asked; // what the program asks for, in words of the door
        Choices choices = Choices::OnceAlwaysDeny;
        bool expectsBrowser = false; // say so plainly when the program is not one
    };

    ApprovalWindow(const Peer& peer, const Question& question, QWidget* parent = nullptr);

    // Where a door adds its own widgets, between the question and the answers.
    QVBoxLayout* doorArea() const { return m_doorArea; }
    // The answers take effect now (the window has been visible and active long enough).
    bool isArmed() const { return m_armed; }
    Answer answer() const { return m_answer; }

signals:
    void answered(approval::ApprovalWindow::Answer answer);

protected:
    bool event(QEvent* event) override;
    void done(int result) override;

private:
    void rearm();
    void setArmed(bool armed);
    void choose(Answer answer);

    QVBoxLayout* m_doorArea = nullptr;
    QList<QPushButton*> m_buttons;
    QLabel* m_wait = nullptr;
    QTimer m_timer;
    bool m_armed = false;
    Answer m_answer = Answer::Deny;
};

} // namespace approval
