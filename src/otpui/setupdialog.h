// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "otp/otpsetting.h"
#include "otp/qrreader.h"

#include <QDialog>

#include <functional>
#include <optional>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QSpinBox;

namespace otpui {

// "Set Up Two-Factor Code…": paste an otpauth address or a Base32 secret (with issuer, account,
// kind, algorithm, digits and period to choose), or read a QR code from a picture file, the
// clipboard or the screen (choosing among several), or remove the record's setting. It only
// answers; the caller keeps the result pending with the record's other fields.
class SetupDialog : public QDialog {
    Q_OBJECT
public:
    enum class Outcome { None, Set, Removed };

    // current: the record's setting, if it has one (its secret is kept unless a new one is
    // given, and never shown). The names fill the issuer and account when nothing else does.
    SetupDialog(const std::optional<otp::OtpSetting>& current, const QString& defaultIssuer,
                const QString& defaultAccount, QWidget* parent = nullptr);

    // After exec() returned Accepted: what to do with the record.
    Outcome outcome() const { return m_outcome; }
    const otp::OtpSetting& setting() const { return m_result; } // when Set
    QString uri() const { return m_result.toUri(); }            // when Set; holds the secret

    // Seams for tests: choosing the picture file, reading the screen.
    std::function<QString()> chooseFile;
    std::function<QList<otp::QrCode>()> readScreen;

    // What the dialog says now (why input is refused, what was found), empty when all is well.
    QString message() const;

public slots:
    void readFromFile();
    void readFromClipboard();
    void readFromScreen();
    void accept() override;

private:
    void secretEdited(const QString& text);
    void offer(const QList<otp::QrCode>& codes, const QString& nothingFound);
    void offerText(const QString& text);
    void fill(const otp::OtpSetting& s);
    void kindChanged();
    void choiceMade();
    void say(const QString& text);
    otp::OtpSetting build() const; // throws core::Error

    std::optional<otp::OtpSetting> m_current;
    QList<otp::OtpSetting> m_choices;
    std::optional<otp::OtpSetting> m_chosen; // from a QR code, the clipboard or a pasted address
    otp::OtpSetting m_result;
    Outcome m_outcome = Outcome::None;

    QLineEdit* m_secretEdit;
    QCheckBox* m_showSecret;
    QLabel* m_secretPreview; // what "Show" shows: the secret's ends, never the whole of it
    void showPreview();
    QLineEdit* m_issuerEdit;
    QLineEdit* m_accountEdit;
    QComboBox* m_kindCombo;
    QComboBox* m_algorithmCombo;
    QSpinBox* m_digitsSpin;
    QSpinBox* m_periodSpin;
    QLineEdit* m_counterEdit;
    QLabel* m_choiceLabel;
    QListWidget* m_choiceList;
    QLabel* m_messageLabel;
    QPushButton* m_removeButton;
};

} // namespace otpui
