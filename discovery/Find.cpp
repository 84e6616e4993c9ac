// The client side of the discovery: the socket it runs on, the local
// interfaces it searches and the time bounds of one run. The steps of a run
// each have a file of their own: FindHosts.cpp (the search on every link and
// the identification), FindSinks.cpp (the sink queries) and FindExchange.cpp
// (the request exchange every unicast query goes through).
//
// Every wait has a hard end: a window or a try ends on time however many
// stray datagrams arrive, and the whole run ends within its budget.
#include "Find.h"

#include "Network/Log.h"
#include "Network/Socket/PcapDevices.h"
#include "Network/Socket/UDPV6.h"

namespace SORVANE {

using KALDO::Endpoint;
using KALDO::PsTime;

namespace {

constexpr uint32_t DEFAULT_MTU = 1500;

// The earlier of two deadlines, 0 standing for none.
PsTime earlier(PsTime a, PsTime b)
{
    if (a == 0)
        return b;
    if (b == 0)
        return a;
    return KALDO::isAtOrAfter(&a, &b) ? b : a;
}

KALDO::UDPV6* udpOf(KALDO::EthernetSocket* socket)
{
    return static_cast<KALDO::UDPV6*>(socket);
}

}  // namespace

Find::Find(const FindConfig& config) : config(config)
{
    socket = new KALDO::UDPV6;
}

Find::~Find()
{
    if (ownsSocket) {
        udpOf(socket)->close();
        delete socket;
    }
}

bool Find::open()
{
    return open({});
}

bool Find::open(const std::vector<Endpoint>& restrict)
{
    KALDO::UDPV6* udp = udpOf(socket);
    udp->close();
    boundPort = 0;
    for (const Endpoint& e : restrict) {
        LocalInterface entry;
        entry.address = e;
        entry.mtu = DEFAULT_MTU;
        interfaces.push_back(entry);
    }
    std::erase_if(interfaces, [](const LocalInterface& i) { return i.address.scope == 0; });

    udp->receiveSize = RECEIVE_SIZE;
    if (!udp->openUdp())
        return false;
    Endpoint local{};
    if (!udp->bind(local))
        return false;
    boundPort = local.portNumber();
    return true;
}

std::vector<LocalInterface> Find::getInterfaces(bool loopback)
{
    interfaces.clear();
    includeLoopback = loopback ? 1 : 0;
    KALDO::AdapterMap map;
    if (!socket->localAddresses(map, loopback)) {
        KALDO::LogLine line;
        KALDO::LogRecord::create(line, KALDO::SEVERITY_ERROR, "error getMyLocalAddresV6 Find::open");
        return {};
    }
    std::vector<LocalInterface> list;
    for (const auto& [key, info] : map) {
        LocalInterface entry;
        entry.address = key;
        entry.address.setPort(0);
        entry.mtu = info.mtu;
        entry.mac = info.mac;
        entry.interfaceIndex = key.scope;
        if (entry.address.isLoopback())
            entry.address.scope = 0;
        list.push_back(entry);
    }
    return list;
}

void Find::startRun()
{
    runDeadline_ = KALDO::deadlineAfter(KALDO::nowPs(), RUN_BUDGET);
    hostDeadline_ = 0;
    stale_.clear();
    unanswered_.clear();
    rawLinks_.clear();
    rawRound_.clear();
    rawSpent_ = 0;
    rawCost_ = 0;
}

PsTime Find::limit() const
{
    return earlier(runDeadline_, hostDeadline_);
}

bool Find::limitPassed() const
{
    const PsTime end = limit();
    if (end == 0)
        return false;
    const PsTime now = KALDO::nowPs();
    return KALDO::isAtOrAfter(&now, &end);
}

PsTime Find::boundedEnd(PsTime now, PsTime duration) const
{
    return earlier(KALDO::deadlineAfter(now, duration), limit());
}

}  // namespace SORVANE
