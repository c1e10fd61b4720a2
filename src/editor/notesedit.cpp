// SPDX-License-Identifier: GPL-3.0-or-later
#include "notesedit.h"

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

int NotesEdit::room() const
{
    const QTextCursor cursor = textCursor();
    const int length = document()->characterCount() - 1; // the document's closing paragraph mark
    const int selected = cursor.selectionEnd() - cursor.selectionStart();
    // Selected text counts as free because an insertion replaces it: limit 10, length 10 and 3
    // selected give 3. A stored text already over the limit gives 0, not a negative number.
    return qMax(0, m_maxLength - (length - selected));
}

void NotesEdit::keyPressEvent(QKeyEvent* event)
{
    if (!isReadOnly()) {
        int inserted = 0;
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
            inserted = 1;
        else if (!event->text().isEmpty() && event->text().at(0).isPrint())
            inserted = int(event->text().size());
        // Keys that insert nothing, such as arrows or Backspace, count as 0 and so still work in a
        // full box.
        if (inserted > room()) {
            QApplication::beep();
            event->accept();
            return;
        }
    }
    QPlainTextEdit::keyPressEvent(event);
}

void NotesEdit::inputMethodEvent(QInputMethodEvent* event)
{
    const int free = room();
    if (!isReadOnly() && event->commitString().size() > free) {
        // The commit text cannot be changed on the event received, so a copy carries the shortened
        // one with the same preedit text and replacement range.
        QInputMethodEvent cut(event->preeditString(), event->attributes());
        cut.setCommitString(event->commitString().left(free), event->replacementStart(), event->replacementLength());
        QPlainTextEdit::inputMethodEvent(&cut);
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
    // Done before measuring, so that a line break counts as one character and not two.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    const int free = room();
    if (text.size() > free) {
        text.truncate(free);
        if (!text.isEmpty() && text.back().isHighSurrogate())
            text.chop(1); // never keep half of a character
        QApplication::beep();
    }
    if (!text.isEmpty())
        textCursor().insertText(text);
}

} // namespace editor
