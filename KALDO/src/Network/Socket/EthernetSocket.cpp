// The receive and send operations every datagram socket builds on transfer.
#include "Network/Socket/EthernetSocket.h"

namespace KALDO {

namespace {

// One receive through transfer: nothing to send, at most until the timeout.
bool receiveThrough(EthernetSocket& socket, EthernetBuffer* packet, Endpoint* source,
                    const PsTime* timeout)
{
    const PsTime deadline = *timeout == 0 ? 0 : deadlineAfter(nowPs(), *timeout);
    EthernetBuffer* items[1] = {packet};
    BufferList receiveList;
    if (packet != nullptr) {
        packet->length = 0;
        receiveList = {items, 1};
    }
    return socket.transfer(BufferList{}, &deadline, receiveList, source, nullptr);
}

}  // namespace

EthernetSocket::~EthernetSocket() = default;

bool EthernetSocket::receive(EthernetBuffer* packet, const PsTime* timeout)
{
    return receiveThrough(*this, packet, nullptr, timeout);
}

bool EthernetSocket::receiveFrom(EthernetBuffer* packet, Endpoint* source, const PsTime* timeout)
{
    return receiveThrough(*this, packet, source, timeout);
}

bool EthernetSocket::send(EthernetBuffer* packet)
{
    const PsTime deadline = 0;
    EthernetBuffer* items[1] = {packet};
    return transfer(BufferList{items, 1}, &deadline, BufferList{}, nullptr, nullptr);
}

bool EthernetSocket::openRaw(uint32_t)
{
    return true;
}

}  // namespace KALDO
