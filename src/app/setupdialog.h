// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

namespace ui {
class Dialogs;
}

namespace app {

// First-run set-up: the program password and the recovery password, each typed twice, then the
// vault is made. Shown only when there is no settings file yet.
class SetupDialog : public QDialog {
    Q_OBJECT
public:
    SetupDialog(ui::Dialogs& dialogs, QString settingsPath, QString databasePath, QWidget* parent = nullptr);
    ~SetupDialog() override;

    QLineEdit* txtprogram = nullptr;
    QLineEdit* txtprogram2 = nullptr;
    QLineEdit* txtsecret = nullptr;
    QLineEdit* txtsecret2 = nullptr;
    QPushButton* cmdcreate = nullptr;
    QPushButton* cmdcancel = nullptr;
    // Each password's strength as it is typed (zxcvbn's score and how long guessing it takes).
    QLabel* lblprogramstrength = nullptr;
    QLabel* lblsecretstrength = nullptr;

    // Checks the four fields and makes the vault; on success the dialog is accepted.
    void cmdcreate_Click();

private:
    void wipeFields();
    void showStrength(QLineEdit* field, QLabel* label);
    // Asks once whether to keep a password that is easy to guess; true when it may be used.
    bool acceptWeak(QLineEdit* field, const QString& password, bool& accepted);

    ui::Dialogs& m_dialogs;
    QString m_settingsPath;
    QString m_databasePath;
    bool m_programAccepted = false; // the person said to use the weak password typed
    bool m_secretAccepted = false;
};

} // namespace app
