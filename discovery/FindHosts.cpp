// The search for the hosts: the request on every link (and its raw copy),
// the listening windows, and the identification of each responder.
#include "Find.h"

#include "ConnectionBuffer.h"
#include "RawFrame.h"

#include "Network/Socket/EthernetSocket.h"
#include "Network/Socket/PcapApi.h"
#include "Network/Socket/PcapDevices.h"
#include "Network/Socket/Socket.h"

namespace SORVANE {

using KALDO::Endpoint;
using KALDO::PsTime;

namespace {

constexpr std::array<uint8_t, 16> ALL_NODES = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr std::array<uint8_t, 16> LOOPBACK = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// How a packet's destination is to be reached.
constexpr uint8_t ADDRESSING_UNICAST = 0;
constexpr uint8_t ADDRESSING_GROUP = 1;
constexpr uint8_t ADDRESSING_OWN_RAW = 2;
// A packet that can put the broadcast copy on the link by itself.
constexpr uint32_t CAPABILITY_OWN_RAW = 2;
constexpr uint64_t PRODUCT_REJECTED = ~0ULL;

// The search's listening windows may take a third of the run. On a machine
// with few links (up to 16 interfaces with three passes, 25 with two, ::1
// counted) a window for each interface fits in it and the search goes the
// usual way; with more, the windows alone would leave the hosts heard no
// time to be identified.
constexpr PsTime SEARCH_SHARE = RUN_BUDGET / 3;
// The raw copies of a search that goes link by link may take another third,
// spread over its passes. Each opens and closes an adapter of the packet
// library, which takes a millisecond on most machines and a hundred on some
// virtual ones; there, the links that get no copy in a pass get theirs in
// the next ones. A search that asks every link at once keeps its copies
// within its own share.
constexpr PsTime RAW_SHARE = RUN_BUDGET / 3;

}  // namespace

bool Find::sendDiscover(ConnectionBuffer& request, const LocalInterface& iface, bool withRaw)
{
    bool sent = false;
    Endpoint destination{};
    destination.setPort(DISCOVERY_PORT);
    if (iface.address.isLoopback()) {
        destination.addr = LOOPBACK;
        request.buffer->setPeer(destination, ADDRESSING_UNICAST);
        request.applyHeader();
        socket->send(request.buffer);
        sent = true;
    } else {
        destination.addr = ALL_NODES;
        destination.scope = iface.address.scope;
        request.buffer->setPeer(destination, ADDRESSING_GROUP);
        request.applyHeader();
        if (config.useUdp || !config.useRaw) {
            socket->send(request.buffer);
            sent = true;
        }
        if (withRaw) {
            sendRawCopyInRound(request, iface);
            sent = true;
        }
    }
    for (const Endpoint& extra : extraTargets) {
        request.buffer->setPeer(extra, ADDRESSING_UNICAST);
        request.applyHeader();
        socket->send(request.buffer);
        sent = true;
    }
    return sent;
}

void Find::startRawRound(const std::vector<LocalInterface>& list)
{
    rawLinks_.clear();
    for (const LocalInterface& iface : list) {
        if (!iface.address.isLoopback())
            rawLinks_.insert(iface.address.scope);
    }
    // A link that is gone leaves the round; one that is new is due at once.
    std::erase_if(rawRound_, [this](uint32_t link) { return rawLinks_.count(link) == 0; });
}

bool Find::rawCopyDue(const LocalInterface& iface) const
{
    return config.useRaw && !iface.address.isLoopback() && rawRound_.count(iface.address.scope) == 0;
}

bool Find::rawCopyFits(PsTime shareEnd) const
{
    if (limitPassed())
        return false;
    const PsTime done = KALDO::deadlineAfter(KALDO::nowPs(), rawCost_);
    return KALDO::isAtOrAfter(&shareEnd, &done);
}

void Find::sendRawCopyInRound(ConnectionBuffer& request, const LocalInterface& iface)
{
    const PsTime start = KALDO::nowPs();
    sendRawCopy(request, iface);
    rawCost_ = KALDO::nowPs() - start;
    rawSpent_ += rawCost_;
    rawRound_.insert(iface.address.scope);
    // The round holds only links of the pass (startRawRound drops the others).
    if (rawRound_.size() == rawLinks_.size())
        rawRound_.clear();
}

void Find::sendRawCopy(ConnectionBuffer& request, const LocalInterface& iface)
{
    Endpoint destination{};
    destination.setPort(DISCOVERY_PORT);
    destination.addr = ALL_NODES;
    destination.scope = iface.address.scope;
    if (request.buffer->capabilities() & CAPABILITY_OWN_RAW) {
        request.buffer->setPeer(destination, ADDRESSING_OWN_RAW);
        socket->send(request.buffer);
    } else {
        sendRaw(iface, request, destination);
    }
}

bool Find::listen(std::map<Endpoint, std::unique_ptr<ConnectionBuffer>>& responders, PsTime window)
{
    const PsTime end = boundedEnd(KALDO::nowPs(), window);
    uint32_t latePolls = 0;
    for (;;) {
        auto holder = std::make_unique<ConnectionBuffer>(socket);
        Endpoint source{};
        const Received got = receiveBefore(holder->buffer, source, end, latePolls);
        if (got == Received::Failed)
            return false;
        if (got == Received::Nothing)
            return true;
        if (got == Received::Junk)
            continue;
        if (!holder->isValid() || holder->command() != CMD_DISCOVER_REPLY || !(holder->flags() & FLAG_FINAL))
            continue;
        // No datagram can be sent to port 0: such a responder cannot be
        // talked to, and trying would fail the whole search.
        if (source.portNumber() == 0)
            continue;
        responders[source] = std::move(holder);
    }
}

// Each interface in turn: its request, then a window for the answers. The
// raw copies of the pass together take no more than rawAllowance, counted
// from the start of the run, and a link that gets none goes first in the next
// pass. Where the raw frame is the request, a link that gets none has no
// window either: nothing went out to answer.
bool Find::searchInTurn(ConnectionBuffer& request, const std::vector<LocalInterface>& list,
                        std::map<Endpoint, std::unique_ptr<ConnectionBuffer>>& responders, PsTime rawAllowance)
{
    for (const LocalInterface& iface : list) {
        if (limitPassed())
            break;
        bool withRaw = false;
        if (rawCopyDue(iface) && rawSpent_ < rawAllowance)
            withRaw = rawCopyFits(KALDO::deadlineAfter(KALDO::nowPs(), rawAllowance - rawSpent_));
        if (!sendDiscover(request, iface, withRaw))
            continue;
        if (!listen(responders, LISTEN_WINDOW))
            return false;
    }
    return true;
}

// A machine with too many links for a window each (one that runs containers
// has a link per container): every interface is sent its request at once,
// what has come in is taken after each send, so the socket's queue never
// fills, and one window listens for the rest. The raw copies, each of which
// opens an adapter, follow the requests while the pass's share of the time
// lasts, going round the links from where the last pass stopped. Where there
// is no UDP request the raw frame is the request: the links it does not reach
// in this pass are asked in the next ones.
bool Find::searchAtOnce(ConnectionBuffer& request, const std::vector<LocalInterface>& list,
                        std::map<Endpoint, std::unique_ptr<ConnectionBuffer>>& responders, PsTime rawCopiesEnd)
{
    size_t firstDue = list.size();
    for (size_t i = 0; i < list.size(); ++i) {
        if (limitPassed())
            break;
        if (firstDue == list.size() && rawCopyDue(list[i]))
            firstDue = i;
        (void)sendDiscover(request, list[i], false);
        if (!listen(responders, 0))
            return false;
    }
    // Each link at most once a pass: once every link has had its copy the
    // round starts again, and the links before the first due one follow.
    for (size_t step = 0; firstDue < list.size() && step < list.size(); ++step) {
        const LocalInterface& iface = list[(firstDue + step) % list.size()];
        if (!rawCopyDue(iface))
            continue;
        if (!rawCopyFits(rawCopiesEnd))
            break;
        sendRawCopyInRound(request, iface);
        if (!listen(responders, 0))
            return false;
    }
    return listen(responders, LISTEN_WINDOW);
}

bool Find::findTargets(TargetMap& out)
{
    out.clear();
    startRun();
    std::map<Endpoint, std::unique_ptr<ConnectionBuffer>> responders;
    const int passes = (config.useRaw && config.useUdp) ? 2 : 3;
    const PsTime searchStart = KALDO::nowPs();
    for (int pass = 0; pass < passes && !limitPassed(); ++pass) {
        ConnectionBuffer request(socket, Endpoint{}, CMD_DISCOVER);
        const std::vector<LocalInterface> list = getInterfaces(config.includeLoopback != 0);
        devices_.reset();
        startRawRound(list);
        bool ok = true;
        if (static_cast<uint64_t>(passes) * list.size() * LISTEN_WINDOW <= SEARCH_SHARE) {
            ok = searchInTurn(request, list, responders,
                              RAW_SHARE / static_cast<PsTime>(passes) * static_cast<PsTime>(pass + 1));
        } else {
            // Each pass ends within its part of the share, its window included.
            const PsTime passEnd = SEARCH_SHARE / static_cast<PsTime>(passes) * static_cast<PsTime>(pass + 1);
            ok = searchAtOnce(request, list, responders, KALDO::deadlineAfter(searchStart, passEnd - LISTEN_WINDOW));
        }
        devices_.reset();
        if (!ok)
            return false;
    }
    // Identification may take half of the time left. A responder that stays
    // silent costs three whole tries, a host that answers a round trip: so
    // however many silent responders there are, the hosts identified before
    // them keep at least as much time for their sink queries as this took.
    // A responder that is not asked in that time is never a target.
    const PsTime now = KALDO::nowPs();
    if (!KALDO::isAtOrAfter(&now, &runDeadline_))
        hostDeadline_ = KALDO::deadlineAfter(now, KALDO::remainingUntil(runDeadline_, now) / 2);
    for (const auto& [endpoint, reply] : responders) {
        const Outcome identified = identifyPeer(endpoint);
        if (identified == Outcome::Failed) {
            hostDeadline_ = 0;
            return false;
        }
        if (identified == Outcome::NotSent)
            break;
        if (identified != Outcome::Answered)
            unanswered_.insert(endpoint);
        const uint64_t product = reply->param64();
        if (checkTarget(product) == PRODUCT_REJECTED)
            continue;
        TargetInfo& info = out[endpoint];
        info.product = product;
        reply->payload(info.name);
    }
    hostDeadline_ = 0;
    return true;
}

bool Find::identify(const Endpoint& peer)
{
    return identifyPeer(peer) != Outcome::Failed;
}

Find::Outcome Find::identifyPeer(const Endpoint& peer)
{
    ConnectionBuffer request(socket, peer, CMD_IDENTIFY);
    const std::string& name = config.clientName;
    // The name cannot be described by the length word: nothing to send.
    if (!request.setPayload(reinterpret_cast<const uint8_t*>(name.data()), static_cast<uint32_t>(name.size())))
        return Outcome::Unanswered;
    request.header.flags = FLAG_FINAL;
    request.header.setParam64(config.clientId);
    request.applyHeader();
    ConnectionBuffer reply(socket);
    return exchange(request, peer, CMD_IDENTIFY_REPLY, reply, &REQUEST_TIMEOUT);
}

uint64_t Find::checkTarget(uint64_t product) const
{
    if (config.targetProduct == 0 || product == 0)
        return product;
    if (product == config.targetProduct)
        return product;
    for (uint64_t extra : config.extraProducts) {
        if (product == extra)
            return product;
    }
    return PRODUCT_REJECTED;
}

bool Find::sendRaw(const LocalInterface& iface, const ConnectionBuffer& request, const Endpoint& destination)
{
    if (boundPort == 0)
        return false;
    const KALDO::EthernetBuffer& packet = *request.buffer;
    if (packet.length <= 0)
        return false;
    KALDO::Socket raw;
    if (!raw.open(KALDO::KIND_PCAP))
        return false;
    // Within a search the device list is taken once a pass, at its first
    // raw copy, instead of once a frame.
    if (runDeadline_ != 0 && !devices_) {
        devices_ = std::make_unique<KALDO::PcapDevices>();
        (void)devices_->take();
    }
    if (!(devices_ ? raw.openPcap(iface.address.scope, *devices_) : raw.openPcap(iface.address.scope)))
        return false;
    // Only the open reports its failures: a frame that does not go out is
    // one lost copy of a request that also goes out by UDP.
    raw.pcap->logErrors = 0;
    Endpoint source = iface.address;
    source.setPort(boundPort);
    const std::vector<uint8_t> frame = buildRawFrame(iface.mac, source, destination, packet.data + packet.offset,
                                                     static_cast<uint32_t>(packet.length));
    if (frame.empty())
        return false;
    const bool sent =
        raw.pcap->pcap_sendpacket(raw.pcap->adapter, frame.data(), static_cast<int>(frame.size())) == 0;
    raw.close();
    return sent;
}

}  // namespace SORVANE
