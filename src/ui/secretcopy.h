// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QObject>

class QMenu;
class QWidget;

namespace ui {

// Routes every copy and cut of a text box (keys and its context menu) through the secret
// clipboard, so that record text never reaches the clipboard unmarked.
class SecretCopy : public QObject {
    Q_OBJECT
public:
    // Watches a QLineEdit or QPlainTextEdit; the guard belongs to the box.
    static SecretCopy* install(QWidget* box);

    // The box's standard context menu with Copy and Cut going through the secret clipboard; the
    // caller owns it and may add actions.
    static QMenu* createMenu(QWidget* box);

    // The box's selected text, empty when nothing is selected.
    static QString selectedText(const QWidget* box);
    static void copySelection(QWidget* box);
    static void cutSelection(QWidget* box);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    using QObject::QObject;
};

} // namespace ui
