// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The SSH wire encoding (RFC 4251 §5): big-endian 32-bit numbers, length-prefixed strings and
// multiple-precision integers, as the agent protocol and OpenSSH's key formats use them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sshagent {

using Bytes = std::vector<unsigned char>;

// Zeroes a buffer that held a secret (sodium_memzero), then empties it.
void wipeBytes(Bytes& bytes);
void wipeBytes(std::string& bytes);

// Reads from a buffer it does not own; every read past the end throws Truncated.
class Reader {
public:
    struct Truncated {};
    Reader(const unsigned char* data, size_t size) : m_data(data), m_size(size) {}
    explicit Reader(const Bytes& b) : Reader(b.data(), b.size()) {}
    explicit Reader(std::string_view s) : Reader(reinterpret_cast<const unsigned char*>(s.data()), s.size()) {}

    uint8_t byte();
    uint32_t u32();
    uint64_t u64();
    // A string's bytes, pointing into the buffer.
    std::string_view string();
    // An mpint's magnitude without its sign byte; a negative one throws Truncated.
    std::string_view mpint();
    bool atEnd() const { return m_pos == m_size; }
    size_t left() const { return m_size - m_pos; }
    std::string_view rest() const { return {reinterpret_cast<const char*>(m_data + m_pos), left()}; }

private:
    const unsigned char* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

// What it wrote is wiped when it goes: an add-identity answer or a key file passes through one.
class Writer {
public:
    Writer() = default;
    ~Writer() { wipeBytes(m_out); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    void byte(uint8_t b) { m_out.push_back(b); }
    void u32(uint32_t v);
    void string(std::string_view s);
    void string(const Bytes& b) { string(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())); }
    // A non-negative integer given as big-endian magnitude bytes.
    void mpint(std::string_view magnitude);
    void raw(std::string_view s);
    Bytes& bytes() { return m_out; }
    std::string str() const { return std::string(m_out.begin(), m_out.end()); }

private:
    Bytes m_out;
};

} // namespace sshagent
