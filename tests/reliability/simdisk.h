// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>

// A model of what a drive holds across a power cut, in the manner of SQLite's own crash tests.
// The real files go on as the page cache sees them; beside them the model keeps, for every file,
// what its last sync made durable and every write since, and for every folder the creations,
// deletions and renames since its last sync. Every recorded call is one step; at the chosen step
// the power goes: each unsynced write is kept or dropped (the last two may be torn, sector by
// sector, with garbage), each folder keeps a random prefix of its unsynced name changes, the files
// are rewritten as the drive would hold them, and the process ends at once with CutExit.
// TRESK_SIMDISK_TRACE set in the environment prints every step on standard error.
namespace simdisk {

inline constexpr int CutExit = 77;

// Starts recording afresh. cutAt is the 1-based step at which the power goes; 0 never cuts.
void start(quint32 seed, int cutAt);
// Steps recorded since start().
int steps();

// What the callers report. Paths are absolute. A file seen for the first time is taken as durable
// as it stands.
void opened(const QString& path); // a file opened, created when it did not exist
void write(const QString& path, qint64 offset, const QByteArray& bytes);
void truncate(const QString& path, qint64 size);
// A sync of the file's data; `andFolder` when it also makes the file's name durable (SQLite
// syncs a new journal's folder at its first sync).
void sync(const QString& path, bool andFolder = false);
void remove(const QString& path);
void rename(const QString& from, const QString& to);
// A second name for a file (a hard link): the same data, the name a change of its folder.
void link(const QString& from, const QString& to);
// A folder renamed as a whole (a backup made under a hidden name); the names inside move with it.
void renameFolder(const QString& from, const QString& to);
void syncFolder(const QString& dir);

// A step that changes nothing but may be where the power goes (before an operation starts).
void step();

} // namespace simdisk
