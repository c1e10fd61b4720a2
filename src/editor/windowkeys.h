// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "recordactions.h"

#include <QList>
#include <QObject>

#include <functional>

class QAction;
class QLineEdit;
class QPushButton;
class QWidget;

namespace ui {
class DataControl;
}

namespace editor {

// The main window from the keyboard alone, with no caption or layout changed: Tab reaches the
// navigation bar, Ctrl+Page Up/Down and Ctrl+Home/End move between records as its buttons do,
// and in edit mode Enter is Update and Escape is Cancel Update. The tool tips name the keys.
class WindowKeys : public QObject {
    Q_OBJECT
public:
    struct Buttons {
        QPushButton* update = nullptr;
        QPushButton* cancelUpdate = nullptr;
        QWidget* lastInTabOrder = nullptr; // the navigation bar follows it
        QList<QLineEdit*> lines;           // one-line boxes: Ctrl+Home/End move records there too
    };
    WindowKeys(QWidget* window, ui::DataControl* navigation, const Buttons& buttons, std::function<Mode()> mode);

    QAction* firstRecord = nullptr;    // Ctrl+Home
    QAction* previousRecord = nullptr; // Ctrl+Page Up
    QAction* nextRecord = nullptr;     // Ctrl+Page Down
    QAction* lastRecord = nullptr;     // Ctrl+End
    QAction* update = nullptr;         // Enter (Ctrl+Enter in More Information), edit mode only
    QAction* cancelUpdate = nullptr;   // Escape, edit mode only

    // Enables the keys of the current mode.
    void refresh();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* m_window;
    Buttons m_buttons;
    std::function<Mode()> m_mode;
};

} // namespace editor
