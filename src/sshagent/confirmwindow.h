// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "agent.h"

#include "access/approvalwindow.h"

#include <QTimer>

#include <functional>

namespace sshagent {

// Tresk's approval window asking whether a program may use a key marked for confirmation: it
// names the caller, the key and where it logs in. The approval window's answers are inert for
// its first second; a question left alone is refused when the agent stops waiting.
class ConfirmWindow : public approval::ApprovalWindow {
    Q_OBJECT
public:
    ConfirmWindow(const Confirmation& question, std::function<void(bool)> answer, QWidget* parent = nullptr);
    // A window that goes unanswered (the program ends) refuses.
    ~ConfirmWindow() override;

    static QString questionText(const Confirmation& question);

private:
    void give(bool allowed);

    std::function<void(bool)> m_answer;
    QTimer m_giveUp;
};

} // namespace sshagent
