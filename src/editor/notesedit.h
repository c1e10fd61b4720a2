// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QPlainTextEdit>

namespace editor {

// A multi-line box that refuses typed, pasted or dropped text beyond a character limit, the way a
// one-line box's maxLength does. Text set by the program (a stored value) is shown as it is.
class NotesEdit : public QPlainTextEdit {
public:
    explicit NotesEdit(int maxLength, QWidget* parent = nullptr);
    int maxLength() const { return m_maxLength; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    void insertFromMimeData(const QMimeData* source) override;

private:
    // How many characters may still be inserted in place of the current selection.
    int room() const;

    int m_maxLength;
};

} // namespace editor
