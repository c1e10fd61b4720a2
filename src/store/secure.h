#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <memory>

namespace store {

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

// Makes sure libsodium is initialised; throws store::Error when it cannot be.
void initCrypto();

// Best-effort wipe of a Qt buffer that held a secret before it is released.
void wipe(QByteArray& bytes);
void wipe(QString& text);

} // namespace store
