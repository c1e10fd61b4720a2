// SPDX-License-Identifier: GPL-3.0-or-later
#include "recordsaving.h"

#include "core/error.h"
#include "store/recordset.h"
#include "ui/dialogs.h"

#include <utility>

#include <QLineEdit>
#include <QPlainTextEdit>

namespace editor {

RecordSaving::RecordSaving(ui::Dialogs& dialogs, const RecordActions::Boxes& boxes, RecordActions::ModeSource mode,
                           RecordActions::RecordSource records)
    : m_dialogs(dialogs), m_boxes(boxes), m_mode(std::move(mode)), m_records(std::move(records))
{
}

bool RecordSaving::anyFieldEmpty() const
{
    // A login a browser saw has no notes and often no e-mail or name: those stay empty.
    if (m_loginFromBrowser)
        return m_boxes.domainName->text().isEmpty() || m_boxes.password->text().isEmpty();
    return m_boxes.domainName->text().isEmpty() || m_boxes.accountName->text().isEmpty()
           || m_boxes.eMail->text().isEmpty() || m_boxes.password->text().isEmpty()
           || m_boxes.notes->toPlainText().isEmpty();
}

bool RecordSaving::allFieldsEmpty() const
{
    return m_boxes.domainName->text().isEmpty() && m_boxes.eMail->text().isEmpty()
           && m_boxes.accountName->text().isEmpty() && m_boxes.password->text().isEmpty()
           && m_boxes.notes->toPlainText().isEmpty();
}

bool RecordSaving::save(bool* discarded)
{
    store::Recordset* rs = m_records();
    try {
        if (!rs || !rs->hasCurrent()) {
            // Typed into the boxes with no record under them (empty table, or past the end): there
            // is nowhere to keep the texts, and saving must not pretend otherwise.
            if (allFieldsEmpty())
                return true;
            throw core::Error(QStringLiteral("There is no current record to save the typed values in. Press "
                                             "\"Cancel Update\" and then \"Add New\" to make a new record."),
                              core::Error::Kind::NoRecord);
        }
        for (;;) {
            try {
                rs->update();
                return true;
            } catch (const core::Error& e) {
                if (e.kind() != core::Error::Kind::Conflict)
                    throw;
                // The record set has read the stored version again: the person decides.
                switch (askAboutConflict(e.text(), rs->currentIsGone())) {
                case ConflictChoice::KeepMine: // saved over what is stored now, which goes to History
                    if (m_beforeKeepMine)
                        m_beforeKeepMine(*rs);
                    continue;
                case ConflictChoice::TakeTheirs:
                    rs->discardIntoHistory();
                    if (discarded)
                        *discarded = true;
                    return true;
                case ConflictChoice::BackToEditing: return false;
                }
            }
        }
    } catch (const core::Error& e) {
        m_dialogs.showError(e.text());
        return false;
    }
}

RecordSaving::ConflictChoice RecordSaving::askAboutConflict(const QString& error, bool deleted)
{
    const QString prompt =
        error + QStringLiteral("\n\n")
        + (deleted ? QStringLiteral("It was deleted there. \"Keep Mine\" saves what you typed as a record again. "
                                    "\"Take Theirs\" lets it go; what you typed is kept in its History.")
                   : QStringLiteral("\"Keep Mine\" saves what you typed; the version stored now is kept in History. "
                                    "\"Take Theirs\" shows the version stored now; what you typed is kept in "
                                    "History."))
        + QStringLiteral(" \"Back To Editing\" changes nothing.");
    const int pressed = m_dialogs.choose(
        prompt, QStringLiteral("Changed Elsewhere"),
        {QStringLiteral("Keep Mine"), QStringLiteral("Take Theirs"), QStringLiteral("Back To Editing")});
    if (pressed == 0)
        return ConflictChoice::KeepMine;
    if (pressed == 1)
        return ConflictChoice::TakeTheirs;
    return ConflictChoice::BackToEditing;
}

void RecordSaving::showEmptyFieldMessage()
{
    m_dialogs.msgBox(
        QStringLiteral("Please Make Sure You Filled All The Fields, At Least Place \\ Or / In The Empty Field"),
        ui::MB_ICONERROR, QStringLiteral("Error"));
}

bool RecordSaving::hasPendingChanges() const
{
    if (m_mode() != Mode::Edit)
        return false;
    store::Recordset* rs = m_records();
    if (!rs)
        return false;
    if (!rs->hasCurrent())
        return !allFieldsEmpty();  // typed with no record under them
    return rs->hasPendingValues(); // an untouched new row holds nothing to keep
}

int RecordSaving::askSaveChanges()
{
    return m_dialogs.msgBox(QStringLiteral("Save the changes to this record?"), ui::MB_SAVEDISCARDCANCEL,
                            QStringLiteral("Tresk Message"));
}

} // namespace editor
