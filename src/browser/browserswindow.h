// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "store/settings.h"

#include <QDialog>

class QLabel;
class QListWidget;
class QPushButton;

namespace browser {

// The browsers allowed to fill from Tresk, and Forget for one of them.
class BrowsersWindow : public QDialog {
    Q_OBJECT
public:
    explicit BrowsersWindow(store::ConnectionSettings connection, QWidget* parent = nullptr);

private:
    void reload();
    void forgetSelected();

    store::ConnectionSettings m_connection;
    QListWidget* m_list;
    QPushButton* m_forget;
    QLabel* m_status;
};

} // namespace browser
