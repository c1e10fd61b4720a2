#pragma once

#include <QString>
#include <QStringList>

class QWidget;

namespace ui {

// Message box flags and results, with the classic MessageBox values.
enum MessageFlags : int {
    MB_OK = 0,                 // OK, no icon
    MB_ICONERROR = 16,         // OK, stop icon
    MB_YESNO_QUESTION = 36,    // Yes and No, question icon (MB_YESNO + MB_ICONQUESTION)
    MB_ICONINFORMATION = 64,   // OK, information icon
};
inline constexpr int IDOK = 1;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

// Every modal box goes through here, so that tests can answer them and read what was shown.
class Dialogs {
public:
    virtual ~Dialogs() = default;
    // Shows the prompt with the buttons and icon the flags select; returns IDOK, IDYES or IDNO.
    virtual int msgBox(const QString& prompt, int flags, const QString& title) = 0;
    // Returns the field's text on OK, the empty text on Cancel or close. A masked box hides what
    // is typed (and the default text) behind bullets.
    virtual QString inputBox(const QString& prompt, const QString& title, const QString& defaultText,
                             bool masked = false) = 0;
    // A question answered by one of `buttons` (their texts, left to right; the last is the safe
    // one, pressed by Escape); returns the index of the button pressed, -1 when the box was closed.
    virtual int choose(const QString& prompt, const QString& title, const QStringList& buttons) = 0;

    // The "Error" box used wherever a store::Error reaches a handler.
    void showError(const QString& text) { msgBox(text, MB_ICONERROR, QStringLiteral("Error")); }
};

// The real boxes, parented to the active window.
class QtDialogs : public Dialogs {
public:
    // How many of these boxes are open (nested) right now; a lock waits for them to unwind.
    static int openBoxes();

    int msgBox(const QString& prompt, int flags, const QString& title) override;
    QString inputBox(const QString& prompt, const QString& title, const QString& defaultText,
                     bool masked = false) override;
    int choose(const QString& prompt, const QString& title, const QStringList& buttons) override;
};

} // namespace ui
