// The fields of a captured Ethernet/IPv6/UDP frame and its checksum test,
// written out independently of the library's frame builder.
#pragma once

#include "byte_builder.h"

#include <cstdint>
#include <string>
#include <vector>

namespace disctest {

// Ones'-complement sum of the pseudo-header and the UDP part of a frame:
// 0xFFFF when its checksum is right.
inline uint32_t frameSum(const std::vector<uint8_t>& f)
{
    uint32_t sum = 0;
    auto add = [&sum](const uint8_t* p, size_t n) {
        for (size_t i = 0; i < n; i += 2)
            sum += static_cast<uint32_t>(p[i] << 8) + (i + 1 < n ? p[i + 1] : 0);
    };
    add(&f[22], 32);  // source and destination addresses
    const uint32_t udpLength = static_cast<uint32_t>(f[58] << 8 | f[59]);
    sum += udpLength + 17;
    add(&f[54], udpLength);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return sum;
}

// An IPv6/UDP frame to port 19642, cut into the fields the tests look at.
struct DiscoveryFrame {
    std::vector<uint8_t> bytes;
    std::string ethDestination;  // hex
    std::string ethSource;
    uint8_t hopLimit = 0;
    std::string source;          // address hex
    std::string destination;
    uint16_t sourcePort = 0;
    std::string udpData;         // hex
};

inline bool parseDiscoveryFrame(const std::string& hexText, DiscoveryFrame& out)
{
    const std::vector<uint8_t> f = bytebuild::bytesOfHex(hexText);
    if (f.size() < 62 || f[12] != 0x86 || f[13] != 0xDD || f[20] != 17 || f[56] != 0x4C || f[57] != 0xBA)
        return false;
    const size_t udpLength = static_cast<size_t>(f[58] << 8 | f[59]);
    if (udpLength < 8 || udpLength > f.size() - 54)
        return false;
    out.bytes.assign(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(54 + udpLength));
    out.ethDestination = hexText.substr(0, 12);
    out.ethSource = hexText.substr(12, 12);
    out.hopLimit = f[21];
    out.source = hexText.substr(44, 32);
    out.destination = hexText.substr(76, 32);
    out.sourcePort = static_cast<uint16_t>(f[54] << 8 | f[55]);
    out.udpData = hexText.substr(124, 2 * (udpLength - 8));
    return true;
}

}  // namespace disctest
