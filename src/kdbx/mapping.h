// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// KeePass entries as Tresk's records and back. Title, user name, password, notes, an e-mail
// string and the two-factor setting are the record's fields; everything else of the entry
// (its UUID, groups, custom strings, attachments, icons, times, tags, CustomData, History,
// other programs' settings) rides along in the record's extra "kdbx" and is written back as it
// came, so a file read and written again differs only in what the person changed.

#include "kdbx/file.h"
#include "store/record.h"

#include <QStringList>

#include <map>
#include <optional>
#include <vector>

namespace kdbx {

// The record's extra that keeps the rest of its entry.
inline constexpr char ExtraKdbx[] = "kdbx";

// Every entry outside the recycle bin, in file order. Throws core::Error (BadInput) naming the
// entry when a value is longer than Tresk's fields hold or its two-factor setting is unusable.
std::vector<store::AccountRecord> recordsFromFile(const File& file);

// A new file holding the records. `like` gives the cipher, KDF and format version to use.
File fileFromRecords(const std::vector<store::AccountRecord>& records, const File& like);

// The pieces the linked file's sync shares with the above.
// The record's fields (and two-factor setting) as an entry gives them.
store::AccountRecord entryFields(const Node& entry);
// `original` with the record's fields where they differ, its old version then in its History;
// a new entry when there is no original.
Node updatedEntry(const store::AccountRecord& record, const Node* original);
// Throws core::Error (BadInput) naming the entry when a value does not fit Tresk's fields.
void checkEntryLimits(const store::AccountRecord& fields, const Node& entry);
// The entry with its attachments inside it, and back into a file's pool (`seen` by content).
Node inlinedEntry(const Node& entry, const std::vector<Attachment>& pool);
void poolEntry(Node& entry, std::vector<Attachment>& pool, std::map<QByteArray, size_t>& seen);
// The record's extra for an entry (inlined) below `groups` (their own parts, top first), and back.
QString keptEntryText(const Node& entry, const QStringList& groups);
std::optional<Node> keptEntry(const store::AccountRecord& record);

} // namespace kdbx
