// SPDX-License-Identifier: GPL-3.0-or-later
#include "secure.h"

#include "error.h"

#include <sodium.h>

#include <cctype>
#include <cstring>
#include <new>
#include <type_traits>

namespace core {

void initCrypto()
{
    if (sodium_init() < 0)
        throw Error(QStringLiteral("The cryptography library could not be started."));
}

SecureBytes::SecureBytes(size_t size) : m_size(size)
{
    initCrypto();
    // sodium_malloc(0) is legal but gives nothing to guard; keep one byte so data() is valid.
    m_data = static_cast<unsigned char*>(sodium_malloc(size ? size : 1));
    if (!m_data)
        throw std::bad_alloc();
    sodium_memzero(m_data, size ? size : 1);
}

SecureBytes SecureBytes::fromBytes(const char* data, size_t size)
{
    SecureBytes out(size);
    if (size)
        memcpy(out.m_data, data, size);
    return out;
}

SecureBytes::SecureBytes(SecureBytes&& other) noexcept : m_data(other.m_data), m_size(other.m_size)
{
    other.m_data = nullptr;
    other.m_size = 0;
}

SecureBytes::~SecureBytes()
{
    if (m_data)
        sodium_free(m_data); // wipes before freeing
}

bool SecureBytes::equals(const SecureBytes& other) const
{
    return m_size == other.m_size && sodium_memcmp(m_data, other.m_data, m_size) == 0;
}

SecureBytes rawKeyLiteral(const SecureBytes& key)
{
    const size_t hexLen = key.size() * 2;
    SecureBytes literal(hexLen + 4); // x ' hex ' NUL
    char* p = reinterpret_cast<char*>(literal.data());
    p[0] = 'x';
    p[1] = '\'';
    sodium_bin2hex(p + 2, hexLen + 1, key.data(), key.size());
    for (size_t i = 0; i < hexLen; ++i)
        p[2 + i] = char(toupper(static_cast<unsigned char>(p[2 + i])));
    p[2 + hexLen] = '\'';
    p[3 + hexLen] = '\0';
    return literal;
}

QString hexUpper(const SecureBytes& key)
{
    const SecureBytes literal = rawKeyLiteral(key);
    return QString::fromLatin1(reinterpret_cast<const char*>(literal.data()) + 2, qsizetype(key.size() * 2));
}

void wipeMemory(void* p, size_t n) noexcept
{
    if (p && n)
        sodium_memzero(p, n);
}

namespace {

// The whole block behind a Qt array: the free space before the text (a removal from the front
// only moves the start) and after it (a shortened value leaves its tail there).
template <typename Pointer>
void wipeBlock(Pointer& d)
{
    // A literal's data has no block (and is read-only); a shared one is still another's value.
    if (d.isShared() || !d.data())
        return;
    using Unit = std::remove_pointer_t<decltype(d.data())>;
    Unit* begin = d.data() - d.freeSpaceAtBegin();
    const qsizetype units = d.freeSpaceAtBegin() + d.size + d.freeSpaceAtEnd();
    sodium_memzero(begin, size_t(units) * sizeof(Unit));
}

} // namespace

void wipe(QByteArray& bytes)
{
    wipeBlock(bytes.data_ptr());
    bytes = QByteArray();
}

void wipe(QString& text)
{
    wipeBlock(text.data_ptr());
    text = QString();
}

void wipe(std::vector<std::vector<std::optional<QString>>>& rows)
{
    for (auto& row : rows)
        for (auto& value : row)
            if (value)
                wipe(*value);
    rows.clear();
    rows.shrink_to_fit();
}

} // namespace core
