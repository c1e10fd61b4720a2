// SPDX-License-Identifier: GPL-3.0-or-later
#include "wire.h"

#include <sodium.h>

#include <cstring>

namespace sshagent {

// Encodes and decodes SSH wire values and zeroes buffers that held secrets. Reader moves a
// position through memory it does not own and checks the bytes left before each advance, so short
// input throws. Writer appends to its own buffer, which its destructor hands to wipeBytes.
void wipeBytes(Bytes& bytes)
{
    if (!bytes.empty())
        sodium_memzero(bytes.data(), bytes.size());
    bytes.clear();
}

void wipeBytes(std::string& bytes)
{
    if (!bytes.empty())
        sodium_memzero(bytes.data(), bytes.size());
    bytes.clear();
}

uint8_t Reader::byte()
{
    if (left() < 1)
        throw Truncated{};
    return m_data[m_pos++];
}

uint32_t Reader::u32()
{
    if (left() < 4)
        throw Truncated{};
    const unsigned char* p = m_data + m_pos;
    m_pos += 4;
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

uint64_t Reader::u64()
{
    // Read in its own statement because the operands of | have no fixed evaluation order.
    const uint64_t high = u32();
    return high << 32 | u32();
}

std::string_view Reader::string()
{
    const uint32_t n = u32();
    // Comparing with the bytes left avoids a sum that could wrap; a throw here leaves the position
    // past the length.
    if (left() < n)
        throw Truncated{};
    std::string_view s(reinterpret_cast<const char*>(m_data + m_pos), n);
    m_pos += n;
    return s;
}

std::string_view Reader::mpint()
{
    std::string_view s = string();
    // Tested before zeros are stripped: 00 80 is positive and yields 80, a bare 80 is negative.
    if (!s.empty() && (static_cast<unsigned char>(s[0]) & 0x80))
        throw Truncated{};
    while (!s.empty() && s[0] == '\0')
        s.remove_prefix(1);
    return s;
}

void Writer::u32(uint32_t v)
{
    m_out.push_back(static_cast<unsigned char>(v >> 24));
    m_out.push_back(static_cast<unsigned char>(v >> 16));
    m_out.push_back(static_cast<unsigned char>(v >> 8));
    m_out.push_back(static_cast<unsigned char>(v));
}

void Writer::raw(std::string_view s)
{
    // resize and copy: GCC 12's -O3 takes vector::insert into an empty vector for an overflow.
    if (s.empty())
        return;
    const size_t at = m_out.size();
    m_out.resize(at + s.size());
    std::memcpy(m_out.data() + at, s.data(), s.size());
}

void Writer::string(std::string_view s)
{
    u32(static_cast<uint32_t>(s.size()));
    raw(s);
}

void Writer::mpint(std::string_view magnitude)
{
    while (!magnitude.empty() && magnitude[0] == '\0')
        magnitude.remove_prefix(1);
    // A set top bit would read as negative, so 80 is written as length 2, then 00 80; zero becomes
    // length 0 alone.
    const bool pad = !magnitude.empty() && (static_cast<unsigned char>(magnitude[0]) & 0x80);
    u32(static_cast<uint32_t>(magnitude.size() + (pad ? 1 : 0)));
    if (pad)
        byte(0);
    raw(magnitude);
}

} // namespace sshagent
