// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "recordactions.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QWidget;

namespace autotype {
class AutoTyper;
class X11Display;
} // namespace autotype
namespace ui {
class Dialogs;
}

namespace editor {

class TwoFactor;

// The main window's Ctrl+V in view mode: types the current record into the window the person
// came from, steps aside meanwhile, and says why when it cannot. Follows the active window from
// the moment it is made, so that it knows where the person came from.
class AutoTypeAction : public QObject {
    Q_OBJECT
public:
    struct Settings {
        std::function<QString()> sequence; // AutoTypeSequence
        std::function<bool()> showAfter;   // AutoTypeShowAfter
        std::function<bool()> locked;      // the window is locked: nothing is shown after a run
    };
    AutoTypeAction(QWidget* window, ui::Dialogs& dialogs, TwoFactor* twoFactor, RecordActions::ModeSource mode,
                   RecordActions::RecordSource records, Settings settings);
    ~AutoTypeAction() override;

    void trigger();
    // A lock: a run waiting in a delay would type the record after it.
    void cancel();

private:
    void finished(const QString& failure);

    QWidget* m_window;
    ui::Dialogs& m_dialogs;
    TwoFactor* m_twoFactor;
    RecordActions::ModeSource m_mode;
    RecordActions::RecordSource m_records;
    Settings m_settings;
    std::unique_ptr<autotype::X11Display> m_x11;
    autotype::AutoTyper* m_typer = nullptr;
    bool m_again = false; // Ctrl+V came while the last run handed the keyboard back
};

} // namespace editor
