// Placeholder until the datagram socket is built.
#include "Network/Socket/EthernetSocket.h"

namespace KALDO {

EthernetSocket::~EthernetSocket() = default;

bool EthernetSocket::receive(EthernetBuffer*, const PsTime*) { return false; }
bool EthernetSocket::receiveFrom(EthernetBuffer*, Endpoint*, const PsTime*) { return false; }
bool EthernetSocket::send(EthernetBuffer*) { return false; }
bool EthernetSocket::openRaw(uint32_t) { return true; }

}  // namespace KALDO
