// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QApplication>

namespace ui {
class Dialogs;
}

namespace app {

// Shows an error that escapes an event handler in an "Error" box instead of ending the program.
class TreskApplication : public QApplication {
    Q_OBJECT
public:
    TreskApplication(int& argc, char** argv);
    void setDialogs(ui::Dialogs* dialogs) { m_dialogs = dialogs; }
    bool notify(QObject* receiver, QEvent* event) override;

private:
    ui::Dialogs* m_dialogs = nullptr;
};

} // namespace app
