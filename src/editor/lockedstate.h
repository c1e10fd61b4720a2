#pragma once

#include "store/secure.h"

#include <QString>
#include <QStringList>

#include <memory>

namespace store {
class Recordset;
}

namespace editor {

// What the main window keeps across a lock: the mode, the record, the focus, and in edit mode the
// five texts as typed (in guarded memory only).
struct LockedState {
    bool editMode = false;
    bool adding = false;
    qint64 id = -1; // the current record (before an add, the one the add left)
    std::unique_ptr<store::SecureBytes> typed; // the five texts while in edit mode
    std::unique_ptr<store::SecureBytes> extras; // the pending extras (a two-factor setting) then
    QString focus;
};

// Texts packed into guarded memory: for each, its length in UTF-16 units, then the units.
std::unique_ptr<store::SecureBytes> packTexts(const QStringList& texts);
// The texts back; a length running past the end stops the reading there.
QStringList unpackTexts(const store::SecureBytes& packed);

// The five typed texts (the boxes in order: domain name, e-mail, account name, password, more
// information) made the current record's pending values again, each only where it differs.
void restoreTyped(store::Recordset& rs, const QStringList& typed);

// The record's pending extras (each set or to be removed) packed into guarded memory, and made
// pending again on the record that is current after the lock; nothing when there are none.
std::unique_ptr<store::SecureBytes> packPendingExtras(const store::Recordset& rs);
void restorePendingExtras(store::Recordset& rs, const store::SecureBytes& packed);

// Where the record source goes after a lock: the same record by ID, or the one a delete of it
// would move to (the next by ID; past the end when it was the last). Nothing for an ID below 0.
void positionAfterLock(store::Recordset& rs, qint64 id);

} // namespace editor
