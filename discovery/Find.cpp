// Placeholder until the discovery is built: it finds nothing.
#include "Find.h"

#include "Network/Socket/UDPV6.h"

namespace SORVANE {

Find::Find(const FindConfig& config) : socket(new KALDO::UDPV6), config(config) {}
Find::~Find() { delete socket; }
bool Find::open(const std::vector<KALDO::Endpoint>&) { return false; }
bool Find::open() { return open({}); }
std::vector<LocalInterface> Find::getInterfaces(bool) { return {}; }
bool Find::findTargets(TargetMap& out) { out.clear(); return false; }
bool Find::findSinks(const TargetMap&, SinkMap& out, int) { out.clear(); return false; }
bool Find::sinkInfo(const KALDO::Endpoint&, int, uint16_t, KALDO::Endpoint&, uint16_t&, std::string&, uint16_t*)
{
    return false;
}
bool Find::identify(const KALDO::Endpoint&) { return false; }
uint64_t Find::checkTarget(uint64_t) const { return ~0ULL; }
bool Find::sendRaw(const LocalInterface&, const ConnectionBuffer&, const KALDO::Endpoint&) { return false; }
bool Find::sendAck(ConnectionBuffer&, const KALDO::Endpoint&, uint16_t, ConnectionBuffer&, const KALDO::PsTime*)
{
    return false;
}

}  // namespace SORVANE
