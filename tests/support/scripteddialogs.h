// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "ui/dialogs.h"

#include <QList>
#include <QQueue>
#include <QString>
#include <QStringList>

#include <functional>

namespace testing_support {

// Answers every box from a script and records what was shown, so tests can check exact texts.
class ScriptedDialogs : public ui::Dialogs {
public:
    struct Call {
        enum Kind { Message, Input, Choice } kind;
        QString prompt;
        int flags = 0; // message boxes
        QString title;
        QString defaultText; // input boxes
        bool masked = false; // input boxes
        bool quiet = false;  // shown while the dialogs were quiet
        QStringList buttons; // choices
    };

    int msgBox(const QString& prompt, int flags, const QString& title) override;
    QString inputBox(const QString& prompt, const QString& title, const QString& defaultText,
                     bool masked = false) override;
    int choose(const QString& prompt, const QString& title, const QStringList& buttons) override;

    // What each message box returns; when empty IDOK, IDNO for Yes/No, IDCANCEL for Save/Discard/Cancel.
    QQueue<int> messageAnswers;
    QQueue<QString> inputAnswers; // what each input box returns; empty (Cancel) when none is left
    QQueue<int> choiceAnswers;    // the button each choice presses; closed (-1) when none is left
    // Runs while a box is "open", for tests that look at the windows then.
    std::function<void(const Call&)> onShow;

    // Whether each input box counts as typed by the person at it (lastInputTyped); true when empty.
    QQueue<bool> inputTyped;

    QList<Call> calls;
    QList<Call> messages() const; // message boxes and choices
    QStringList messageTexts() const;
    void clear() { calls.clear(); }
};

} // namespace testing_support
