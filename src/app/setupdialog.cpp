// SPDX-License-Identifier: GPL-3.0-or-later
#include "setupdialog.h"

#include "core/error.h"
#include "core/secure.h"
#include "passwords/strength.h"
#include "store/settings.h"
#include "store/vault.h"
#include "ui/dialogs.h"
#include "ui/resources.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFormLayout>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace app {

namespace {

// Collects the two first-run passwords and makes the vault from them. Typing in a main field
// updates its strength label and withdraws any earlier consent to a weak password. The Create
// Vault button runs cmdcreate_Click, which checks the fields, has acceptWeak ask about guessable
// passwords, calls store::createVault and only then accepts the dialog. After a refusal the fields
// keep their text, so the person can correct it and try again.
QLineEdit* passwordField(QWidget* parent, const char* name)
{
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QLatin1String(name));
    edit->setEchoMode(QLineEdit::Password);
    edit->setMinimumWidth(220);
    return edit;
}

} // namespace

SetupDialog::SetupDialog(ui::Dialogs& dialogs, QString settingsPath, QString databasePath, QWidget* parent)
    : QDialog(parent), m_dialogs(dialogs), m_settingsPath(std::move(settingsPath)),
      m_databasePath(std::move(databasePath))
{
    setObjectName(QStringLiteral("SetupDialog"));
    setWindowTitle(QStringLiteral("Tresk Set-up"));
    setWindowIcon(ui::programIcon());

    auto* intro = new QLabel(this);
    intro->setObjectName(QStringLiteral("lblintro"));
    intro->setWordWrap(true);
    intro->setTextFormat(Qt::PlainText);
    intro->setText(QStringLiteral("Welcome to Tresk. Choose two different passwords.\n\n"
                                  "The program password opens Tresk every day.\n"
                                  "The recovery password opens a sheet that shows all of Tresk's passwords, "
                                  "including the database password; keep it somewhere safe.\n\n"
                                  "Neither can be recovered if both are forgotten."));

    txtprogram = passwordField(this, "txtprogram");
    txtprogram2 = passwordField(this, "txtprogram2");
    txtsecret = passwordField(this, "txtsecret");
    txtsecret2 = passwordField(this, "txtsecret2");

    txtprogram->setAccessibleName(QStringLiteral("Program password"));
    txtprogram2->setAccessibleName(QStringLiteral("Program password again"));
    txtsecret->setAccessibleName(QStringLiteral("Recovery password"));
    txtsecret2->setAccessibleName(QStringLiteral("Recovery password again"));

    const auto strengthLabel = [this](const char* name) {
        auto* l = new QLabel(this);
        l->setObjectName(QLatin1String(name));
        l->setTextFormat(Qt::PlainText);
        l->setWordWrap(true);
        return l;
    };
    lblprogramstrength = strengthLabel("lblprogramstrength");
    lblsecretstrength = strengthLabel("lblsecretstrength");
    // A screen reader hears the strength with the field it belongs to.
    connect(txtprogram, &QLineEdit::textChanged, this, [this] {
        // Consent belongs to the exact text it was given for; after any edit acceptWeak must judge
        // the password anew.
        m_programAccepted = false;
        showStrength(txtprogram, lblprogramstrength);
    });
    connect(txtsecret, &QLineEdit::textChanged, this, [this] {
        // Kept apart from the program password's flag, so consent to one weak password never
        // covers the other.
        m_secretAccepted = false;
        showStrength(txtsecret, lblsecretstrength);
    });

    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("Program password:"), txtprogram);
    form->addRow(QString(), lblprogramstrength);
    form->addRow(QStringLiteral("Program password again:"), txtprogram2);
    form->addRow(QStringLiteral("Recovery password:"), txtsecret);
    form->addRow(QString(), lblsecretstrength);
    form->addRow(QStringLiteral("Recovery password again:"), txtsecret2);

    // Plain text, because a path may contain characters that QLabel would otherwise read as
    // markup.
    auto* where = new QLabel(this);
    where->setObjectName(QStringLiteral("lblwhere"));
    where->setWordWrap(true);
    where->setTextFormat(Qt::PlainText);
    where->setText(QStringLiteral("The database will be %1\nand its settings %2")
                       .arg(QDir::toNativeSeparators(m_databasePath), QDir::toNativeSeparators(m_settingsPath)));

    auto* buttons = new QDialogButtonBox(this);
    cmdcreate = buttons->addButton(QStringLiteral("Create Vault"), QDialogButtonBox::AcceptRole);
    cmdcreate->setObjectName(QStringLiteral("cmdcreate"));
    cmdcancel = buttons->addButton(QDialogButtonBox::Cancel);
    cmdcancel->setObjectName(QStringLiteral("cmdcancel"));
    // The button box's own accepted signal is not connected: a click must pass the checks and make
    // the vault before the dialog may close as accepted.
    connect(cmdcreate, &QPushButton::clicked, this, &SetupDialog::cmdcreate_Click);
    connect(cmdcancel, &QPushButton::clicked, this, &QDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(intro);
    layout->addLayout(form);
    layout->addWidget(where);
    layout->addWidget(buttons);
}

SetupDialog::~SetupDialog()
{
    // Covers Cancel and closing the window as well. The fields are child widgets, which the base
    // class deletes only after this body, so they can still be used here.
    wipeFields();
}

// Clearing a filled main field also fires textChanged, which empties its strength label and resets
// its consent flag.
void SetupDialog::wipeFields()
{
    for (QLineEdit* e : {txtprogram, txtprogram2, txtsecret, txtsecret2})
        if (e)
            e->clear();
}

void SetupDialog::showStrength(QLineEdit* field, QLabel* label)
{
    QString typed = field->text();
    // An empty field shows no rating at all, and the old description is removed so that a screen
    // reader does not read out a stale one.
    if (typed.isEmpty()) {
        label->clear();
        field->setAccessibleDescription(QString());
        return;
    }
    const QString text = QStringLiteral("Strength: ") + passwords::strengthPhrase(passwords::estimateStrength(typed))
                         + '.';
    // Only the estimate's wording is needed from here on, so the local password text is wiped
    // before the widgets are updated.
    core::wipe(typed);
    label->setText(text);
    field->setAccessibleDescription(text);
    // A strength that wraps onto more lines makes the window taller instead of being clipped.
    if (QLayout* l = layout()) {
        // Makes the layout take in the new label text first; otherwise the height read next could
        // still be that of the old text.
        l->activate();
        // Wrapped labels make the height depend on the width, so it is worked out for the present
        // width. If 380 is needed and the window is 350 high, it grows to 380; if 300 is needed,
        // it stays at 350, as this never shrinks it.
        const int needed = l->hasHeightForWidth() ? l->totalHeightForWidth(width()) : l->totalMinimumSize().height();
        if (height() < needed)
            resize(width(), needed);
    }
}

// The accepted argument refers to one of the two member flags, so a yes lasts across clicks: when
// createVault fails and the person tries again, the question is not repeated. A strong enough
// password passes without setting the flag.
bool SetupDialog::acceptWeak(QLineEdit* field, const QString& password, bool& accepted)
{
    if (accepted)
        return true;
    const passwords::Strength strength = passwords::estimateStrength(password);
    if (!passwords::tooWeakForVault(strength))
        return true;
    const int answer = m_dialogs.msgBox(QStringLiteral("This password could be guessed in %1. Use it anyway?")
                                            .arg(passwords::crackTimePhrase(strength.guesses)),
                                        ui::MB_YESNO_QUESTION, QStringLiteral("Tresk Set-up"));
    // Anything other than a yes counts as a no and returns the focus to the field to be changed.
    accepted = answer == ui::IDYES;
    if (!accepted)
        field->setFocus();
    return accepted;
}

void SetupDialog::cmdcreate_Click()
{
    QString program = txtprogram->text();
    QString secret = txtsecret->text();
    // Both local copies are wiped before the message box opens, so they do not linger while it
    // waits for an answer. A caller must return straight after this, since program and secret are
    // no longer usable.
    auto refuse = [&](const QString& why, QLineEdit* focus) {
        core::wipe(program);
        core::wipe(secret);
        m_dialogs.msgBox(why, ui::MB_ICONERROR, QStringLiteral("Error"));
        focus->setFocus();
    };
    // The order matters: two empty fields would match each other, so emptiness is tested before
    // equality. With "abc" and "abd" the focus goes to the repeat field. The comparison between
    // the two passwords comes last, when each is known to be filled and confirmed.
    if (program.isEmpty())
        return refuse(QStringLiteral("Please type a program password."), txtprogram);
    if (program != txtprogram2->text())
        return refuse(QStringLiteral("The two program passwords differ. Please type them again."), txtprogram2);
    if (secret.isEmpty())
        return refuse(QStringLiteral("Please type a recovery password."), txtsecret);
    if (secret != txtsecret2->text())
        return refuse(QStringLiteral("The two recovery passwords differ. Please type them again."), txtsecret2);
    if (program == secret)
        return refuse(QStringLiteral("The program password and the recovery password must differ."), txtsecret);
    // The second question is asked only if the first password passes. If the person accepts a weak
    // program password but declines the recovery one, the next click asks about the recovery
    // password alone, unless the program password was edited.
    if (!acceptWeak(txtprogram, program, m_programAccepted) || !acceptWeak(txtsecret, secret, m_secretAccepted)) {
        core::wipe(program);
        core::wipe(secret);
        return;
    }
    try {
        // The key derivation takes a moment: the dialog stays, busy, until the vault is made.
        QApplication::setOverrideCursor(Qt::WaitCursor);
        // Disabled before events are processed, so that the button cannot start a second vault
        // while this one is being made.
        setEnabled(false);
        QApplication::processEvents(QEventLoop::ExcludeUserInputEvents); // the cursor shows now
        store::createVault(m_settingsPath, m_databasePath, program, secret);
        setEnabled(true);
        QApplication::restoreOverrideCursor();
    } catch (const core::Error& e) {
        // Undone before the message appears: the wait cursor would otherwise stay over the box,
        // and a disabled field could not take the focus. Each override cursor set needs exactly
        // one restore.
        setEnabled(true);
        QApplication::restoreOverrideCursor();
        return refuse(e.text(), txtprogram);
    }
    core::wipe(program);
    core::wipe(secret);
    wipeFields();
    // Ends exec() with Accepted, which runTresk requires before it goes on to load the new
    // settings.
    accept();
}

} // namespace app
