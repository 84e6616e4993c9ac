// The client side of the discovery: finds the hosts on every IPv6 link,
// identifies this controller to each and lists their sinks. Runs
// synchronously on the caller's thread; a whole run is bounded in time.
#pragma once

#include "FindConfig.h"
#include "TargetInfo.h"

#include "Network/Endpoint.h"
#include "Network/PsTime.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace KALDO {
class EthernetSocket;
}

namespace SORVANE {

class ConnectionBuffer;

struct LocalInterface {
    KALDO::Endpoint address{};        // port 0, scope the interface index (0 for ::1)
    uint32_t mtu = 0;
    uint32_t interfaceIndex = 0;      // kept also for ::1
    std::array<uint8_t, 6> mac{};
};

constexpr uint16_t DISCOVERY_PORT = 19642;
constexpr KALDO::PsTime REQUEST_TIMEOUT = 30 * KALDO::PS_PER_MILLISECOND;

class Find {
public:
    explicit Find(const FindConfig& config);
    ~Find();
    Find(const Find&) = delete;
    Find& operator=(const Find&) = delete;

    bool open(const std::vector<KALDO::Endpoint>& restrict);
    bool open();
    std::vector<LocalInterface> getInterfaces(bool includeLoopback);
    bool findTargets(TargetMap& out);
    bool findSinks(const TargetMap& targets, SinkMap& out, int flags);
    bool sinkInfo(const KALDO::Endpoint& target, int flags, uint16_t sinkNumber,
                  KALDO::Endpoint& sink, uint16_t& version, std::string& name,
                  uint16_t extra[4]);
    bool identify(const KALDO::Endpoint& peer);
    uint64_t checkTarget(uint64_t product) const;
    bool sendRaw(const LocalInterface& iface, const ConnectionBuffer& request,
                 const KALDO::Endpoint& destination);
    bool sendAck(ConnectionBuffer& request, const KALDO::Endpoint& peer, uint16_t awaited,
                 ConnectionBuffer& reply, const KALDO::PsTime* timeout);

    std::vector<LocalInterface> interfaces;
    uint8_t includeLoopback = 0;
    KALDO::EthernetSocket* socket = nullptr;
    uint8_t ownsSocket = 1;
    std::vector<KALDO::Endpoint> extraTargets;
    uint16_t boundPort = 0;           // host byte order; 0 until open succeeds
    FindConfig config;
};

}  // namespace SORVANE
