#include "dialogs.h"

#include <QApplication>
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

} // namespace

int QtDialogs::openBoxes()
{
    return g_openBoxes;
}

int QtDialogs::msgBox(const QString& prompt, int flags, const QString& title)
{
    QMessageBox box(QApplication::activeWindow());
    box.setWindowTitle(title);
    box.setText(prompt);
    switch (flags) {
    case MB_ICONERROR: box.setIcon(QMessageBox::Critical); break;
    case MB_YESNO_QUESTION: box.setIcon(QMessageBox::Question); break;
    case MB_ICONINFORMATION: box.setIcon(QMessageBox::Information); break;
    default: box.setIcon(QMessageBox::NoIcon); break;
    }
    if (flags == MB_YESNO_QUESTION) {
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        box.setDefaultButton(QMessageBox::Yes);
    } else {
        box.setStandardButtons(QMessageBox::Ok);
    }
    const OpenBox open;
    const int pressed = box.exec();
    if (pressed == QMessageBox::Yes)
        return IDYES;
    if (pressed == QMessageBox::No)
        return IDNO;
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
    QInputDialog box(QApplication::activeWindow());
    box.setObjectName(QStringLiteral("InputBox"));
    box.setWindowTitle(title);
    box.setLabelText(prompt);
    box.setTextValue(defaultText);
    box.setTextEchoMode(masked ? QLineEdit::Password : QLineEdit::Normal);
    const OpenBox open;
    if (auto* edit = box.findChild<QLineEdit*>(); edit && masked)
        edit->setAccessibleName(QStringLiteral("Password")); // not the whole prompt
    if (box.exec() != QDialog::Accepted)
        return QString();
    return box.textValue();
}

} // namespace ui
