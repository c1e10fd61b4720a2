// SPDX-License-Identifier: GPL-3.0-or-later
#include "questions.h"

#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace browser {

// Asks the person whether a browser may connect, by adding a name field to the common approval
// window. The constructor puts the label and the field, filled with the proposed name, into
// doorArea(); once the window has finished, the caller reads chosenName().
AssociationWindow::AssociationWindow(const approval::Peer& peer, const QString& proposedName, QWidget* parent)
    : approval::ApprovalWindow(peer,
                               {QStringLiteral("Tresk - Connect a Browser"),
                                QStringLiteral("It asks to fill logins from Tresk.\n"
                                               "Allow it only if you have just asked for this in your browser."),
                                Choices::AllowDeny, true},
                               parent)
{
    setObjectName(QStringLiteral("frmbrowserassociate"));
    auto* label = new QLabel(QStringLiteral("Name of this browser:"), this);
    doorArea()->addWidget(label);
    m_name = new QLineEdit(proposedName, this);
    m_name->setObjectName(QStringLiteral("txtbrowsername"));
    m_name->setMaxLength(60);
    label->setBuddy(m_name);
    doorArea()->addWidget(m_name);
    m_name->setFocus();
}

QString AssociationWindow::chosenName() const
{
    // A name of spaces alone comes back empty, so the caller must be ready for that.
    return m_name->text().trimmed();
}

} // namespace browser
