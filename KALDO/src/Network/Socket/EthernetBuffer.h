// A packet a datagram socket sends from or receives into: its bytes, where
// the payload begins and how long it is, and its destination.
#pragma once

#include "Network/Endpoint.h"

#include <cstdint>

namespace KALDO {

class EthernetBuffer {
public:
    EthernetBuffer() = default;
    EthernetBuffer(const EthernetBuffer&) = delete;
    EthernetBuffer& operator=(const EthernetBuffer&) = delete;

    virtual ~EthernetBuffer();
    // Storage of offset + length bytes; true when it was created, grown or
    // released. Arguments are never negative.
    virtual bool prepare(int32_t length, int32_t offset) = 0;
    // addressing: 0 unicast, 1 multicast group, 2 the sender's own kind.
    virtual void setPeer(const Endpoint& peer, uint8_t addressing) = 0;
    virtual void setScope(uint32_t scope) = 0;
    // Called once the owner has written a header into the packet.
    virtual void commit() = 0;
    virtual uint32_t capabilities();

    uint8_t* data = nullptr;   // the caller's memory until the first prepare
    int32_t offset = 0;        // payload start, counted from data
    int32_t length = 0;        // payload bytes; 0 for an empty packet
};

// Does not own its packets. In a receive list a packet with length 0 is free.
struct BufferList {
    EthernetBuffer** items = nullptr;
    uint64_t count = 0;
};

}  // namespace KALDO
