// SPDX-License-Identifier: GPL-3.0-or-later
#include "windowkeys.h"

#include "ui/datacontrol.h"

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

namespace editor {

namespace {

// Gives the main window's buttons their keyboard shortcuts by sending each key to the matching
// button or navigation step, so a key does what a click does. The constructor makes the actions,
// extends the tab order and adds key names to the tool tips; refresh() then turns Update and
// Cancel Update on or off and has to be called again after each change of mode. eventFilter()
// keeps one-line boxes from claiming the keys that move between records.
QString withKey(const QString& tip, const char* key)
{
    return tip + QStringLiteral(" (") + QLatin1String(key) + QLatin1Char(')');
}

} // namespace

// Runs once per window, since withKey() adds to the present tool tip and a second run would name
// the key twice. `mode` must already be callable, because refresh() asks it at the end.
WindowKeys::WindowKeys(QWidget* window, ui::DataControl* navigation, const Buttons& buttons, std::function<Mode()> mode)
    : QObject(window), m_window(window), m_buttons(buttons), m_mode(std::move(mode))
{
    auto make = [window](const char* name, const QList<QKeySequence>& keys) {
        auto* a = new QAction(window);
        a->setObjectName(QLatin1String(name));
        a->setShortcuts(keys);
        a->setShortcutContext(Qt::WindowShortcut);
        window->addAction(a);
        return a;
    };
    // `action` points at the public member to fill, so one loop can make the action and wire up
    // its button.
    struct Move {
        QAction** action;
        const char* name;
        QKeySequence key;
        const char* keyName;
        ui::DataControl::Button button;
    };
    const Move moves[] = {
        {&firstRecord, "actFirstRecord", QKeySequence(Qt::CTRL | Qt::Key_Home), "Ctrl+Home", ui::DataControl::First},
        {&previousRecord, "actPreviousRecord", QKeySequence(Qt::CTRL | Qt::Key_PageUp), "Ctrl+Page Up",
         ui::DataControl::Previous},
        {&nextRecord, "actNextRecord", QKeySequence(Qt::CTRL | Qt::Key_PageDown), "Ctrl+Page Down",
         ui::DataControl::Next},
        {&lastRecord, "actLastRecord", QKeySequence(Qt::CTRL | Qt::Key_End), "Ctrl+End", ui::DataControl::Last},
    };
    QWidget* previous = buttons.lastInTabOrder;
    for (const Move& m : moves) {
        *m.action = make(m.name, {m.key});
        // Copied out of the array, because the lambda below outlives it.
        const ui::DataControl::Button which = m.button;
        // Exactly a click on the bar's button: the same question first when something is typed.
        connect(*m.action, &QAction::triggered, navigation, [navigation, which] { navigation->navigate(which); });
        QToolButton* b = navigation->button(which);
        // Tab reaches the button, but a click leaves the focus in the box where it was.
        b->setFocusPolicy(Qt::TabFocus);
        b->setToolTip(withKey(b->toolTip(), m.keyName));
        // Chains each button behind the one before; without a lastInTabOrder the chain starts at
        // the first button.
        if (previous)
            QWidget::setTabOrder(previous, b);
        previous = b;
    }

    update = make("actUpdate", {QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter),
                                QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter)});
    cancelUpdate = make("actCancelUpdate", {QKeySequence(Qt::Key_Escape)});
    // Enter on a focused button presses that button, as everywhere else; elsewhere it is Update.
    connect(update, &QAction::triggered, this, [this] {
        auto* focused = qobject_cast<QPushButton*>(QApplication::focusWidget());
        // A focused button in another window does not count; the key then goes to Update.
        QPushButton* target = focused && focused->window() == m_window ? focused : m_buttons.update;
        if (target->isEnabled())
            target->click();
    });
    connect(cancelUpdate, &QAction::triggered, this, [this] {
        if (m_buttons.cancelUpdate->isEnabled())
            m_buttons.cancelUpdate->click();
    });
    buttons.update->setToolTip(withKey(buttons.update->toolTip(), "Enter"));
    buttons.cancelUpdate->setToolTip(withKey(buttons.cancelUpdate->toolTip(), "Escape"));
    for (QLineEdit* line : buttons.lines)
        line->installEventFilter(this);
    refresh();
}

bool WindowKeys::eventFilter(QObject* watched, QEvent* event)
{
    // A one-line box takes Ctrl+Home and Ctrl+End as Home and End; they are worth more as records.
    if (event->type() == QEvent::ShortcutOverride) {
        auto* key = static_cast<QKeyEvent*>(event);
        // Only plain Ctrl matches, so Ctrl+Shift+Home still selects text in the box. Ignoring the
        // event and returning true keeps the box from claiming the key, and Qt goes on to the
        // shortcut.
        if (key->modifiers() == Qt::ControlModifier && (key->key() == Qt::Key_Home || key->key() == Qt::Key_End)) {
            event->ignore();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

void WindowKeys::refresh()
{
    // The record keys stay enabled in both modes. Disabled, Enter and Escape do not fire and are
    // left to the focused widget.
    const bool editing = m_mode() == Mode::Edit;
    update->setEnabled(editing);
    cancelUpdate->setEnabled(editing);
}

} // namespace editor
