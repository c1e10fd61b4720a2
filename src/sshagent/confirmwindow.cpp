// SPDX-License-Identifier: GPL-3.0-or-later
#include "confirmwindow.h"

namespace sshagent {

QString ConfirmWindow::questionText(const Confirmation& q)
{
    QString text = QStringLiteral("It asks to use the SSH key \"%1\" (%2)")
                       .arg(QString::fromStdString(q.keyComment), QString::fromStdString(q.keyFingerprint));
    if (!q.destination.empty())
        text += QStringLiteral(" to log in to %1").arg(QString::fromStdString(q.destination));
    return text + QStringLiteral(".\nAllow it only if you have just started that yourself.");
}

ConfirmWindow::ConfirmWindow(const Confirmation& question, std::function<void(bool)> answer, QWidget* parent)
    : approval::ApprovalWindow(
        question.caller.peer,
        {QStringLiteral("Tresk - Use an SSH Key"), questionText(question), Choices::AllowDeny, false}, parent),
      m_answer(std::move(answer))
{
    setObjectName(QStringLiteral("frmsshconfirm"));
    setAttribute(Qt::WA_DeleteOnClose);
    connect(this, &approval::ApprovalWindow::answered, this, [this](Answer a) { give(a != Answer::Deny); });
    m_giveUp.setSingleShot(true);
    m_giveUp.setInterval(60000);
    connect(&m_giveUp, &QTimer::timeout, this, [this] { reject(); });
    m_giveUp.start();
}

ConfirmWindow::~ConfirmWindow()
{
    give(false);
}

void ConfirmWindow::give(bool allowed)
{
    if (auto answer = std::exchange(m_answer, nullptr))
        answer(allowed);
}

} // namespace sshagent
