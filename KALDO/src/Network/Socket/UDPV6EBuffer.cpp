// The packet of a UDPV6 socket: storage that only grows, and a destination.
#include "Network/Socket/UDPV6EBuffer.h"

#include "Network/Socket/Socket.h"

namespace KALDO {

UDPV6EBuffer::UDPV6EBuffer(uint8_t* callerData, int32_t size)
{
    data = callerData;
    offset = 0;
    length = size;
}

UDPV6EBuffer::~UDPV6EBuffer() = default;

bool UDPV6EBuffer::prepare(int32_t newLength, int32_t newOffset)
{
    bool changed = false;
    if (!storage) {
        storage = std::make_unique<Buffer>();
        changed = true;
    }
    // Both are non-negative int32, so the sum cannot overflow 64 bits.
    const uint64_t total = static_cast<uint64_t>(newLength) + static_cast<uint64_t>(newOffset);
    const uint64_t held = storage->storageSize();
    if ((total == 0 && held != 0) || total > held)
        changed = true;
    storage->resize(total);
    data = storage->data();
    offset = newOffset;
    length = newLength;
    return changed;
}

void UDPV6EBuffer::setPeer(const Endpoint& destination, uint8_t)
{
    if (!peer)
        peer = std::make_unique<SocketAddress6>();
    *peer = toSocketAddress(destination, destination.scope);
}

void UDPV6EBuffer::setScope(uint32_t scope)
{
    if (!peer)
        peer = std::make_unique<SocketAddress6>();
    peer->scopeId = scope;
}

void UDPV6EBuffer::commit() {}

uint32_t UDPV6EBuffer::capabilities()
{
    return 0;
}

}  // namespace KALDO
