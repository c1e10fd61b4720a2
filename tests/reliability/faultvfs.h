// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>

// An SQLite VFS over the default one that fails writes or syncs on demand, the way SQLite tests
// itself against full disks and failing drives. Connections opt in with
// ConnectionSettings::vfs = faultvfs::Name, or all at once with install(true).
namespace faultvfs {

inline constexpr char Name[] = "tresk-fault";

enum class Target {
    MainFile, // the database file itself
    Journal,  // its rollback journal
    AnyFile,
};

enum class Call {
    Write,
    Sync,
    Truncate,
};

// Registers the VFS (once). As the default, it is used by every connection that names no VFS,
// which is how the windows' own connections are reached.
void install(bool asDefault = false);

// From now on, the given call on the target file fails with `rc` (an SQLite result code such as
// SQLITE_FULL or SQLITE_IOERR_WRITE) after `skip` more such calls have succeeded. Only one fault is
// armed at a time.
void arm(Target target, Call call, int rc, int skip = 0);
void disarm();
// How many calls failed since the last arm().
int failures();

} // namespace faultvfs
