// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

namespace browser {

// Tresk's own window asking the person whether a browser may fill from Tresk, and under which
// name it is kept. Not modal: the person answers it when they look, and a lock closes it.
class AssociationWindow : public QDialog {
    Q_OBJECT
public:
    explicit AssociationWindow(const QString& proposedName, QWidget* parent = nullptr);
    QString chosenName() const;

private:
    QLineEdit* m_name;
};

} // namespace browser
