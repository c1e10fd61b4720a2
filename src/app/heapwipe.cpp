// SPDX-License-Identifier: GPL-3.0-or-later
// The tresk program's free() and realloc(): every heap block is zeroed before glibc takes it back.
//
// The program wipes the copies of record values it makes itself; Qt does not (a QString behind a
// box emptied at a lock, an undo step, a text layout, a clipboard conversion), and neither does
// the C++ library. Everything they free passes through free(), operator delete included, so
// replacing free() here (a symbol of the executable comes before libc's for every library)
// covers them all. glibc's own M_PERTURB would not: it leaves the blocks it keeps in its
// per-thread cache (up to 1 KiB, where most passwords live) as they were.
//
// Blocks glibc mapped on their own go back to the kernel, which clears them before any reuse:
// they are not wiped, which spares the cost of the large ones.

#include <malloc.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

extern "C" {
void __libc_free(void* p);
void* __libc_malloc(size_t size);
}

namespace {

// glibc's chunk header: the size word before the block, whose bit 1 marks a mapped chunk.
bool isMapped(const void* p)
{
    const size_t header = static_cast<const size_t*>(p)[-1];
    return header & 0x2;
}

void wipeBlock(void* p)
{
    if (!isMapped(p))
        explicit_bzero(p, malloc_usable_size(p));
}

} // namespace

extern "C" {

void free(void* p) noexcept
{
    if (!p)
        return;
    wipeBlock(p);
    __libc_free(p);
}

// A block that grows moves to a new one and the old is wiped; one that shrinks stays where it is,
// since glibc's in-place shrink would free its tail unwiped. A large block shrunk far moves too,
// so that it does not keep its memory.
void* realloc(void* p, size_t size) noexcept
{
    if (!p)
        return __libc_malloc(size);
    if (size == 0) {
        free(p);
        return nullptr;
    }
    const size_t have = malloc_usable_size(p);
    if (size <= have && (have - size) < 64 * 1024)
        return p;
    void* moved = __libc_malloc(size);
    if (!moved)
        return nullptr; // the old block stays, as realloc promises
    std::memcpy(moved, p, size < have ? size : have);
    free(p);
    return moved;
}

void* reallocarray(void* p, size_t count, size_t size) noexcept
{
    size_t bytes = 0;
    if (__builtin_mul_overflow(count, size, &bytes)) {
        errno = ENOMEM;
        return nullptr;
    }
    return realloc(p, bytes);
}

} // extern "C"
