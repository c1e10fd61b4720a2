// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "access/approvalwindow.h"

class QLineEdit;

namespace browser {

// Tresk's own window asking the person whether a browser may fill from Tresk, and under which
// name it is kept: the approval window of every door, naming the program on the socket. Not
// modal: the person answers it when they look, and a lock closes it.
class AssociationWindow : public approval::ApprovalWindow {
    Q_OBJECT
public:
    AssociationWindow(const approval::Peer& peer, const QString& proposedName, QWidget* parent = nullptr);
    QString chosenName() const;

private:
    QLineEdit* m_name;
};

} // namespace browser
