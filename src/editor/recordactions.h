// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QObject>

#include <functional>

class QAction;
class QLineEdit;
class QPlainTextEdit;
class QPoint;
class QWidget;

namespace store {
class Preferences;
class Recordset;
} // namespace store

namespace ui {
class Dialogs;
}

namespace editor {

// The main window's two modes: View shows the record (boxes read-only), Edit takes typing.
enum class Mode { View, Edit };

// The record actions of the main window: copying one field of the current record (marked
// secret), auto-type, generating a password and the lock, each with its shortcut; which of them
// apply in the current mode; and the boxes' context menus that offer them.
class RecordActions : public QObject {
    Q_OBJECT
public:
    // The five boxes, in table column order.
    struct Boxes {
        QLineEdit* domainName = nullptr;
        QLineEdit* eMail = nullptr;
        QLineEdit* accountName = nullptr;
        QLineEdit* password = nullptr;
        QPlainTextEdit* notes = nullptr;
    };
    using ModeSource = std::function<Mode()>;
    using RecordSource = std::function<store::Recordset*()>; // null while no source is open

    // Makes the actions on `window` (Ctrl+G on the password box alone) and watches the boxes.
    RecordActions(QWidget* window, const Boxes& boxes, ModeSource mode, RecordSource records);

    QAction* copyPassword = nullptr;     // Ctrl+C when no text is selected
    QAction* copyAccountName = nullptr;  // Ctrl+B
    QAction* copyDomainName = nullptr;   // Ctrl+U
    QAction* copyEMail = nullptr;        // Ctrl+E
    QAction* lock = nullptr;             // Ctrl+L, in both modes
    QAction* generatePassword = nullptr; // Ctrl+G in the password box, edit mode only
    QAction* autoType = nullptr;         // Ctrl+V, view mode only

    // Enables the actions of the current mode.
    void update();

    // Replaces the box's text with a password made as the preferences say, as if typed (Ctrl+Z
    // brings the old one back); a generator error is shown.
    static void typeGeneratedPassword(QLineEdit* box, const store::Preferences& prefs, ui::Dialogs& dialogs);

    // Copies one field of the current record in view mode; nothing without a record, for a field
    // that holds nothing (Null, empty, a lone "\" or "/"), or in edit mode.
    void copyField(int field);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool isBox(const QObject* watched) const;
    bool editing() const { return m_mode() == Mode::Edit; }
    // The four copy shortcuts reach the actions in view mode even from a box that would take
    // them as editing keys; Ctrl+C only when the box has no selection.
    bool letShortcutThrough(QObject* watched, QEvent* event);
    // The record actions a box's context menu offers below its standard entries: those of
    // the menu's list that the window has and that apply in the current mode.
    QList<QAction*> menuActions(QWidget* box) const;
    void showMenu(QWidget* box, const QPoint& globalPos);

    QWidget* m_window;
    Boxes m_boxes;
    // Kept apart: filtered events still come while the notes box is being destroyed, when its
    // viewport can no longer be asked for.
    QObject* m_notesViewport = nullptr;
    ModeSource m_mode;
    RecordSource m_records;
};

} // namespace editor
