// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QPlainTextEdit>

#include <functional>

namespace editor {

// A multi-line box that refuses, whole, typed, pasted or dropped text that would take it past a
// character limit (code points), never cutting it, and says why through `refused`. Text set by
// the program (a stored value) is shown as it is.
class NotesEdit : public QPlainTextEdit {
public:
    explicit NotesEdit(int maxLength, QWidget* parent = nullptr);
    int maxLength() const { return m_maxLength; }
    void setRefused(std::function<void(const QString&)> refused) { m_refused = std::move(refused); }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    void insertFromMimeData(const QMimeData* source) override;

private:
    // How many characters may still be inserted in place of the current selection.
    qsizetype room() const;
    // Whether `inserted` characters fit; when not, says so and the insertion is dropped.
    bool fits(qsizetype inserted);

    int m_maxLength;
    std::function<void(const QString&)> m_refused;
};

} // namespace editor
