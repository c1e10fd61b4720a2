// SPDX-License-Identifier: GPL-3.0-or-later
#include "confirmwindow.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace sshagent {

QString ConfirmWindow::questionText(const Confirmation& q)
{
    const QString program = q.caller.executable.empty() ? QStringLiteral("A program")
                                                        : QString::fromStdString(q.caller.executable);
    QString text = QStringLiteral("%1 (process %2) asks to use the SSH key \"%3\" (%4)")
                       .arg(program)
                       .arg(q.caller.pid)
                       .arg(QString::fromStdString(q.keyComment), QString::fromStdString(q.keyFingerprint));
    if (!q.destination.empty())
        text += QStringLiteral(" to log in to %1").arg(QString::fromStdString(q.destination));
    return text + QStringLiteral(".\n\nAllow it this once?");
}

ConfirmWindow::ConfirmWindow(const Confirmation& question, std::function<void(bool)> answer, QWidget* parent)
    : QDialog(parent), m_answer(std::move(answer))
{
    setObjectName(QStringLiteral("sshConfirmWindow"));
    setWindowTitle(QStringLiteral("Tresk: use of an SSH key"));
    setAttribute(Qt::WA_DeleteOnClose);
    auto* label = new QLabel(questionText(question), this);
    label->setObjectName(QStringLiteral("question"));
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    m_allow = new QPushButton(QStringLiteral("&Allow"), this);
    m_allow->setObjectName(QStringLiteral("allow"));
    m_deny = new QPushButton(QStringLiteral("&Deny"), this);
    m_deny->setObjectName(QStringLiteral("deny"));
    m_deny->setDefault(true);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_allow);
    buttons->addWidget(m_deny);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(label);
    layout->addLayout(buttons);
    connect(m_allow, &QPushButton::clicked, this, [this] { give(true); });
    connect(m_deny, &QPushButton::clicked, this, [this] { give(false); });
    connect(this, &QDialog::rejected, this, [this] { give(false); });
    m_giveUp.setSingleShot(true);
    m_giveUp.setInterval(60000);
    connect(&m_giveUp, &QTimer::timeout, this, [this] { give(false); });
    m_giveUp.start();
    m_shown.start();
}

ConfirmWindow::~ConfirmWindow()
{
    if (m_answer)
        m_answer(false);
}

void ConfirmWindow::keyPressEvent(QKeyEvent* event)
{
    if (m_shown.elapsed() < GuardMs && event->key() != Qt::Key_Escape) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void ConfirmWindow::give(bool allowed)
{
    // Allow counts only after the first second; Deny always does.
    if (allowed && m_shown.elapsed() < GuardMs)
        return;
    if (auto answer = std::exchange(m_answer, nullptr))
        answer(allowed);
    close();
}

} // namespace sshagent
