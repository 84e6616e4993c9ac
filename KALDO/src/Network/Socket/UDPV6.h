// A non-blocking UDP socket over IPv6, the one datagram socket the
// discovery uses.
#pragma once

#include "Network/Socket/EthernetSocket.h"
#include "Network/Socket/Socket.h"
#include "Network/Socket/UDPV6EBuffer.h"

namespace KALDO {

// Socket first: the EthernetSocket part is not at offset 0, so convert
// between the two with static_cast only.
class UDPV6 : public Socket, public EthernetSocket {
public:
    UDPV6() = default;
    ~UDPV6() override;

    bool transfer(const BufferList& sendList, const PsTime* deadline,
                  const BufferList& receiveList, Endpoint* source,
                  EthernetSocket* relay) override;
    int32_t typeId() override;
    bool joinGroup(const Endpoint& group) override;
    bool openRaw(uint32_t interfaceIndex) override;
    EthernetBuffer* newBuffer(uint8_t* data, int32_t size, int32_t reserved) override;
    bool localAddresses(AdapterMap& out, bool includeLoopback) override;

    bool openUdp();
    // Writes the port the platform chose back into local.
    bool bind(Endpoint& local);
    bool sendList(const BufferList& list);
    // source may be null.
    bool receiveOne(EthernetBuffer* packet, Endpoint* source, const PsTime* timeout);
};

}  // namespace KALDO
