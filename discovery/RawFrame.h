// The hand-built Ethernet II / IPv6 / UDP frame that carries the broadcast
// copy of a discovery request.
#pragma once

#include "Network/Endpoint.h"

#include <array>
#include <cstdint>
#include <vector>

namespace SORVANE {

// Ethernet (14), IPv6 (40) and UDP (8) headers in front of the message.
constexpr uint32_t RAW_HEADERS_SIZE = 62;
constexpr uint8_t RAW_HOP_LIMIT = 1;

// The frame from sourceMac and source (address and port) to destination
// (address and port) carrying the n bytes at data; empty when n does not
// fit a UDP datagram.
std::vector<uint8_t> buildRawFrame(const std::array<uint8_t, 6>& sourceMac, const KALDO::Endpoint& source,
                                   const KALDO::Endpoint& destination, const uint8_t* data, uint32_t n);

// The UDP checksum over IPv6 (pseudo-header, then the UDP header and data
// with a zero checksum field); a result of 0 goes out as 0xFFFF.
uint16_t udpChecksumV6(const std::array<uint8_t, 16>& source, const std::array<uint8_t, 16>& destination,
                       const uint8_t* udp, uint32_t udpLength);

}  // namespace SORVANE
