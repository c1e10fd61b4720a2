// SPDX-License-Identifier: GPL-3.0-or-later
#include "frmsecpass.h"

#include "core/secure.h"
#include "ui/branding.h"
#include "ui/secretcopy.h"
#include "ui/twips.h"
#include "ui/windows.h"

#include <QPlainTextEdit>

namespace lock {

namespace {

// Builds the text of the recovery sheet and shows it in a small window of fixed size. sheetText
// frames the lines from passwordLine with rows of ampersands, and the constructor puts the result
// into the editor and wipes its own copy. The gate opens the window with delete-on-close, so
// closing it leads to the destructor, which empties the editor.
QString passwordLine(int indent, const char* label, const QString& value)
{
    // With indent 2, label "Tresk Password:" and value abc this gives two spaces, then Tresk
    // Password: "" abc "".
    return QString(indent, QLatin1Char(' ')) + QLatin1String(label) + QStringLiteral(" \"\" ") + value
           + QStringLiteral(" \"\"");
}

} // namespace

QString frmsecpass::sheetText(const store::SheetPasswords& p)
{
    const QString amps(43, QLatin1Char('&'));
    const QStringList lines{amps,
                            amps,
                            passwordLine(8, "Database Password:", p.databasePassword),
                            passwordLine(2, "Tresk Password:", p.programPassword),
                            passwordLine(7, "Secret Passwords Password:", p.secretSheetPassword),
                            amps,
                            amps,
                            QStringLiteral("For More Information Contact Me At:"),
                            ui::ContactAddress,
                            amps,
                            amps};
    QString text;
    // The last line gets its CR LF too, so the text ends with a line break.
    for (const QString& line : lines)
        text += line + QStringLiteral("\r\n");
    return text;
}

frmsecpass::frmsecpass(const store::SheetPasswords& passwords, QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("frmsecpass"));
    setWindowTitle(QStringLiteral("Secret Passwords:"));
    ui::makeFixedWindow(this, 4695, 2775);

    // Owned by this window as its child, and deleted only after the destructor's body has run, so
    // Text1 can still be used there.
    Text1 = new QPlainTextEdit(this);
    Text1->setObjectName(QStringLiteral("Text1"));
    Text1->setGeometry(ui::twipsRect(240, 240, 4215, 2295));
    Text1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Text1->setAccessibleName(QStringLiteral("Secret Passwords"));
    // The editor shows line breaks, not the CR of each CR LF.
    QString text = sheetText(passwords);
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    Text1->setPlainText(text);
    ui::SecretCopy::install(Text1);
    // Must follow setPlainText, which needs the text intact.
    core::wipe(text);
    ui::centreOnScreen(this);
}

frmsecpass::~frmsecpass()
{
    // The sheet held every password: clear the document before the memory goes back.
    Text1->clear();
}

} // namespace lock
