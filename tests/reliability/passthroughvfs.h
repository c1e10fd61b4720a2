// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The file calls a test VFS hands on unchanged to the real file it wraps. Such a VFS's file
// starts with its sqlite3_file and then the real file's pointer.
#include <sqlite3.h>

#include <cstring>

namespace passthroughvfs {

struct Head {
    sqlite3_file base;
    sqlite3_file* real;
};

inline sqlite3_file* real(sqlite3_file* f)
{
    return reinterpret_cast<Head*>(f)->real;
}

// A file that failed to open has no methods: nothing to close then.
inline int xClose(sqlite3_file* f)
{
    sqlite3_file* r = real(f);
    const int rc = r->pMethods ? r->pMethods->xClose(r) : SQLITE_OK;
    f->pMethods = nullptr;
    return rc;
}

inline int xRead(sqlite3_file* f, void* buf, int n, sqlite3_int64 off)
{
    return real(f)->pMethods->xRead(real(f), buf, n, off);
}
inline int xWrite(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off)
{
    return real(f)->pMethods->xWrite(real(f), buf, n, off);
}
inline int xTruncate(sqlite3_file* f, sqlite3_int64 size)
{
    return real(f)->pMethods->xTruncate(real(f), size);
}
inline int xSync(sqlite3_file* f, int flags)
{
    return real(f)->pMethods->xSync(real(f), flags);
}
inline int xFileSize(sqlite3_file* f, sqlite3_int64* size)
{
    return real(f)->pMethods->xFileSize(real(f), size);
}
inline int xLock(sqlite3_file* f, int level)
{
    return real(f)->pMethods->xLock(real(f), level);
}
inline int xUnlock(sqlite3_file* f, int level)
{
    return real(f)->pMethods->xUnlock(real(f), level);
}
inline int xCheckReservedLock(sqlite3_file* f, int* out)
{
    return real(f)->pMethods->xCheckReservedLock(real(f), out);
}
inline int xFileControl(sqlite3_file* f, int op, void* arg)
{
    return real(f)->pMethods->xFileControl(real(f), op, arg);
}
inline int xSectorSize(sqlite3_file* f)
{
    return real(f)->pMethods->xSectorSize(real(f));
}
inline int xDeviceCharacteristics(sqlite3_file* f)
{
    return real(f)->pMethods->xDeviceCharacteristics(real(f));
}
inline int xShmMap(sqlite3_file* f, int page, int size, int extend, void volatile** out)
{
    return real(f)->pMethods->xShmMap(real(f), page, size, extend, out);
}
inline int xShmLock(sqlite3_file* f, int offset, int n, int flags)
{
    return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}
inline void xShmBarrier(sqlite3_file* f)
{
    real(f)->pMethods->xShmBarrier(real(f));
}
inline int xShmUnmap(sqlite3_file* f, int deleteFlag)
{
    return real(f)->pMethods->xShmUnmap(real(f), deleteFlag);
}
inline int xFetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out)
{
    return real(f)->pMethods->xFetch(real(f), off, n, out);
}
inline int xUnfetch(sqlite3_file* f, sqlite3_int64 off, void* p)
{
    return real(f)->pMethods->xUnfetch(real(f), off, p);
}

// Every file call handed on; a VFS puts its own in place of the few it watches.
inline sqlite3_io_methods handedOnMethods()
{
    sqlite3_io_methods m{};
    m.iVersion = 3;
    m.xClose = xClose;
    m.xRead = xRead;
    m.xWrite = xWrite;
    m.xTruncate = xTruncate;
    m.xSync = xSync;
    m.xFileSize = xFileSize;
    m.xLock = xLock;
    m.xUnlock = xUnlock;
    m.xCheckReservedLock = xCheckReservedLock;
    m.xFileControl = xFileControl;
    m.xSectorSize = xSectorSize;
    m.xDeviceCharacteristics = xDeviceCharacteristics;
    m.xShmMap = xShmMap;
    m.xShmLock = xShmLock;
    m.xShmBarrier = xShmBarrier;
    m.xShmUnmap = xShmUnmap;
    m.xFetch = xFetch;
    m.xUnfetch = xUnfetch;
    return m;
}

// Opens the real file in the storage that follows the VFS's own `File` (whose first members are a
// Head's); the file gets `methods` when the real one opened.
template <typename File>
int openReal(sqlite3_vfs* real, const char* name, File* f, int flags, int* outFlags, const sqlite3_io_methods* methods)
{
    f->base.pMethods = nullptr;
    f->real = reinterpret_cast<sqlite3_file*>(f + 1);
    const int rc = real->xOpen(real, name, f->real, flags, outFlags);
    if (f->real->pMethods)
        f->base.pMethods = methods;
    return rc;
}

// The VFS calls that are not about files, handed on to `real` (kept in the VFS's pAppData); the
// caller sets the rest (xOpen, xDelete, the name, the sizes).
inline sqlite3_vfs* realVfs(sqlite3_vfs* vfs)
{
    return static_cast<sqlite3_vfs*>(vfs->pAppData);
}
inline void handOnTheRest(sqlite3_vfs& vfs, sqlite3_vfs* real)
{
    vfs.pAppData = real;
    vfs.xAccess = [](sqlite3_vfs* v, const char* name, int flags, int* out) {
        return realVfs(v)->xAccess(realVfs(v), name, flags, out);
    };
    vfs.xFullPathname = [](sqlite3_vfs* v, const char* name, int n, char* out) {
        return realVfs(v)->xFullPathname(realVfs(v), name, n, out);
    };
    vfs.xDlOpen = [](sqlite3_vfs* v, const char* name) { return realVfs(v)->xDlOpen(realVfs(v), name); };
    vfs.xDlError = [](sqlite3_vfs* v, int n, char* out) { realVfs(v)->xDlError(realVfs(v), n, out); };
    vfs.xDlSym = [](sqlite3_vfs* v, void* h, const char* sym) { return realVfs(v)->xDlSym(realVfs(v), h, sym); };
    vfs.xDlClose = [](sqlite3_vfs* v, void* h) { realVfs(v)->xDlClose(realVfs(v), h); };
    vfs.xRandomness = [](sqlite3_vfs* v, int n, char* out) { return realVfs(v)->xRandomness(realVfs(v), n, out); };
    vfs.xSleep = [](sqlite3_vfs* v, int us) { return realVfs(v)->xSleep(realVfs(v), us); };
    vfs.xCurrentTime = [](sqlite3_vfs* v, double* out) { return realVfs(v)->xCurrentTime(realVfs(v), out); };
    vfs.xGetLastError = [](sqlite3_vfs* v, int n, char* out) { return realVfs(v)->xGetLastError(realVfs(v), n, out); };
    vfs.xCurrentTimeInt64 = [](sqlite3_vfs* v, sqlite3_int64* out) {
        return realVfs(v)->xCurrentTimeInt64(realVfs(v), out);
    };
}

// A VFS over the default one named `name`, whose files are `File`s followed by the real file's
// storage; xDelete is handed on unless the caller sets its own.
template <typename File>
sqlite3_vfs* prepare(sqlite3_vfs& vfs, const char* name,
                     int (*open)(sqlite3_vfs*, const char*, sqlite3_file*, int, int*))
{
    sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
    std::memset(&vfs, 0, sizeof vfs);
    vfs.iVersion = 2;
    vfs.szOsFile = int(sizeof(File)) + real->szOsFile;
    vfs.mxPathname = real->mxPathname;
    vfs.zName = name;
    vfs.xOpen = open;
    vfs.xDelete = [](sqlite3_vfs* v, const char* path, int syncDir) {
        return realVfs(v)->xDelete(realVfs(v), path, syncDir);
    };
    handOnTheRest(vfs, real);
    return real;
}

} // namespace passthroughvfs
