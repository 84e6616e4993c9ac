// What a discovery looks for and how it asks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace SORVANE {

struct FindConfig {
    uint64_t targetProduct = ~0ULL;   // 0: any product
    uint16_t maxVersion = 1;          // highest sink protocol version; 0: no limit
    std::string clientName;           // payload of the identification
    uint8_t sendPreQuery = 0;
    uint8_t includeLoopback = 0;      // also ask this machine at ::1
    std::vector<uint64_t> extraProducts;
    uint64_t clientId = ~0ULL;
    uint8_t useRaw = 0;               // also send the request as a raw Ethernet frame
    uint8_t useUdp = 1;
};

}  // namespace SORVANE
