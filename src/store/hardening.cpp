// SPDX-License-Identifier: GPL-3.0-or-later
#include "hardening.h"

#include <sodium.h>
#include <sqlite3.h>

#include <cstring>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>

namespace store {

namespace {

// SQLite's page cache, statements and values hold record text in the clear. SQLCipher 3.4.1 as
// Debian builds it frees them unwiped (its own wiping allocator is not installed: a keyed
// connection still frees blocks holding the plain text), so the program sets one of its own.
sqlite3_mem_methods g_plain{};

void wipingFree(void* p)
{
    if (p)
        sodium_memzero(p, size_t(g_plain.xSize(p)));
    g_plain.xFree(p);
}

// A block that moves is copied and the old one wiped; one that shrinks stays where it is, since
// an in-place shrink would free its tail unwiped.
void* wipingRealloc(void* p, int n)
{
    if (!p)
        return g_plain.xMalloc(n);
    const int have = g_plain.xSize(p);
    if (n <= have)
        return p;
    void* moved = g_plain.xMalloc(n);
    if (!moved)
        return nullptr;
    std::memcpy(moved, p, size_t(have));
    wipingFree(p);
    return moved;
}

} // namespace

bool wipeSqliteMemory()
{
    static bool installed = [] {
        // Only before SQLite starts; later calls are refused (and the first open has started it).
        if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &g_plain) != SQLITE_OK || !g_plain.xFree)
            return false;
        sqlite3_mem_methods wiping = g_plain;
        wiping.xFree = wipingFree;
        wiping.xRealloc = wipingRealloc;
        return sqlite3_config(SQLITE_CONFIG_MALLOC, &wiping) == SQLITE_OK;
    }();
    return installed;
}

void hardenProcess()
{
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    // Non-dumpable also covers core handlers that ignore the limit, and closes /proc/<pid>/mem
    // and ptrace to other processes of the same user.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    ::umask(077);
    wipeSqliteMemory();
}

} // namespace store
