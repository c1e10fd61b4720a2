// SPDX-License-Identifier: GPL-3.0-or-later
#include "crashvfs.h"

#include "simdisk.h"

#include <QByteArray>
#include <QString>

#include "passthroughvfs.h"

#include <sqlite3.h>

#include <atomic>
#include <mutex>

namespace crashvfs {

namespace {

// Sits between SQLite and its default VFS and tells the drive model about changes to the database
// and its journal. vOpen marks those files with a path, and the other file calls report to the
// model only when that path is set. g_real is set by install(), which must come first. The two
// atomics can be changed while connections are open.
sqlite3_vfs* g_real = nullptr;
sqlite3_vfs g_vfs;
std::atomic<bool> g_skipJournalSync{false};
std::atomic<int> g_clockBehindMs{0};

using namespace passthroughvfs;

// Our file: the real file's storage follows it in the same allocation; it starts as a Head.
struct File {
    sqlite3_file base;
    sqlite3_file* real;
    // Owned by this struct: allocated in vOpen and deleted in xClose, since SQLite supplies raw
    // memory and runs no destructor.
    QString* path; // set for the database and its journal, which the drive model follows
    bool journal;
    bool folderSyncDue; // the default VFS syncs a new journal's folder at the journal's first sync
};

File* ours(sqlite3_file* f)
{
    return reinterpret_cast<File*>(f);
}

int xClose(sqlite3_file* f)
{
    delete ours(f)->path;
    ours(f)->path = nullptr;
    return passthroughvfs::xClose(f);
}
int xWrite(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off)
{
    // The model hears of the change before the real file is touched.
    if (const QString* path = ours(f)->path)
        simdisk::write(*path, off, QByteArray(static_cast<const char*>(buf), n));
    return real(f)->pMethods->xWrite(real(f), buf, n, off);
}
int xTruncate(sqlite3_file* f, sqlite3_int64 size)
{
    if (const QString* path = ours(f)->path)
        simdisk::truncate(*path, size);
    return real(f)->pMethods->xTruncate(real(f), size);
}
int xSync(sqlite3_file* f, int flags)
{
    File* file = ours(f);
    if (!file->path)
        return real(f)->pMethods->xSync(real(f), flags);
    // Leaves folderSyncDue set, so the folder sync is still due at the next journal sync that
    // counts.
    if (file->journal && g_skipJournalSync)
        return SQLITE_OK;
    simdisk::sync(*file->path, file->folderSyncDue);
    file->folderSyncDue = false;
    return SQLITE_OK;
}

// Starts from the methods that just hand calls on and replaces the four the model must know about.
const sqlite3_io_methods g_methods = [] {
    sqlite3_io_methods m = handedOnMethods();
    m.xClose = xClose;
    m.xWrite = xWrite;
    m.xTruncate = xTruncate;
    m.xSync = xSync;
    return m;
}();

int vOpen(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags)
{
    File* f = ours(file);
    f->path = nullptr;
    f->journal = (flags & SQLITE_OPEN_MAIN_JOURNAL) != 0;
    f->folderSyncDue = f->journal && (flags & SQLITE_OPEN_CREATE);
    // SQLite may pass a null name for a temporary file, so the name is tested before it is used.
    const bool followed = name && (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_MAIN_JOURNAL));
    if (followed && (flags & SQLITE_OPEN_CREATE))
        simdisk::opened(QString::fromUtf8(name));
    const int rc = openReal(g_real, name, f, flags, outFlags, &g_methods);
    // The path is allocated only when the real open supplied methods; otherwise no close would
    // follow to free it.
    if (f->real->pMethods && followed)
        f->path = new QString(QString::fromUtf8(name));
    return rc;
}
int vDelete(sqlite3_vfs*, const char* name, int syncDir)
{
    const QString path = QString::fromUtf8(name);
    simdisk::remove(path);
    if (syncDir)
        simdisk::syncFolder(path.left(path.lastIndexOf(QLatin1Char('/'))));
    // Passes 0 so that the real folder is not synced; the model was told instead.
    return g_real->xDelete(g_real, name, 0);
}

} // namespace

void install()
{
    static std::once_flag once;
    std::call_once(once, [] {
        g_real = prepare<File>(g_vfs, Name, vOpen);
        g_vfs.xDelete = vDelete;
        g_vfs.xCurrentTimeInt64 = [](sqlite3_vfs*, sqlite3_int64* out) {
            const int rc = g_real->xCurrentTimeInt64(g_real, out);
            *out -= g_clockBehindMs;
            return rc;
        };
        // This clock counts in days, not milliseconds: 43,200,000 ms behind takes off 0.5.
        g_vfs.xCurrentTime = [](sqlite3_vfs*, double* out) {
            const int rc = g_real->xCurrentTime(g_real, out);
            *out -= g_clockBehindMs / 86400000.0;
            return rc;
        };
    });
    // Outside call_once, so install() after uninstall() makes this VFS the default again.
    sqlite3_vfs_register(&g_vfs, 1);
}

void uninstall()
{
    // Does nothing when install() was never called.
    if (g_real)
        sqlite3_vfs_register(g_real, 1);
}

void setSkipJournalSync(bool skip)
{
    g_skipJournalSync = skip;
}

void setClockBehind(int ms)
{
    g_clockBehindMs = ms;
}

} // namespace crashvfs
