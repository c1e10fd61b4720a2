// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

namespace store {

// Run first thing in main() of both programs: no core dumps (a dump would hold the unlocked key
// and every record), no ptrace or /proc/<pid>/mem access by other processes of the same user,
// files made later are owner-only even where the store does not set a mode itself, and SQLite
// wipes the memory it frees (wipeSqliteMemory).
void hardenProcess();

// Makes SQLite zero every block before it frees it (and before it moves one that grows). Works
// only before SQLite's first use; returns whether SQLite wipes now.
bool wipeSqliteMemory();

} // namespace store
