// SPDX-License-Identifier: GPL-3.0-or-later
#include "questions.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace browser {

namespace {

// Builds the window that asks whether a browser may connect, and hands back the name typed there.
// The constructor takes its two buttons from answers(), which ties them to QDialog::accept and
// QDialog::reject, so the decision reaches the caller as the dialog's result. chosenName() has to
// be read while the window still exists.
QDialogButtonBox* answers(QDialog* dialog, const QString& yes, const QString& no, const char* yesName)
{
    auto* box = new QDialogButtonBox(dialog);
    QPushButton* accept = box->addButton(yes, QDialogButtonBox::AcceptRole);
    accept->setObjectName(QLatin1String(yesName));
    QPushButton* refuse = box->addButton(no, QDialogButtonBox::RejectRole);
    refuse->setObjectName(QStringLiteral("cmdrefuse"));
    // Enter must not allow by accident: the safe answer is the default.
    refuse->setDefault(true);
    refuse->setAutoDefault(true);
    // With auto-default on, this button would become the default as soon as it had the focus, and
    // Enter would then allow.
    accept->setAutoDefault(false);
    QObject::connect(box, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(box, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    return box;
}

} // namespace

AssociationWindow::AssociationWindow(const QString& proposedName, QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("frmbrowserassociate"));
    setWindowTitle(QStringLiteral("Tresk - Connect a Browser"));
    auto* layout = new QVBoxLayout(this);
    auto* text = new QLabel(QStringLiteral("A browser asks to fill logins from Tresk.\n"
                                           "Allow it only if you have just asked for this in your browser."),
                            this);
    text->setObjectName(QStringLiteral("lblquestion"));
    layout->addWidget(text);
    auto* label = new QLabel(QStringLiteral("Name of this browser:"), this);
    layout->addWidget(label);
    m_name = new QLineEdit(proposedName, this);
    m_name->setObjectName(QStringLiteral("txtbrowsername"));
    // The same limit of 60 at which Server::dispatch cuts a proposed name.
    m_name->setMaxLength(60);
    label->setBuddy(m_name);
    layout->addWidget(m_name);
    layout->addWidget(answers(this, QStringLiteral("&Allow"), QStringLiteral("&Refuse"), "cmdallow"));
}

QString AssociationWindow::chosenName() const
{
    // Outer spaces are cut, so a name of spaces alone comes back empty.
    return m_name->text().trimmed();
}

} // namespace browser
