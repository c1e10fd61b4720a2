// SPDX-License-Identifier: GPL-3.0-or-later
#include "faultvfs.h"

#include "passthroughvfs.h"

#include <sqlite3.h>

#include <atomic>
#include <mutex>

namespace faultvfs {

namespace {

// Makes chosen SQLite file calls fail by wrapping the default VFS. Once install has registered the
// wrapper, arm stores one fault shared by all connections, and xWrite, xTruncate and xSync ask
// injected about it before they touch the real file. Other file calls go straight through. The
// mutex guards the fault, as calls may come from several threads.
struct Fault {
    bool armed = false;
    Target target = Target::AnyFile;
    Call call = Call::Write;
    int rc = SQLITE_OK;
    int skip = 0;
    int failures = 0;
};

std::mutex g_mutex;
Fault g_fault;

sqlite3_vfs* g_real = nullptr;
sqlite3_vfs g_vfs;

using namespace passthroughvfs;

// Our file: the real file's storage follows it in the same allocation; it starts as a Head.
struct File {
    sqlite3_file base;
    sqlite3_file* real;
    Target kind;
};

// Whether this call on this file fails now; counts down `skip` first.
int injected(const File* f, Call call)
{
    std::lock_guard lock(g_mutex);
    Fault& fault = g_fault;
    if (!fault.armed || fault.call != call)
        return SQLITE_OK;
    // A file opened as neither main database nor journal has kind AnyFile, so only a fault for
    // AnyFile reaches it.
    if (fault.target != Target::AnyFile && fault.target != f->kind)
        return SQLITE_OK;
    // With skip 1, the first matching call passes and the second fails; skip then stays 0, so
    // later matching calls fail too until disarm.
    if (fault.skip > 0) {
        --fault.skip;
        return SQLITE_OK;
    }
    ++fault.failures;
    return fault.rc;
}

int xWrite(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off)
{
    if (const int rc = injected(reinterpret_cast<File*>(f), Call::Write))
        return rc;
    return real(f)->pMethods->xWrite(real(f), buf, n, off);
}
int xTruncate(sqlite3_file* f, sqlite3_int64 size)
{
    if (const int rc = injected(reinterpret_cast<File*>(f), Call::Truncate))
        return rc;
    return real(f)->pMethods->xTruncate(real(f), size);
}
int xSync(sqlite3_file* f, int flags)
{
    if (const int rc = injected(reinterpret_cast<File*>(f), Call::Sync))
        return rc;
    return real(f)->pMethods->xSync(real(f), flags);
}

const sqlite3_io_methods g_methods = [] {
    sqlite3_io_methods m = handedOnMethods();
    m.xWrite = xWrite;
    m.xTruncate = xTruncate;
    m.xSync = xSync;
    return m;
}();

int vOpen(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags)
{
    File* f = reinterpret_cast<File*>(file);
    f->kind = (flags & SQLITE_OPEN_MAIN_DB)        ? Target::MainFile
              : (flags & SQLITE_OPEN_MAIN_JOURNAL) ? Target::Journal
                                                   : Target::AnyFile;
    return openReal(g_real, name, f, flags, outFlags, &g_methods);
}

} // namespace

void install(bool asDefault)
{
    static std::once_flag once;
    // prepare zeroes g_vfs, which must not happen again once SQLite holds a pointer to it.
    std::call_once(once, [] {
        g_real = prepare<File>(g_vfs, Name, vOpen);
        sqlite3_vfs_register(&g_vfs, 0);
    });
    if (asDefault)
        sqlite3_vfs_register(&g_vfs, 1);
}

void arm(Target target, Call call, int rc, int skip)
{
    std::lock_guard lock(g_mutex);
    g_fault = Fault{true, target, call, rc, skip, 0};
}

void disarm()
{
    std::lock_guard lock(g_mutex);
    // The count stays, so failures() still answers after disarm.
    g_fault.armed = false;
}

int failures()
{
    std::lock_guard lock(g_mutex);
    return g_fault.failures;
}

} // namespace faultvfs
