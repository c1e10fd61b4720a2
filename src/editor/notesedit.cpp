// SPDX-License-Identifier: GPL-3.0-or-later
#include "notesedit.h"

#include "fieldlimit.h"

#include <QApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QTextCursor>

namespace editor {

// Holds a plain-text box to a character limit by measuring incoming text before the base class or
// the cursor inserts it. Key presses that do not fit are refused whole, while input-method commits
// and pasted text are cut to the space that room() reports.
NotesEdit::NotesEdit(int maxLength, QWidget* parent) : QPlainTextEdit(parent), m_maxLength(maxLength) {}

qsizetype NotesEdit::room() const
{
    const QTextCursor cursor = textCursor();
    const qsizetype length = characterCount(toPlainText());
    const qsizetype selected = characterCount(cursor.selectedText());
    return m_maxLength - (length - selected);
}

bool NotesEdit::fits(qsizetype inserted)
{
    const qsizetype free = room();
    if (inserted <= free)
        return true;
    if (m_refused)
        m_refused(tooLongMessage(accessibleName(), m_maxLength, m_maxLength - free + inserted));
    else
        QApplication::beep();
    return false;
}

void NotesEdit::keyPressEvent(QKeyEvent* event)
{
    if (!isReadOnly()) {
        qsizetype inserted = 0;
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
            inserted = 1;
        else if (!event->text().isEmpty() && event->text().at(0).isPrint())
            inserted = characterCount(event->text());
        if (inserted > 0 && !fits(inserted)) {
            event->accept();
            return;
        }
    }
    QPlainTextEdit::keyPressEvent(event);
}

void NotesEdit::inputMethodEvent(QInputMethodEvent* event)
{
    if (!isReadOnly() && !event->commitString().isEmpty() && !fits(characterCount(event->commitString()))) {
        QInputMethodEvent none(event->preeditString(), event->attributes());
        QPlainTextEdit::inputMethodEvent(&none);
        event->accept();
        return;
    }
    QPlainTextEdit::inputMethodEvent(event);
}

void NotesEdit::insertFromMimeData(const QMimeData* source)
{
    if (isReadOnly() || !source->hasText())
        return QPlainTextEdit::insertFromMimeData(source);
    QString text = source->text();
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    if (!text.isEmpty() && fits(characterCount(text)))
        textCursor().insertText(text);
}

} // namespace editor
