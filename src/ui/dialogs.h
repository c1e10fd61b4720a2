// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <QStringList>

#include <functional>

class QWidget;

namespace ui {

// Message box flags and results, with the classic MessageBox values.
enum MessageFlags : int {
    MB_OK = 0,                 // OK, no icon
    MB_ICONERROR = 16,         // OK, stop icon
    MB_YESNO_QUESTION = 36,    // Yes and No, question icon (MB_YESNO + MB_ICONQUESTION)
    MB_ICONINFORMATION = 64,   // OK, information icon
    MB_SAVEDISCARDCANCEL = 35, // Save, Discard and Cancel, question icon (MB_YESNOCANCEL + MB_ICONQUESTION)
    // Yes and No, question icon, where Escape or closing the box is neither: IDCANCEL.
    MB_YESNO_OR_BACK = 4096 + MB_YESNO_QUESTION,
};
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;
// The Save, Discard and Cancel box answers with these.
inline constexpr int IDSAVE = IDYES;
inline constexpr int IDDISCARD = IDNO;

// Every modal box goes through here, so that tests can answer them and read what was shown.
class Dialogs {
public:
    virtual ~Dialogs() = default;
    // Shows the prompt with the buttons and icon the flags select; returns IDOK, IDYES, IDNO, or
    // for MB_SAVEDISCARDCANCEL IDSAVE (Enter), IDDISCARD or IDCANCEL (Esc, or closing the box);
    // for MB_YESNO_OR_BACK IDYES, IDNO or IDCANCEL (Esc, or closing the box).
    virtual int msgBox(const QString& prompt, int flags, const QString& title) = 0;
    // Returns the field's text on OK, the empty text on Cancel or close. A masked box hides what
    // is typed (and the default text) behind bullets.
    virtual QString inputBox(const QString& prompt, const QString& title, const QString& defaultText,
                             bool masked = false) = 0;
    // A question answered by one of `buttons` (their texts, left to right; the last is the safe
    // one, pressed by Escape); returns the index of the button pressed, -1 when the box was closed.
    virtual int choose(const QString& prompt, const QString& title, const QStringList& buttons) = 0;

    // An input box that stays on screen, busy, while `check` looks at the answer it was given (a
    // password being tried takes about a second); it closes when check returns. `check` must not
    // throw. Returns the answer as inputBox does.
    virtual QString checkedInputBox(const QString& prompt, const QString& title, const QString& defaultText,
                                    bool masked, const std::function<void(const QString&)>& check)
    {
        QString answer = inputBox(prompt, title, defaultText, masked);
        check(answer);
        return answer;
    }

    // The "Error" box used wherever a core::Error reaches a handler.
    void showError(const QString& text) { msgBox(text, MB_ICONERROR, QStringLiteral("Error")); }

    // While quiet, an input box shown when no window of the program is active leaves the keyboard
    // with the program the person is in: it shows without taking the focus, and takes it once
    // the person comes to it. The first input box the person answers ends the quiet.
    void setQuiet(bool quiet) { m_quiet = quiet; }
    bool quiet() const { return m_quiet; }
    // Whether the last input box was answered by the person at it (it had the keyboard).
    bool lastInputTyped() const { return m_lastInputTyped; }

protected:
    bool m_quiet = false;
    bool m_lastInputTyped = true;
};

// The real boxes, parented to the active window.
class QtDialogs : public Dialogs {
public:
    // How many of these boxes are open (nested) right now; a lock waits for them to unwind.
    static int openBoxes();

    int msgBox(const QString& prompt, int flags, const QString& title) override;
    QString inputBox(const QString& prompt, const QString& title, const QString& defaultText,
                     bool masked = false) override;
    QString checkedInputBox(const QString& prompt, const QString& title, const QString& defaultText, bool masked,
                            const std::function<void(const QString&)>& check) override;

private:
    QString runInputBox(const QString& prompt, const QString& title, const QString& defaultText, bool masked,
                        const std::function<void(const QString&)>* check);
    int choose(const QString& prompt, const QString& title, const QStringList& buttons) override;
};

} // namespace ui
