// SPDX-License-Identifier: GPL-3.0-or-later
#include "dialogs.h"

#include "core/secure.h"
#include "core/visible.h"

#include <QApplication>
#include <QEventLoop>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

namespace ui {

namespace {

int g_openBoxes = 0;

struct OpenBox {
    OpenBox() { ++g_openBoxes; }
    ~OpenBox() { --g_openBoxes; }
    OpenBox(const OpenBox&) = delete;
    OpenBox& operator=(const OpenBox&) = delete;
};

// An input box that, when accepted, stays on screen (disabled, with a busy cursor) while its
// answer is checked.
class CheckedInputDialog : public QInputDialog {
public:
    CheckedInputDialog(QWidget* parent, const std::function<void(const QString&)>* check)
        : QInputDialog(parent), m_check(check)
    {
    }
    void done(int result) override
    {
        if (result == QDialog::Accepted && m_check && !m_checked) {
            m_checked = true;
            setEnabled(false);
            QApplication::setOverrideCursor(Qt::WaitCursor);
            QApplication::processEvents(QEventLoop::ExcludeUserInputEvents); // shows the cursor
            QString answer = textValue();
            (*m_check)(answer);
            core::wipe(answer);
            QApplication::restoreOverrideCursor();
            setEnabled(true);
        }
        QInputDialog::done(result);
    }
    bool checked() const { return m_checked; }

private:
    const std::function<void(const QString&)>* m_check;
    bool m_checked = false;
};

} // namespace

int QtDialogs::openBoxes()
{
    return g_openBoxes;
}

int QtDialogs::msgBox(const QString& prompt, int flags, const QString& title)
{
    QMessageBox box(QApplication::activeWindow());
    // Messages quote files and records: shown as plain text, their controls as escapes.
    box.setWindowTitle(core::visibleText(title));
    box.setTextFormat(Qt::PlainText);
    box.setText(core::visibleText(prompt, core::LineBreaks::Keep));
    switch (flags) {
    case MB_ICONERROR: box.setIcon(QMessageBox::Critical); break;
    case MB_YESNO_QUESTION:
    case MB_YESNO_OR_BACK:
    case MB_SAVEDISCARDCANCEL: box.setIcon(QMessageBox::Question); break;
    case MB_ICONINFORMATION: box.setIcon(QMessageBox::Information); break;
    default: box.setIcon(QMessageBox::NoIcon); break;
    }
    if (flags == MB_YESNO_QUESTION || flags == MB_YESNO_OR_BACK) {
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        box.setDefaultButton(QMessageBox::Yes);
        if (flags == MB_YESNO_OR_BACK) {
            // Escape and the close box would count as No; a hidden Cancel takes them instead.
            QPushButton* back = box.addButton(QMessageBox::Cancel);
            back->hide();
            box.setEscapeButton(back);
        }
    } else if (flags == MB_SAVEDISCARDCANCEL) {
        box.setStandardButtons(QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel);
        // The same words on every desktop (some themes say "Close without Saving").
        box.button(QMessageBox::Save)->setText(QStringLiteral("Save"));
        box.button(QMessageBox::Discard)->setText(QStringLiteral("Discard"));
        box.button(QMessageBox::Cancel)->setText(QStringLiteral("Cancel"));
        box.setDefaultButton(QMessageBox::Save);
        box.setEscapeButton(QMessageBox::Cancel);
    } else {
        box.setStandardButtons(QMessageBox::Ok);
    }
    const OpenBox open;
    const int pressed = box.exec();
    if (pressed == QMessageBox::Yes)
        return IDYES;
    if (pressed == QMessageBox::No)
        return IDNO;
    if (flags == MB_YESNO_OR_BACK)
        return IDCANCEL;
    if (flags == MB_SAVEDISCARDCANCEL)
        return pressed == QMessageBox::Save ? IDSAVE : pressed == QMessageBox::Discard ? IDDISCARD : IDCANCEL;
    return flags == MB_YESNO_QUESTION ? IDNO : IDOK; // closing the box counts as No
}

int QtDialogs::choose(const QString& prompt, const QString& title, const QStringList& buttons)
{
    QMessageBox box(QApplication::activeWindow());
    box.setObjectName(QStringLiteral("ChoiceBox"));
    box.setWindowTitle(title);
    box.setText(prompt);
    box.setIcon(QMessageBox::Warning);
    QList<QAbstractButton*> pressable;
    for (qsizetype i = 0; i < buttons.size(); ++i) {
        const bool last = i + 1 == buttons.size();
        QPushButton* b = box.addButton(buttons[i], last ? QMessageBox::RejectRole : QMessageBox::AcceptRole);
        pressable.append(b);
        if (last) {
            box.setEscapeButton(b);
            box.setDefaultButton(b);
        }
    }
    const OpenBox open;
    box.exec();
    return int(pressable.indexOf(box.clickedButton()));
}

QString QtDialogs::inputBox(const QString& prompt, const QString& title, const QString& defaultText, bool masked)
{
    return runInputBox(prompt, title, defaultText, masked, nullptr);
}

QString QtDialogs::checkedInputBox(const QString& prompt, const QString& title, const QString& defaultText, bool masked,
                                   const std::function<void(const QString&)>& check)
{
    return runInputBox(prompt, title, defaultText, masked, &check);
}

QString QtDialogs::runInputBox(const QString& prompt, const QString& title, const QString& defaultText, bool masked,
                               const std::function<void(const QString&)>* check)
{
    CheckedInputDialog box(QApplication::activeWindow(), check);
    box.setObjectName(QStringLiteral("InputBox"));
    box.setWindowTitle(core::visibleText(title));
    box.setLabelText(core::visibleText(prompt, core::LineBreaks::Keep));
    box.setTextValue(defaultText);
    box.setTextEchoMode(masked ? QLineEdit::Password : QLineEdit::Normal);
    // Quiet while the person is in another program: the box waits behind the active window and
    // takes the keyboard only when the person comes to it.
    const bool quiet = m_quiet && !QApplication::activeWindow();
    if (quiet)
        box.setAttribute(Qt::WA_ShowWithoutActivating);
    bool reached = !quiet;
    const QMetaObject::Connection watch = QObject::connect(qApp, &QApplication::focusChanged, &box,
                                                           [&box, &reached](QWidget*, QWidget* now) {
                                                               if (now && now->window() == &box)
                                                                   reached = true;
                                                           });
    const OpenBox open;
    if (auto* edit = box.findChild<QLineEdit*>(); edit && masked)
        edit->setAccessibleName(QStringLiteral("Password")); // not the whole prompt
    int result = 0;
    if (quiet) {
        // Shown modal, the platform would hand it the keyboard at once whatever the attribute
        // says; nothing else of the program is on screen while it is quiet.
        QEventLoop loop;
        QObject::connect(&box, &QDialog::finished, &loop, &QEventLoop::quit);
        box.show();
        loop.exec();
        result = box.result();
    } else {
        result = box.exec();
    }
    QObject::disconnect(watch);
    m_lastInputTyped = reached;
    if (reached)
        m_quiet = false; // the person is back: the boxes that follow take the keyboard as usual
    const QString answer = result == QDialog::Accepted ? box.textValue() : QString();
    // Closed another way (Cancel, or the lock's safe answer): the check still sees the answer.
    if (check && !box.checked())
        (*check)(answer);
    return answer;
}

} // namespace ui
