// The packet of a UDPV6 socket: its own storage once prepared, and its
// destination as a platform IPv6 socket address.
#pragma once

#include "Buffer.h"
#include "Network/Socket/EthernetBuffer.h"
#include "Platform/Sockets.h"

#include <memory>

namespace KALDO {

class UDPV6EBuffer : public EthernetBuffer {
public:
    UDPV6EBuffer(uint8_t* callerData, int32_t size);
    ~UDPV6EBuffer() override;

    bool prepare(int32_t length, int32_t offset) override;
    void setPeer(const Endpoint& peer, uint8_t addressing) override;
    void setScope(uint32_t scope) override;
    void commit() override;
    uint32_t capabilities() override;

    std::unique_ptr<Buffer> storage;       // null until the first prepare
    std::unique_ptr<SocketAddress6> peer;  // null until setPeer or setScope
};

}  // namespace KALDO
