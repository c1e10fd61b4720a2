// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

namespace core {

// Bytes in libsodium's guarded memory, wiped and freed on destruction. Not copyable: a key
// that must live in several places is shared through SecureBytes::Ptr.
class SecureBytes {
public:
    using Ptr = std::shared_ptr<const SecureBytes>;

    explicit SecureBytes(size_t size);
    static SecureBytes fromBytes(const char* data, size_t size);
    ~SecureBytes();
    SecureBytes(SecureBytes&& other) noexcept;
    SecureBytes& operator=(SecureBytes&&) = delete;
    SecureBytes(const SecureBytes&) = delete;
    SecureBytes& operator=(const SecureBytes&) = delete;

    unsigned char* data() { return m_data; }
    const unsigned char* data() const { return m_data; }
    size_t size() const { return m_size; }
    bool equals(const SecureBytes& other) const;

private:
    unsigned char* m_data = nullptr;
    size_t m_size = 0;
};

// The key as SQLCipher takes a raw key, x'<upper-case hex>' with a closing NUL, in guarded memory.
// size() counts the NUL.
SecureBytes rawKeyLiteral(const SecureBytes& key);
// The key as upper-case hex digits, the form the recovery sheet shows.
QString hexUpper(const SecureBytes& key);

// Makes sure libsodium is initialised; throws core::Error when it cannot be.
void initCrypto();

// Best-effort wipe of a Qt buffer that held a secret before it is released: the whole block
// (what an earlier, longer value left behind it too), and only when this is its one holder, since
// a shared buffer is still another's value. The last holder's release is left to the heap wipe.
void wipe(QByteArray& bytes);
void wipe(QString& text);
// Each value of a table of record values, then the table.
void wipe(std::vector<std::vector<std::optional<QString>>>& rows);

// An allocator that zeroes what it gives back, for containers of record values: a vector that
// grows copies its bytes to a new block and frees the old one, which would keep a copy of each.
template <typename T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() = default;
    template <typename U>
    WipingAllocator(const WipingAllocator<U>&) noexcept
    {
    }
    T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, size_t n) noexcept
    {
        wipeBytes(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    template <typename U>
    bool operator==(const WipingAllocator<U>&) const noexcept
    {
        return true;
    }
    static void wipeBytes(void* p, size_t n) noexcept;
};

void wipeMemory(void* p, size_t n) noexcept; // sodium_memzero, which the compiler cannot drop

template <typename T>
void WipingAllocator<T>::wipeBytes(void* p, size_t n) noexcept
{
    wipeMemory(p, n);
}

} // namespace core
