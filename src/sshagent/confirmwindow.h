// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "agent.h"

#include <QDialog>
#include <QElapsedTimer>
#include <QTimer>

#include <functional>

class QPushButton;

namespace sshagent {

// Asks the person whether a program may use a key marked for confirmation. A press in its first
// second does nothing (a click or key meant for another window must not allow a login), and it
// answers No by itself when the agent stops waiting.
class ConfirmWindow : public QDialog {
    Q_OBJECT
public:
    ConfirmWindow(const Confirmation& question, std::function<void(bool)> answer, QWidget* parent = nullptr);
    ~ConfirmWindow() override;

    static constexpr int GuardMs = 1000;
    static QString questionText(const Confirmation& question);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void give(bool allowed);

    std::function<void(bool)> m_answer;
    QPushButton* m_allow = nullptr;
    QPushButton* m_deny = nullptr;
    QElapsedTimer m_shown;
    QTimer m_giveUp;
};

} // namespace sshagent
