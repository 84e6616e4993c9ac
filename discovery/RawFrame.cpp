// Builds the broadcast copy of a request, with its UDP checksum.
#include "RawFrame.h"

#include <cstring>

namespace SORVANE {

namespace {

constexpr uint32_t UDP_HEADER_SIZE = 8;
constexpr uint32_t MAX_UDP_LENGTH = 0xFFFF;
constexpr uint8_t NEXT_HEADER_UDP = 17;
// 14 Ethernet + 40 IPv6 + 6 bytes into the UDP header; UDP_AT is 14 + 40.
constexpr uint32_t CHECKSUM_AT = 60;
constexpr uint32_t UDP_AT = 54;

// Network byte order, high byte first; only the low 16 bits of value are written.
void putU16(uint8_t* at, uint32_t value)
{
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value);
}

// Adds the bytes as big-endian 16-bit words to the running sum; with an odd size i stops at size -
// 1.
uint32_t sumWords(const uint8_t* bytes, uint32_t size, uint32_t sum)
{
    uint32_t i = 0;
    for (; size - i >= 2; i += 2)
        sum += static_cast<uint32_t>(bytes[i] << 8 | bytes[i + 1]);
    // An odd last byte counts as if a zero byte followed it.
    if (i < size)
        sum += static_cast<uint32_t>(bytes[i] << 8);
    return sum;
}

}  // namespace

uint16_t udpChecksumV6(const std::array<uint8_t, 16>& source, const std::array<uint8_t, 16>& destination,
                       const uint8_t* udp, uint32_t udpLength)
{
    // At most 16 + 16 + 4 + 4 + 0xFFFF bytes of 16-bit words: the sum stays
    // well below 2^32 before folding.
    uint32_t sum = sumWords(source.data(), 16, 0);
    sum = sumWords(destination.data(), 16, sum);
    sum += udpLength >> 16;
    sum += udpLength & 0xFFFF;
    sum += NEXT_HEADER_UDP;
    sum = sumWords(udp, udpLength, sum);
    // Folds the carries back in: 0x2FFFE becomes 0xFFFE + 2 = 0x10000, then 0x0000 + 1 = 0x0001.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    const uint16_t checksum = static_cast<uint16_t>(~sum);
    // In UDP a checksum of 0 means none was computed, and 0xFFFF is the same value in ones'
    // complement.
    return checksum == 0 ? 0xFFFF : checksum;
}

std::vector<uint8_t> buildRawFrame(const std::array<uint8_t, 6>& sourceMac, const KALDO::Endpoint& source,
                                   const KALDO::Endpoint& destination, const uint8_t* data, uint32_t n)
{
    // n may be at most 65527, so udpLength fits the 16-bit length fields.
    if (n > MAX_UDP_LENGTH - UDP_HEADER_SIZE)
        return {};
    const uint32_t udpLength = n + UDP_HEADER_SIZE;
    // Zero-filled, so the traffic class, the flow label and the checksum field are zero when the
    // sum is taken.
    std::vector<uint8_t> frame(RAW_HEADERS_SIZE + n, 0);
    uint8_t* f = frame.data();
    std::memset(f, 0xFF, 6);
    std::memcpy(f + 6, sourceMac.data(), 6);
    f[12] = 0x86;
    f[13] = 0xDD;
    f[14] = 0x60;
    putU16(f + 18, udpLength);
    f[20] = NEXT_HEADER_UDP;
    f[21] = RAW_HOP_LIMIT;
    std::memcpy(f + 22, source.addr.data(), 16);
    std::memcpy(f + 38, destination.addr.data(), 16);
    // The ports are copied byte for byte as the Endpoint stores them.
    f[UDP_AT] = source.port[0];
    f[UDP_AT + 1] = source.port[1];
    f[UDP_AT + 2] = destination.port[0];
    f[UDP_AT + 3] = destination.port[1];
    putU16(f + UDP_AT + 4, udpLength);
    if (n != 0)
        std::memcpy(f + RAW_HEADERS_SIZE, data, n);
    // The checksum goes in last, over the finished UDP header and payload.
    putU16(f + CHECKSUM_AT, udpChecksumV6(source.addr, destination.addr, f + UDP_AT, udpLength));
    return frame;
}

}  // namespace SORVANE
