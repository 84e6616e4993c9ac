// Placeholder until the datagram socket is built.
#include "Network/Socket/UDPV6.h"

namespace KALDO {

UDPV6::~UDPV6() { close(); }
bool UDPV6::transfer(const BufferList&, const PsTime*, const BufferList&, Endpoint*, EthernetSocket*)
{
    return false;
}
int32_t UDPV6::typeId() { return 1; }
bool UDPV6::joinGroup(const Endpoint&) { return false; }
bool UDPV6::openRaw(uint32_t) { return false; }
EthernetBuffer* UDPV6::newBuffer(uint8_t* data, int32_t size, int32_t) { return new UDPV6EBuffer(data, size); }
bool UDPV6::localAddresses(AdapterMap& out, bool includeLoopback) { return getMyLocalAddresV6(out, includeLoopback); }
bool UDPV6::openUdp() { return false; }
bool UDPV6::bind(Endpoint&) { return false; }
bool UDPV6::sendList(const BufferList&) { return false; }
bool UDPV6::receiveOne(EthernetBuffer*, Endpoint*, const PsTime*) { return false; }

}  // namespace KALDO
