// SPDX-License-Identifier: GPL-3.0-or-later
#include "secretcopy.h"

#include "clipboard/secretclipboard.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>

namespace ui {

// Takes over copy and cut in a text box through an event filter that is a child of the box. Copy
// and Cut keys go straight to copySelection or cutSelection, while a context menu request shows
// the menu from createMenu, whose actions call the same two functions. Both read the text through
// selectedText and hand it to the shared SecretClipboard. The filter finds its box as its own
// parent, because the watched object may be the viewport instead.
SecretCopy* SecretCopy::install(QWidget* box)
{
    auto* guard = new SecretCopy(box);
    box->installEventFilter(guard);
    // A plain text box takes its context menu events on the viewport.
    if (auto* plain = qobject_cast<QPlainTextEdit*>(box))
        plain->viewport()->installEventFilter(guard);
    return guard;
}

QString SecretCopy::selectedText(const QWidget* box)
{
    // A box that masks what is typed gives no text, so a hidden password cannot be copied in
    // clear.
    if (auto* line = qobject_cast<const QLineEdit*>(box))
        return line->echoMode() == QLineEdit::Normal ? line->selectedText() : QString();
    if (auto* plain = qobject_cast<const QPlainTextEdit*>(box)) {
        QString text = plain->textCursor().selectedText();
        // Qt parts the lines of a selection with U+2029; two selected lines "a" and "b" come out
        // as "a\nb".
        text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
        return text;
    }
    return {};
}

static bool isReadOnly(const QWidget* box)
{
    if (auto* line = qobject_cast<const QLineEdit*>(box))
        return line->isReadOnly();
    if (auto* plain = qobject_cast<const QPlainTextEdit*>(box))
        return plain->isReadOnly();
    // Any other kind of widget counts as read-only, so cutSelection leaves it alone.
    return true;
}

void SecretCopy::copySelection(QWidget* box)
{
    clipboard::SecretClipboard::instance().copy(selectedText(box));
}

void SecretCopy::cutSelection(QWidget* box)
{
    // A masked selection also reads as empty, so text that could not be copied is not deleted
    // either.
    if (isReadOnly(box) || selectedText(box).isEmpty())
        return;
    copySelection(box);
    // Removing the selection as typing would, so the bound field sees the change.
    if (auto* line = qobject_cast<QLineEdit*>(box))
        line->del();
    else if (auto* plain = qobject_cast<QPlainTextEdit*>(box))
        plain->textCursor().removeSelectedText();
}

QMenu* SecretCopy::createMenu(QWidget* box)
{
    QMenu* menu = nullptr;
    if (auto* line = qobject_cast<QLineEdit*>(box))
        menu = line->createStandardContextMenu();
    else if (auto* plain = qobject_cast<QPlainTextEdit*>(box))
        menu = plain->createStandardContextMenu();
    if (!menu)
        return nullptr;
    for (QAction* action : menu->actions()) {
        // The one-line box's menu names its actions only by their (translated) texts.
        if (action->objectName().isEmpty() && qobject_cast<QLineEdit*>(box)) {
            // Qt may put the shortcut after a tab: "&Copy\tCtrl+C" is cut down to "&Copy" before
            // the comparison.
            const QString text = action->text().section(QLatin1Char('\t'), 0, 0);
            if (text == QLineEdit::tr("&Copy"))
                action->setObjectName(QStringLiteral("edit-copy"));
            else if (text == QLineEdit::tr("Cu&t"))
                action->setObjectName(QStringLiteral("edit-cut"));
        }
        const QString name = action->objectName();
        if (name != QLatin1String("edit-copy") && name != QLatin1String("edit-cut"))
            continue;
        // The action's built-in handler must go first, or it would still run and put the plain
        // text on the clipboard too.
        QObject::disconnect(action, &QAction::triggered, nullptr, nullptr);
        if (name == QLatin1String("edit-copy"))
            QObject::connect(action, &QAction::triggered, box, [box] { copySelection(box); });
        else
            QObject::connect(action, &QAction::triggered, box, [box] { cutSelection(box); });
    }
    return menu;
}

bool SecretCopy::eventFilter(QObject* watched, QEvent* event)
{
    auto* box = qobject_cast<QWidget*>(parent());
    if (!box)
        return false;
    switch (event->type()) {
    case QEvent::KeyPress: {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->matches(QKeySequence::Copy)) {
            copySelection(box);
            // Returning true keeps the event from the box, whose own copy would otherwise follow.
            return true;
        }
        if (key->matches(QKeySequence::Cut)) {
            cutSelection(box);
            return true;
        }
        break;
    }
    case QEvent::ContextMenu: {
        auto* menuEvent = static_cast<QContextMenuEvent*>(event);
        QMenu* menu = createMenu(box);
        if (!menu)
            break;
        // popup returns at once, so the menu has to delete itself when it closes.
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(menuEvent->globalPos());
        return true;
    }
    default: break;
    }
    return QObject::eventFilter(watched, event);
}

} // namespace ui
