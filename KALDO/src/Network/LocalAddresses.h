// The machine's IPv6 link-local addresses (and ::1 on request), each with the
// facts of the interface that carries it.
#pragma once

#include "Network/Endpoint.h"

#include <array>
#include <cstdint>
#include <map>
#include <string>

namespace KALDO {

struct AdapterInfo {
    std::string friendlyName;   // UTF-8
    std::string description;    // UTF-8
    std::string adapterName;    // the raw sender matches its device by this name
    uint32_t mtu = 0;
    std::array<uint8_t, 6> mac{};
};

// Keyed by address, port 0 and the interface index as scope (all 32 bits).
using AdapterMap = std::map<Endpoint, AdapterInfo>;

// True when the interface list could be read (out may then be empty); false
// with out emptied otherwise.
bool getMyLocalAddresV6(AdapterMap& out, bool includeLoopback);

}  // namespace KALDO
