#pragma once

namespace store {

// Run first thing in main() of both programs: no core dumps (a dump would hold the unlocked key
// and every record), no ptrace or /proc/<pid>/mem access by other processes of the same user, and
// files made later are owner-only even where the store does not set a mode itself.
void hardenProcess();

} // namespace store
