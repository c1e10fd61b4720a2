/*
 * Holds secret bytes in libsodium's guarded heap and turns keys into the text forms built from
 * them. Every allocation goes through the sizing constructor, which starts libsodium first, so no
 * caller has to. Both hex forms come from one routine: the literal is built in guarded memory, and
 * the printable form is cut out of it into an ordinary QString, which the wipe overloads can clear
 * afterwards.
 */
#include "secure.h"

#include "error.h"

#include <sodium.h>

#include <cctype>
#include <cstring>
#include <new>

namespace store {

void initCrypto()
{
    // sodium_init gives 1 when the library is already running, so only a negative result is a
    // failure and repeated calls are fine.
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
    // Ownership has moved; without this both destructors would free the same block.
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
    // For a 32-byte key hexLen is 64 and the literal 68 bytes. The NUL written here lands at
    // p[66], where the closing quote then replaces it.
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

void wipe(QByteArray& bytes)
{
    // A shared buffer belongs to someone else too; only the last holder may wipe it.
    if (!bytes.isEmpty() && bytes.isDetached())
        sodium_memzero(bytes.data(), static_cast<size_t>(bytes.size()));
    bytes.clear();
}

void wipe(QString& text)
{
    if (!text.isEmpty() && text.isDetached())
        sodium_memzero(text.data(), static_cast<size_t>(text.size()) * sizeof(QChar));
    text.clear();
}

} // namespace store
