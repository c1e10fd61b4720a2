// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "otp/otpcode.h"
#include "otp/otpsetting.h"

#include <QDialog>
#include <QTimer>

class QLabel;
class QProgressBar;
class QPushButton;

namespace otpui {

// "Show Two-Factor Code…": the current code in large digits, the seconds it has left as a bar,
// and in its last five seconds the code that follows. Esc closes it.
class CodeWindow : public QDialog {
    Q_OBJECT
public:
    static constexpr quint64 NextCodeSeconds = 5;

    CodeWindow(const otp::OtpSetting& setting, const QString& recordName, const otp::Clock& clock = otp::systemClock(),
               QWidget* parent = nullptr);

    // The code as it is copied (no spaces); the window shows it in groups.
    QString currentCode() const { return m_code; }

public slots:
    // Reads the clock again; a timer calls it several times a second.
    void refresh();

signals:
    // Copy was pressed: the caller puts the code on the clipboard as a secret.
    void copyRequested(const QString& code);

private:
    otp::OtpSetting m_setting;
    const otp::Clock& m_clock;
    QTimer m_timer;
    QString m_code;
    QLabel* m_codeLabel;
    QProgressBar* m_secondsBar;
    QLabel* m_nextLabel;
    QPushButton* m_copyButton;
};

// A code as the window shows it: in groups of three or four for the eye.
QString groupedCode(const QString& code);

} // namespace otpui
