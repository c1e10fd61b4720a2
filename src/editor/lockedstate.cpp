// SPDX-License-Identifier: GPL-3.0-or-later
#include "lockedstate.h"

#include "store/record.h"
#include "store/recordset.h"

#include <QLineEdit>
#include <QPlainTextEdit>

#include <sodium.h>

#include <cstring>

namespace editor {

// Carries the main window's state over a lock. captureLockedState notes mode, record and focus
// and, in edit mode, packs the typed texts and pending extras into one block and seals it under a
// key derived from the vault's. After the unlock, positionAfterLock finds the record and
// restoreTyping opens the seals and makes the values pending again. Capture has to come before
// forgetBoxHistory, which empties the boxes it reads. Packing and unpacking must agree on the
// layout, as must sealing and opening.
std::unique_ptr<core::SecureBytes> packTexts(const QStringList& texts)
{
    // The block is sized before anything is written, so this sum must match the copying loop: "ab"
    // and an empty text take 4 + 4 and 4 + 0, 12 bytes.
    size_t size = 0;
    for (const QString& t : texts)
        size += sizeof(quint32) + size_t(t.size()) * sizeof(char16_t);
    auto packed = std::make_unique<core::SecureBytes>(size);
    unsigned char* out = packed->data();
    for (const QString& t : texts) {
        const quint32 n = quint32(t.size());
        // Copied bytewise because a length can start off a four-byte boundary: after a one-unit
        // text the next one is at offset 6.
        std::memcpy(out, &n, sizeof n);
        out += sizeof n;
        std::memcpy(out, t.utf16(), size_t(n) * sizeof(char16_t));
        out += size_t(n) * sizeof(char16_t);
    }
    return packed;
}

QStringList unpackTexts(const core::SecureBytes& packed)
{
    QStringList texts;
    const unsigned char* in = packed.data();
    const unsigned char* end = in + packed.size();
    while (size_t(end - in) >= sizeof(quint32)) {
        quint32 n = 0;
        std::memcpy(&n, in, sizeof n);
        in += sizeof n;
        // Dividing the bytes left, rather than multiplying n, keeps a huge length from overflowing
        // the check.
        if (size_t(n) > size_t(end - in) / sizeof(char16_t))
            break; // never read past the guarded block
        QString t(qsizetype(n), Qt::Uninitialized);
        std::memcpy(t.data(), in, size_t(n) * sizeof(char16_t));
        in += size_t(n) * sizeof(char16_t);
        texts << t;
    }
    return texts;
}

namespace {

// Its own key for this one use, so that the vault's key never encrypts anything but the vault.
core::SecureBytes sealingKey(const core::SecureBytes& vaultKey)
{
    // The derived key is used directly as the secretbox key, and the vault key as the derivation's
    // master key, so one size check on the vault key covers both.
    static_assert(crypto_secretbox_KEYBYTES == crypto_kdf_KEYBYTES);
    core::SecureBytes key(crypto_secretbox_KEYBYTES);
    // The size is tested first because the derivation reads a fixed number of bytes from the vault
    // key. The number 1 and the context are part of the derivation: sealing and opening must use
    // the same ones, or nothing sealed opens again.
    if (vaultKey.size() != crypto_kdf_KEYBYTES
        || crypto_kdf_derive_from_key(key.data(), key.size(), 1, "trsklock", vaultKey.data()) != 0)
        throw core::Error(QStringLiteral("The values typed before the lock could not be kept: the vault key is "
                                         "not what Tresk expects."));
    return key;
}

} // namespace

QByteArray sealTexts(const QStringList& texts, const core::SecureBytes& vaultKey)
{
    const std::unique_ptr<core::SecureBytes> packed = packTexts(texts);
    const core::SecureBytes key = sealingKey(vaultKey);
    // Layout: nonce, then authentication tag, then ciphertext. A 12-byte pack gives 24 + 16 + 12 =
    // 52 bytes.
    QByteArray sealed(qsizetype(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + packed->size()),
                      Qt::Uninitialized);
    auto* out = reinterpret_cast<unsigned char*>(sealed.data());
    // The derived key is the same for every seal under one vault key, so each seal needs a fresh
    // nonce; the typed texts and the extras are sealed separately.
    randombytes_buf(out, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(out + crypto_secretbox_NONCEBYTES, packed->data(), packed->size(), out, key.data());
    return sealed;
}

std::optional<QStringList> openSealedTexts(const QByteArray& sealed, const core::SecureBytes& vaultKey)
{
    constexpr size_t overhead = crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
    // Anything shorter would make the subtraction below wrap round to a huge size.
    if (size_t(sealed.size()) < overhead)
        return std::nullopt;
    const core::SecureBytes key = sealingKey(vaultKey);
    const auto* in = reinterpret_cast<const unsigned char*>(sealed.constData());
    core::SecureBytes packed(size_t(sealed.size()) - overhead);
    // The tag is checked here, so a changed key or altered bytes end in nullopt, not in garbled
    // texts.
    if (crypto_secretbox_open_easy(packed.data(), in + crypto_secretbox_NONCEBYTES,
                                   size_t(sealed.size()) - crypto_secretbox_NONCEBYTES, in, key.data())
        != 0)
        return std::nullopt;
    return unpackTexts(packed);
}

// An empty list changes nothing. A Null field compares equal to an empty box, so it stays Null and
// does not become a pending change.
void restoreTyped(store::Recordset& rs, const QStringList& typed)
{
    static const int fields[] = {store::FieldDomainName, store::FieldEMail, store::FieldAccountName,
                                 store::FieldPassword, store::FieldMoreInformation};
    for (qsizetype i = 0; i < typed.size() && i < qsizetype(std::size(fields)); ++i)
        if (typed[i] != rs.value(fields[i]).value_or(QString()))
            rs.setValue(fields[i], typed[i]);
}

// No pending extras give an empty array, which restoreTyping takes as nothing to restore.
QByteArray sealPendingExtras(const store::Recordset& rs, const core::SecureBytes& vaultKey)
{
    if (rs.pendingExtras().empty())
        return {};
    // Three texts each: the name, "set" or "remove", the value.
    QStringList texts;
    for (const auto& [name, value] : rs.pendingExtras())
        texts << name << (value ? QStringLiteral("set") : QStringLiteral("remove")) << value.value_or(QString());
    QByteArray sealed = sealTexts(texts, vaultKey);
    for (QString& t : texts)
        core::wipe(t);
    return sealed;
}

bool restorePendingExtras(store::Recordset& rs, const QByteArray& sealed, const core::SecureBytes& vaultKey)
{
    std::optional<QStringList> opened = openSealedTexts(sealed, vaultKey);
    if (!opened)
        return false;
    QStringList& texts = *opened;
    // Steps by whole triples; an incomplete one at the end is ignored.
    for (qsizetype i = 0; i + 2 < texts.size(); i += 3) {
        if (texts[i + 1] == QLatin1String("set"))
            rs.setExtra(texts[i], texts[i + 2]);
        else
            rs.setExtra(texts[i], std::nullopt);
    }
    for (QString& t : texts)
        core::wipe(t);
    return true;
}

// With live rows 3, 5 and 9, ID 5 goes to 5 itself; had 5 been deleted, to 9; had 9 been deleted,
// past the end. The fallback is the first live row with a greater ID, so it relies on rows being
// in ID order.
void positionAfterLock(store::Recordset& rs, qint64 id)
{
    if (id < 0)
        return;
    int next = -1;
    for (int i = 0; i < rs.rowCount(); ++i) {
        if (rs.isDeleted(i))
            continue;
        if (rs.row(i).id == id) {
            rs.moveTo(i);
            return;
        }
        if (next < 0 && rs.row(i).id > id)
            next = i;
    }
    if (next >= 0) {
        rs.moveTo(next);
    } else if (rs.liveCount() > 0) {
        rs.moveLast(); // the record was the last: a delete would leave none current
        rs.moveNext();
    }
}

LockedState captureLockedState(bool editMode, const store::Recordset* rs, qint64 idBeforeAdd,
                               const RecordActions::Boxes& boxes, const core::SecureBytes* vaultKey,
                               const QWidget* focus)
{
    LockedState state;
    state.editMode = editMode;
    if (rs) {
        state.adding = rs->isAdding();
        const int row = rs->currentRow();
        // During an add the ID left before it is kept, since the new row is not one to return to.
        // With no current row the ID is -1, which positionAfterLock ignores.
        state.id = state.adding ? idBeforeAdd : (row >= 0 ? rs->row(row).id : -1);
    }
    if (editMode && vaultKey) {
        QStringList typed{boxes.domainName->text(), boxes.eMail->text(), boxes.accountName->text(),
                          boxes.password->text(), boxes.notes->toPlainText()};
        state.sealedTyped = sealTexts(typed, *vaultKey);
        for (QString& t : typed)
            core::wipe(t);
        // Extras belong to the record set, not to a box, so they need one; the typed texts are
        // sealed even without it.
        if (rs)
            state.sealedExtras = sealPendingExtras(*rs, *vaultKey);
    }
    if (focus)
        state.focus = focus->objectName();
    return state;
}

void forgetBoxHistory(QWidget* window)
{
    // A box already empty is left as it is by the source, with its undo steps: Ctrl+Z after the
    // unlock would bring back what was deleted before the lock. Setting a line box's text drops
    // its steps; a text box's document is told to.
    for (QLineEdit* box : window->findChildren<QLineEdit*>())
        box->setText(QString());
    for (QPlainTextEdit* box : window->findChildren<QPlainTextEdit*>()) {
        box->document()->clear();
        box->document()->clearUndoRedoStacks();
    }
}

// The record must already be current, as the texts go to whichever one is. The two seals are
// opened independently, so each can add its own problem.
QStringList restoreTyping(const LockedState& state, store::Recordset& rs, const RecordActions::Boxes& boxes,
                          const core::SecureBytes& vaultKey)
{
    QStringList problems;
    QStringList typed;
    if (!state.sealedTyped.isEmpty()) {
        if (std::optional<QStringList> opened = openSealedTexts(state.sealedTyped, vaultKey))
            typed = std::move(*opened);
        else
            problems << QStringLiteral("The values typed before the lock could not be brought back: the vault's key "
                                       "changed while Tresk was locked.");
    }
    // If the texts failed to open, typed is empty and restoreTyped leaves the record's values
    // alone.
    if (rs.hasCurrent()) {
        restoreTyped(rs, typed);
        if (!state.sealedExtras.isEmpty() && !restorePendingExtras(rs, state.sealedExtras, vaultKey))
            problems << QStringLiteral("The two-factor setting made before the lock could not be brought back: the "
                                       "vault's key changed while Tresk was locked.");
    } else if (typed.size() == 5) {
        // Typed with no record under them: the boxes alone held them.
        boxes.domainName->setText(typed[0]);
        boxes.eMail->setText(typed[1]);
        boxes.accountName->setText(typed[2]);
        boxes.password->setText(typed[3]);
        boxes.notes->setPlainText(typed[4]);
    }
    // Reached on both paths, so the opened texts are wiped whether they went to the record or to
    // the boxes.
    for (QString& t : typed)
        core::wipe(t);
    return problems;
}

} // namespace editor
