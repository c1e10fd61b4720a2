// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// KeePass entries as Tresk's records and back. Title, user name, password, notes, an e-mail
// string and the two-factor setting are the record's fields; everything else of the entry
// (its UUID, groups, custom strings, attachments, icons, times, tags, CustomData, History,
// other programs' settings) rides along in the record's extra "kdbx" and is written back as it
// came, so a file read and written again differs only in what the person changed.

#include "kdbx/file.h"
#include "store/record.h"

#include <vector>

namespace kdbx {

// The record's extra that keeps the rest of its entry.
inline constexpr char ExtraKdbx[] = "kdbx";

// Every entry outside the recycle bin, in file order. Throws core::Error (BadInput) naming the
// entry when a value is longer than Tresk's fields hold or its two-factor setting is unusable.
std::vector<store::AccountRecord> recordsFromFile(const File& file);

// A new file holding the records. `like` gives the cipher, KDF and format version to use.
File fileFromRecords(const std::vector<store::AccountRecord>& records, const File& like);

} // namespace kdbx
