// The datagram socket interface the discovery talks through: one timed
// primitive, transfer, and the receive and send built on it.
#pragma once

#include "Network/LocalAddresses.h"
#include "Network/PsTime.h"
#include "Network/Socket/EthernetBuffer.h"

#include <cstdint>

namespace KALDO {

class EthernetSocket {
public:
    EthernetSocket() = default;
    EthernetSocket(const EthernetSocket&) = delete;
    EthernetSocket& operator=(const EthernetSocket&) = delete;

    // A timeout of 0 polls once; otherwise at most one datagram is waited
    // for until the timeout has passed. A null packet returns at once.
    virtual bool receive(EthernetBuffer* packet, const PsTime* timeout);
    virtual bool receiveFrom(EthernetBuffer* packet, Endpoint* source, const PsTime* timeout);
    // At once, nothing received.
    virtual bool send(EthernetBuffer* packet);
    // Receives into the free packets of receiveList until *deadline, then
    // sends sendList (at once when the deadline is 0). source may be null;
    // relay is null in every call of this system.
    virtual bool transfer(const BufferList& sendList, const PsTime* deadline,
                          const BufferList& receiveList, Endpoint* source,
                          EthernetSocket* relay) = 0;
    virtual int32_t typeId() = 0;
    virtual bool joinGroup(const Endpoint& group) = 0;
    // Interface indexes keep all 32 bits.
    virtual bool openRaw(uint32_t interfaceIndex);
    // A packet over the caller's size bytes at data (not owned, must outlive
    // the packet's first prepare), owned by the caller; reserved is ignored.
    virtual EthernetBuffer* newBuffer(uint8_t* data, int32_t size, int32_t reserved) = 0;
    virtual bool localAddresses(AdapterMap& out, bool includeLoopback) = 0;
    virtual ~EthernetSocket();

    const uint32_t mode = 0;   // how transfer waits; 0 is the only mode
};

}  // namespace KALDO
