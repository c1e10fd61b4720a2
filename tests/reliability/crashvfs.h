// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// An SQLite VFS over the default one that reports every change to the database and its journal
// to the simulated drive (simdisk.h), which may cut the power at any of them. Real syncs are left
// out: what is durable is what the model says.
namespace crashvfs {

inline constexpr char Name[] = "tresk-crash";

// Registers the VFS (once) and makes it the default, so that the program's own connections use it.
void install();
// The default VFS becomes the system's again.
void uninstall();

// A drive that lies: syncs of the journal report success and make nothing durable. For proving
// that the power-cut test catches a weak journal.
void setSkipJournalSync(bool skip);

// SQLite's clock (the time the triggers stamp) `ms` behind the system's, as a connection on a
// machine whose clock was just set back would see it.
void setClockBehind(int ms);

} // namespace crashvfs
