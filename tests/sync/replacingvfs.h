// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

#include <functional>

// An SQLite VFS over the default one that lets a test replace the database file, as a file
// synchroniser does (a new version renamed over it), at the moments a write is most exposed:
// after BEGIN and before the transaction's first change reaches the file (SQLite then finds the
// file moved: SQLITE_READONLY_DBMOVED), or as its commit starts writing the old file. Installed
// as the default VFS, so it reaches the windows' own connections.
namespace replacingvfs {

enum class Point {
    FirstChange, // SQLite checks that the file has not moved before it opens the journal
    Commit,      // the first write of the commit into the database file itself
};

void install();

// For the next `times` transactions on `databaseFile` reaching `point`, runs `replace` there
// (once per transaction). The file the replacement writes is not watched.
void arm(const QString& databaseFile, Point point, int times, std::function<void()> replace);
void disarm();
// How often `replace` ran since the last arm().
int fired();

// A new version of `databaseFile`: a copy of it, changed by `change` (given the copy's path),
// renamed over it.
void replaceWithCopy(const QString& databaseFile, const std::function<void(const QString&)>& change);

} // namespace replacingvfs
