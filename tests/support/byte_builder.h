// Little helpers for building bytes: files byte by byte in the reader
// tests, and byte strings written as hex in the frame tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bytebuild {

using Bytes = std::vector<uint8_t>;

inline void putLE(Bytes& b, uint64_t v, int n)
{
    for (int i = 0; i < n; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
inline void putBE(Bytes& b, uint64_t v, int n)
{
    for (int i = n - 1; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}
inline void putId(Bytes& b, const char* id) { b.insert(b.end(), id, id + 4); }
inline void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// "00 0a FF": pairs of hex digits, spaces anywhere between them.
inline Bytes bytesOfHex(const std::string& text)
{
    Bytes out;
    std::string digits;
    for (char c : text) {
        if (c != ' ')
            digits += c;
    }
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// A RIFF (little-endian) or IFF (big-endian) chunk with a 32-bit size and
// the pad byte behind an odd body.
inline Bytes chunk32(const char* id, const Bytes& body, bool bigEndian)
{
    Bytes c;
    putId(c, id);
    if (bigEndian) putBE(c, body.size(), 4);
    else putLE(c, body.size(), 4);
    append(c, body);
    if (body.size() % 2) c.push_back(0);
    return c;
}

}  // namespace bytebuild
