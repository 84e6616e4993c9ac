// The machine's interface addresses, as the adapter list of the library
// expects them. No operating-system header is visible from here.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace KALDO::Platform {

// One IPv6 address of an interface, with the facts of that interface.
struct InterfaceAddress {
    std::array<uint8_t, 16> addr{};
    uint32_t index = 0;           // the interface index, all 32 bits
    std::string name;             // the interface name ("eth0")
    uint32_t mtu = 0;
    std::array<uint8_t, 6> mac{}; // zero when the interface has none
};

// Every IPv6 address of every interface, whatever its state, in the
// system's order; false when the list cannot be read.
bool listInterfaceAddresses(std::vector<InterfaceAddress>& out);

// The call a test can replace to make the listing fail.
struct InterfaceCalls {
    bool (*list)(std::vector<InterfaceAddress>& out);
};
InterfaceCalls& interfaceCalls();

}  // namespace KALDO::Platform
