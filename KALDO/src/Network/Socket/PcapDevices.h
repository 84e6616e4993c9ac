// The packet library's device list and the names of the interfaces behind
// their indexes, taken once for many raw senders. Each of them then costs
// the open of its adapter alone: listing every device and every address
// again for each frame takes tens of milliseconds on a machine that runs
// containers, with a link for each of them.
#pragma once

#include "Platform/PacketLibrary.h"

#include <cstdint>
#include <map>
#include <string>

namespace KALDO {

class PcapDevices {
public:
    PcapDevices() = default;
    ~PcapDevices();
    PcapDevices(const PcapDevices&) = delete;
    PcapDevices& operator=(const PcapDevices&) = delete;

    // Loads the library and lists its devices and the machine's interfaces.
    // False when there is no library (nothing logged: raw sending is simply
    // unavailable) or when the library cannot list its devices (logged).
    bool take();

    // True once take has listed the devices.
    bool listed() const { return listed_; }
    // The first device of the list; null when there is none.
    const Pcap::Device* first() const { return head_; }
    // The name of the interface that carries the index, or empty.
    std::string interfaceName(uint32_t interfaceIndex) const;

private:
    void release();

    Pcap::Device* head_ = nullptr;
    Pcap::FreeAllDevs free_ = nullptr;
    bool listed_ = false;
    std::map<uint32_t, std::string> names_;
};

}  // namespace KALDO
