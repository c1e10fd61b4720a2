#include "secure.h"

#include "error.h"

#include <sodium.h>

#include <new>

namespace store {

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
