// Placeholder until the datagram socket is built.
#include "Network/Socket/UDPV6EBuffer.h"

namespace KALDO {

UDPV6EBuffer::UDPV6EBuffer(uint8_t* callerData, int32_t size)
{
    data = callerData;
    length = size;
}
UDPV6EBuffer::~UDPV6EBuffer() = default;
bool UDPV6EBuffer::prepare(int32_t, int32_t) { return false; }
void UDPV6EBuffer::setPeer(const Endpoint&, uint8_t) {}
void UDPV6EBuffer::setScope(uint32_t) {}
void UDPV6EBuffer::commit() {}
uint32_t UDPV6EBuffer::capabilities() { return 0; }

}  // namespace KALDO
