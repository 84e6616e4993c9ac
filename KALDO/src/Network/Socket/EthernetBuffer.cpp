/*
 * The base packet's out-of-line destructor, and capabilities, which report 0.
 */
#include "Network/Socket/EthernetBuffer.h"

namespace KALDO {

EthernetBuffer::~EthernetBuffer() = default;

uint32_t EthernetBuffer::capabilities() { return 0; }

}  // namespace KALDO
