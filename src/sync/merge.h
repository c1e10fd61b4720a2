// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "core/secure.h"
#include "store/extras.h"
#include "store/history.h"
#include "store/record.h"

#include <QByteArray>
#include <QString>

#include <vector>

namespace store {
class Database;
}

namespace syncing {

using store::Database;

enum class MergeMode {
    // Another copy of the vault: the newer version of each record wins, the older is kept in History.
    Full,
    // The previous file of a connection whose file was replaced: only what it holds newer than the
    // new file is carried over (a write that the synchroniser had not seen); older versions are
    // not history, they were simply edited since.
    CarryOver,
};

struct MergeResult {
    int added = 0;        // records only the other copy had
    int updated = 0;      // records whose newer version came from the other copy
    int deleted = 0;      // records the other copy deleted later than they were changed here
    int kept = 0;         // versions put into History
    bool changed = false; // whether anything at all was written
};

// Merges `from` into `into` by record identity, in one transaction of `into`. `from` is read
// completely first, so both may be connections to one file. Idempotent; merging A into B and B
// into A leaves both with the same live records. Throws core::Error (nothing is written then).
MergeResult merge(Database& into, Database& from, MergeMode mode = MergeMode::Full);

// Opens `file` with the key of `into` and merges it. A file that does not open with that key, or
// is the vault itself, is a clear error.
// With `key`, the file is opened with that key instead (a file from before a new key, whose
// settings file the person kept).
MergeResult mergeFile(Database& into, const QString& file, const core::SecureBytes::Ptr& key = {});

// Makes every connection that finds its file replaced by a synchroniser carry into the new file
// what only the old one holds (a CarryOver merge). Each program calls this once at start.
void followReplacedFiles();

} // namespace syncing
