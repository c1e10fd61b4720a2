// SPDX-License-Identifier: GPL-3.0-or-later
#include "approvalwindow.h"

#include <QDialogButtonBox>
#include <QEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace approval {

// Builds the question window and decides when its answers count. event() passes changes of
// visibility, activation and window state to rearm(), which disarms the buttons and restarts the
// timer; only the timeout arms them, through setArmed(). A click on an armed button goes to
// choose(), while Escape and closing the window go to done(), which records a Deny. Both finish
// through QDialog::done() and then emit answered().
ApprovalWindow::ApprovalWindow(const Peer& peer, const Question& question, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowStaysOnTopHint)
{
    setObjectName(QStringLiteral("frmapproval"));
    setWindowTitle(question.title);
    auto* layout = new QVBoxLayout(this);

    auto* program = new QLabel(QStringLiteral("Asking: %1").arg(peer.describe()), this);
    program->setObjectName(QStringLiteral("lblprogram"));
    program->setWordWrap(true);
    program->setTextFormat(Qt::PlainText); // a path is the program's to choose: never markup
    layout->addWidget(program);
    // isBrowser() also holds when the parent program is a browser, so a helper started by Chromium
    // draws no warning.
    if (question.expectsBrowser && !peer.isBrowser()) {
        auto* warning = new QLabel(QStringLiteral("This is not a browser. Deny unless you know why this program asks."),
                                   this);
        warning->setObjectName(QStringLiteral("lblnotabrowser"));
        warning->setWordWrap(true);
        QFont bold = warning->font();
        bold.setBold(true);
        warning->setFont(bold);
        layout->addWidget(warning);
    }
    auto* asked = new QLabel(question.asked, this);
    asked->setObjectName(QStringLiteral("lblquestion"));
    asked->setWordWrap(true);
    asked->setTextFormat(Qt::PlainText);
    layout->addWidget(asked);

    m_doorArea = new QVBoxLayout;
    layout->addLayout(m_doorArea);

    m_wait = new QLabel(QStringLiteral("The answers wake up a moment after this window is in front."), this);
    m_wait->setObjectName(QStringLiteral("lblwait"));
    layout->addWidget(m_wait);

    auto* box = new QDialogButtonBox(this);
    auto add = [&](const QString& text, const char* name, QDialogButtonBox::ButtonRole role, Answer answer) {
        QPushButton* b = box->addButton(text, role);
        b->setObjectName(QLatin1String(name));
        // QDialog makes its push buttons auto-default, and a focused one would then take Enter in
        // place of Deny.
        b->setAutoDefault(false);
        connect(b, &QPushButton::clicked, this, [this, answer] { choose(answer); });
        m_buttons << b;
        return b;
    };
    if (question.choices == Choices::AllowDeny) {
        add(QStringLiteral("&Allow"), "cmdallow", QDialogButtonBox::AcceptRole, Answer::AllowOnce);
    } else {
        add(QStringLiteral("&Allow once"), "cmdallow", QDialogButtonBox::AcceptRole, Answer::AllowOnce);
        add(QStringLiteral("Always for this &program"), "cmdalways", QDialogButtonBox::AcceptRole, Answer::Always);
    }
    // Enter must not allow by accident: the safe answer is the default.
    QPushButton* deny = add(QStringLiteral("&Deny"), "cmdrefuse", QDialogButtonBox::RejectRole, Answer::Deny);
    deny->setDefault(true);
    layout->addWidget(box);

    m_timer.setSingleShot(true);
    // The state is tested again at the timeout, so a timer that fires late cannot arm a hidden or
    // inactive window.
    connect(&m_timer, &QTimer::timeout, this, [this] { setArmed(isVisible() && isActiveWindow() && !isMinimized()); });
    setArmed(false);
}

bool ApprovalWindow::event(QEvent* e)
{
    const bool handled = QDialog::event(e);
    switch (e->type()) {
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::WindowActivate:
    case QEvent::WindowDeactivate:
    case QEvent::WindowStateChange: rearm(); break;
    default: break;
    }
    return handled;
}

// With a delay of 1000 ms, a window shown at 0, deactivated at 600 and active again at 700 arms at
// 1700, not at 1000.
void ApprovalWindow::rearm()
{
    // Any break in being visible and active starts the wait from nothing.
    setArmed(false);
    m_timer.stop();
    if (isVisible() && isActiveWindow() && !isMinimized())
        m_timer.start(ArmDelayMs);
}

void ApprovalWindow::setArmed(bool armed)
{
    m_armed = armed;
    // Disabled buttons take no click, no Alt shortcut and no Enter.
    for (QPushButton* b : std::as_const(m_buttons))
        b->setEnabled(armed);
    m_wait->setVisible(!armed);
}

void ApprovalWindow::choose(Answer answer)
{
    // QDialog::done() hides the window and the Hide event disarms it, so a second call for the
    // same question stops here.
    if (!m_armed)
        return;
    m_answer = answer;
    // The base version is called by name, because the override below would turn the answer into a
    // Deny. m_answer is set first, since slots run by this call may read answer().
    QDialog::done(answer == Answer::Deny ? QDialog::Rejected : QDialog::Accepted);
    emit answered(answer);
}

// isVisible() has to be read before the base call hides the window; ending a window that is
// already hidden emits nothing.
void ApprovalWindow::done(int)
{
    // Escape, the window's close button, or the door closing it: a Deny, which needs no wait.
    const bool wasOpen = isVisible();
    m_answer = Answer::Deny;
    QDialog::done(QDialog::Rejected);
    if (wasOpen)
        emit answered(Answer::Deny);
}

} // namespace approval
