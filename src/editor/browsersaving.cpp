// SPDX-License-Identifier: GPL-3.0-or-later
#include "browsersaving.h"

#include "frmtresk.h"

#include "core/error.h"
#include "store/recordset.h"
#include "ui/datacontrol.h"
#include "ui/dialogs.h"

#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

namespace editor {

bool editForSaving(frmtresk& w, ui::Dialogs& dialogs, qint64 id, const QString& site, const QString& account,
                   const QString& password)
{
    store::Recordset* rs = w.Adodc1->recordset();
    if (!rs || w.mode() != Mode::View || w.isLockedDown() || !w.isEnabled() || QApplication::activeModalWidget())
        return false;
    int row = -1;
    for (int i = 0; id > 0 && i < rs->rowCount(); ++i)
        if (rs->rowId(i) == id && !rs->isDeleted(i))
            row = i;
    // Typed in as a person would: the record source takes each as an edit.
    auto typeInto = [](QLineEdit* box, const QString& text) {
        box->selectAll();
        box->insert(text);
    };
    if (row >= 0) {
        try {
            if (rs->currentRow() != row)
                rs->moveTo(row);
        } catch (const core::Error& e) {
            dialogs.showError(e.text());
            return false;
        }
        w.Adodc1->refresh();
        w.cmdedit_Click();
        if (w.mode() != Mode::Edit)
            return false; // deleted elsewhere meanwhile: the window said so
        typeInto(w.txtpassword, password);
    } else {
        w.cmdadd_Click();
        if (w.mode() != Mode::Edit)
            return false;
        typeInto(w.txtdname, site);
        typeInto(w.txtaname, account);
        // A login that is an e-mail address is the account's e-mail too.
        if (account.contains(QLatin1Char('@')))
            typeInto(w.txtemail, account);
        typeInto(w.txtpassword, password);
    }
    if (w.isMinimized())
        w.showNormal();
    w.raise();
    w.activateWindow();
    // Where the person goes on: the first empty box, for them to fill or leave empty.
    QWidget* next = w.txtminfo->toPlainText().isEmpty() ? static_cast<QWidget*>(w.txtminfo) : w.cmdupdate;
    for (QLineEdit* box : {w.txtpassword, w.txtaname, w.txtemail, w.txtdname})
        if (box->text().isEmpty())
            next = box;
    next->setFocus(Qt::OtherFocusReason);
    return true;
}

} // namespace editor
