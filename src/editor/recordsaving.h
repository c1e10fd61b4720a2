// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "recordactions.h"

#include <QString>

#include <functional>
#include <utility>

namespace ui {
class Dialogs;
}

namespace editor {

// The main window's rules for writing what the person typed: the empty-field check, the save
// with its Changed Elsewhere choice, and whether anything typed is still unsaved.
class RecordSaving {
public:
    RecordSaving(ui::Dialogs& dialogs, const RecordActions::Boxes& boxes, RecordActions::ModeSource mode,
                 RecordActions::RecordSource records);

    // Runs on "Keep Mine" before the person's version is saved over the one stored now.
    void setBeforeKeepMine(std::function<void(store::Recordset&)> step) { m_beforeKeepMine = std::move(step); }

    // This edit holds a login a browser saved: its empty boxes may stay empty.
    void setLoginFromBrowser(bool on) { m_loginFromBrowser = on; }

    // The five texts as the user sees them, in the order the empty-field check reads them.
    bool anyFieldEmpty() const;
    bool allFieldsEmpty() const;
    void showEmptyFieldMessage();
    // Writes the pending values; on failure shows the cause and returns false (nothing is lost).
    // When another program changed the record meanwhile, the person chooses: their values over
    // the stored ones, the stored ones (`discarded` set; the typed values go to History), or back
    // to editing (false).
    bool save(bool* discarded = nullptr);
    // Whether edit mode holds something typed that no write has kept yet.
    bool hasPendingChanges() const;
    // "Save the changes to this record?": IDSAVE, IDDISCARD or IDCANCEL.
    int askSaveChanges();

private:
    enum class ConflictChoice { KeepMine, TakeTheirs, BackToEditing };
    ConflictChoice askAboutConflict(const QString& error, bool deleted);

    ui::Dialogs& m_dialogs;
    RecordActions::Boxes m_boxes;
    RecordActions::ModeSource m_mode;
    RecordActions::RecordSource m_records;
    bool m_loginFromBrowser = false;
    std::function<void(store::Recordset&)> m_beforeKeepMine;
};

} // namespace editor
