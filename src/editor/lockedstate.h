// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "recordactions.h"

#include "core/secure.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class QWidget;

namespace store {
class Recordset;
}

namespace editor {

// What the main window keeps across a lock: the mode, the record, the focus, and in edit mode the
// five texts as typed, sealed under the vault's key (which the lock lets go, and the program
// password brings back), so that a locked program's memory does not hold them.
struct LockedState {
    bool editMode = false;
    bool adding = false;
    qint64 id = -1;          // the current record (before an add, the one the add left)
    QByteArray sealedTyped;  // the five texts while in edit mode; empty otherwise
    QByteArray sealedExtras; // the pending extras (a two-factor setting) then, sealed the same way
    QString focus;
};

// Texts packed into guarded memory: for each, its length in UTF-16 units, then the units.
std::unique_ptr<core::SecureBytes> packTexts(const QStringList& texts);
// The texts back; a length running past the end stops the reading there.
QStringList unpackTexts(const core::SecureBytes& packed);

// The texts packed and sealed (XSalsa20-Poly1305) under a key derived from the vault's key; the
// packed plain texts live in guarded memory only while they are sealed.
QByteArray sealTexts(const QStringList& texts, const core::SecureBytes& vaultKey);
// The texts back, or nothing when `sealed` was not sealed under this vault key (the key changed
// while locked) or was damaged.
std::optional<QStringList> openSealedTexts(const QByteArray& sealed, const core::SecureBytes& vaultKey);

// The five typed texts (the boxes in order: domain name, e-mail, account name, password, more
// information) made the current record's pending values again, each only where it differs.
void restoreTyped(store::Recordset& rs, const QStringList& typed);

// The record's pending extras (each set or to be removed) sealed as the typed texts are, and made
// pending again on the record that is current after the lock; empty when there are none. Restoring
// returns false when they could not be opened (the vault's key changed while locked).
QByteArray sealPendingExtras(const store::Recordset& rs, const core::SecureBytes& vaultKey);
bool restorePendingExtras(store::Recordset& rs, const QByteArray& sealed, const core::SecureBytes& vaultKey);

// Where the record source goes after a lock: the same record by ID, or the one a delete of it
// would move to (the next by ID; past the end when it was the last). Nothing for an ID below 0.
void positionAfterLock(store::Recordset& rs, qint64 id);

// What a lock keeps of the main window: the mode, the record (before an add, `idBeforeAdd`),
// the focus by name, and in edit mode the five texts as typed and the pending extras, sealed
// under `vaultKey` (nothing is sealed without one).
LockedState captureLockedState(bool editMode, const store::Recordset* rs, qint64 idBeforeAdd,
                               const RecordActions::Boxes& boxes, const core::SecureBytes* vaultKey,
                               const QWidget* focus);

// Empties every box of the window and drops its undo steps: no Ctrl+Z after the unlock brings
// back a value from before the lock.
void forgetBoxHistory(QWidget* window);

// Brings back, after the unlock in edit mode (the fields unlocked, a new row added again when
// one was being added), what the person had typed: as pending values of the current record, or
// with no record under them in the boxes alone. Returns what could not be brought back, for the
// person (the vault's key changed while locked).
QStringList restoreTyping(const LockedState& state, store::Recordset& rs, const RecordActions::Boxes& boxes,
                          const core::SecureBytes& vaultKey);

} // namespace editor
