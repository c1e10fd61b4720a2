// SPDX-License-Identifier: GPL-3.0-or-later
#include "codewindow.h"

#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <climits>

namespace otpui {

// Shows the current two-factor code of one setting and keeps it up to date. The constructor builds
// the widgets, starts a repeating timer and calls refresh once; each later tick recomputes the
// code from m_setting and m_clock. The plain code stays in m_code, which Copy sends out, while
// groupedCode adds spaces only to what the labels show. The widgets must exist before the first
// refresh, since it writes to them unchecked.
QString groupedCode(const QString& code)
{
    const qsizetype n = code.size();
    // The length is tested first, so at(0) is not reached on an empty string. It also keeps a
    // five-character code that starts with a digit in one piece.
    if (n < 6 || !code.at(0).isDigit())
        return code; // Steam's five characters read as one word
    if (n == 9)
        return code.mid(0, 3) + QLatin1Char(' ') + code.mid(3, 3) + QLatin1Char(' ') + code.mid(6);
    // Rounds up, so an odd length gets the longer group first: "1234567" becomes "1234 567", and
    // six digits split three and three.
    const qsizetype half = (n + 1) / 2;
    return code.left(half) + QLatin1Char(' ') + code.mid(half);
}

// The setting is copied, but the clock is held by reference and must outlive the window.
CodeWindow::CodeWindow(const otp::OtpSetting& setting, const QString& recordName, const otp::Clock& clock,
                       QWidget* parent)
    : QDialog(parent), m_setting(setting), m_clock(clock)
{
    setObjectName(QStringLiteral("frmOtpCode"));
    setWindowTitle(QStringLiteral("Two-Factor Code"));
    setAccessibleName(QStringLiteral("Two-Factor Code"));
    // Wide enough for the window manager to show the whole title over the code.
    setMinimumWidth(fontMetrics().horizontalAdvance(windowTitle()) * 2 + 96);

    auto* layout = new QVBoxLayout(this);
    auto* name = new QLabel(recordName.isEmpty() ? setting.displayName() : recordName, this);
    name->setObjectName(QStringLiteral("recordLabel"));
    name->setAccessibleName(QStringLiteral("Record"));
    layout->addWidget(name);

    m_codeLabel = new QLabel(this);
    m_codeLabel->setObjectName(QStringLiteral("codeLabel"));
    m_codeLabel->setAccessibleName(QStringLiteral("Two-factor code"));
    m_codeLabel->setAlignment(Qt::AlignCenter);
    m_codeLabel->setTextInteractionFlags(Qt::NoTextInteraction); // copied only through Copy, as a secret
    QFont big = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    big.setPointSize(28);
    big.setBold(true);
    m_codeLabel->setFont(big);
    layout->addWidget(m_codeLabel);

    m_secondsBar = new QProgressBar(this);
    m_secondsBar->setObjectName(QStringLiteral("secondsBar"));
    m_secondsBar->setAccessibleName(QStringLiteral("Seconds left"));
    m_secondsBar->setFormat(QStringLiteral("%v s"));
    m_secondsBar->setVisible(setting.type() == otp::Type::Totp);
    layout->addWidget(m_secondsBar);

    m_nextLabel = new QLabel(this);
    m_nextLabel->setObjectName(QStringLiteral("nextCodeLabel"));
    m_nextLabel->setAccessibleName(QStringLiteral("Next code"));
    m_nextLabel->setAlignment(Qt::AlignCenter);
    m_nextLabel->setVisible(false);
    layout->addWidget(m_nextLabel);

    auto* buttons = new QDialogButtonBox(this);
    m_copyButton = buttons->addButton(QStringLiteral("&Copy"), QDialogButtonBox::ActionRole);
    m_copyButton->setObjectName(QStringLiteral("copyButton"));
    m_copyButton->setAccessibleName(QStringLiteral("Copy"));
    auto* close = buttons->addButton(QDialogButtonBox::Close);
    close->setObjectName(QStringLiteral("closeButton"));
    close->setAccessibleName(QStringLiteral("Close"));
    connect(m_copyButton, &QPushButton::clicked, this, [this] { emit copyRequested(m_code); });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);

    connect(&m_timer, &QTimer::timeout, this, &CodeWindow::refresh);
    m_timer.start(250);
    // Fills the window at once instead of leaving it blank until the first tick.
    refresh();
}

void CodeWindow::refresh()
{
    const otp::CodeNow now = otp::codeNow(m_setting, m_clock);
    m_code = now.code;
    m_codeLabel->setText(groupedCode(now.code));
    if (m_setting.type() == otp::Type::Totp) {
        // The range goes in before the value, because a progress bar ignores a value outside its
        // range. Both are capped in 64 bits before they are narrowed to int.
        m_secondsBar->setRange(0, int(qMin<quint64>(now.period, INT_MAX)));
        m_secondsBar->setValue(int(qMin<quint64>(now.secondsLeft, INT_MAX)));
        const bool soon = now.secondsLeft <= NextCodeSeconds;
        m_nextLabel->setText(QStringLiteral("Next: %1").arg(groupedCode(now.next)));
        m_nextLabel->setVisible(soon);
    }
}

} // namespace otpui
