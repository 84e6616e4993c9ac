// One discovery message bound to one packet of the discovery socket: built
// and sent as a request, or received into as a reply.
#pragma once

#include "MessageHeader.h"

#include "Network/Endpoint.h"

#include <cstdint>
#include <string>

namespace KALDO {
class EthernetBuffer;
class EthernetSocket;
}  // namespace KALDO

namespace SORVANE {

class ConnectionBuffer {
public:
    // A sink query: command 2 with param {p0, p1, p2, 1}.
    ConnectionBuffer(KALDO::EthernetSocket* socket, const KALDO::Endpoint& peer, uint16_t p0, uint16_t p1,
                     uint16_t p2);
    // The pre-query, command 42.
    ConnectionBuffer(KALDO::EthernetSocket* socket, const KALDO::Endpoint& peer);
    // Any command with zero parameters and no payload.
    ConnectionBuffer(KALDO::EthernetSocket* socket, const KALDO::Endpoint& peer, uint16_t command);
    // A reply holder: no destination, only received into. It starts out
    // holding its own header, so every receive path empties it first.
    explicit ConnectionBuffer(KALDO::EthernetSocket* socket);
    virtual ~ConnectionBuffer();
    ConnectionBuffer(const ConnectionBuffer&) = delete;
    ConnectionBuffer& operator=(const ConnectionBuffer&) = delete;

    // Copies the header in front of the payload once the packet has storage
    // of its own; a header-only message is sent from the header itself.
    virtual void applyHeader();

    // Gives the packet zeroed storage for a payload of n bytes (at most
    // MAX_PAYLOAD), copies the payload in and sets the length word. Call
    // applyHeader after the header fields are set. False when n is too long.
    bool setPayload(const uint8_t* bytes, uint32_t n);

    // The received message (the packet's length bytes at data + offset):
    // at least a header, type 100, and a declared length that covers the
    // header and the pad and lies within the received bytes.
    bool isValid() const;
    // Payload bytes of a valid message; empty for an invalid one.
    void payload(std::string& out) const;
    uint32_t payloadLength() const;
    uint8_t* payloadData();

    // Fields of the message in the packet, 0 when it holds no header.
    uint16_t command() const;
    uint8_t flags() const;
    uint16_t param(int index) const;
    uint64_t param64() const;

    KALDO::EthernetBuffer* buffer = nullptr;
    int32_t framing = FRAMING_DATAGRAM;
    MessageHeader header;

private:
    void attach(KALDO::EthernetSocket* socket);
    const uint8_t* bytes() const;
    uint16_t readU16(uint32_t at) const;
};

}  // namespace SORVANE
