// The client side of the discovery: the multicast search on every link, the
// request exchange every unicast query goes through, and the sink queries.
//
// Every wait has a hard end: a window or a try ends on time however many
// stray datagrams arrive, and the whole run ends within its budget.
#include "Find.h"

#include "ConnectionBuffer.h"
#include "RawFrame.h"

#include "Network/Log.h"
#include "Network/Socket/PcapApi.h"
#include "Network/Socket/Socket.h"
#include "Network/Socket/UDPV6.h"

#include <cstring>
#include <optional>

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

constexpr uint32_t DEFAULT_MTU = 1500;
// One presence bit per sink number; hosts send the map in a 1024-byte
// payload of which only the first half is read.
constexpr size_t PRESENCE_MAP_SIZE = 512;
constexpr uint32_t PRESENCE_PAYLOAD_SIZE = 1024;
// From this count on the map cannot describe every sink and is ignored.
constexpr uint32_t MAP_IGNORED_FROM = 4096;
constexpr uint64_t PRODUCT_REJECTED = ~0ULL;
const std::string ADDRESS_PLACEHOLDER = "[myaddress]";

// The earlier of two deadlines, 0 standing for none.
PsTime earlier(PsTime a, PsTime b)
{
    if (a == 0)
        return b;
    if (b == 0)
        return a;
    return KALDO::isAtOrAfter(&a, &b) ? b : a;
}

uint16_t queryMode(int flags)
{
    if (flags & FIND_MODE1)
        return 1;
    if (flags & FIND_MODE2)
        return 2;
    if (flags & FIND_MODE4)
        return 4;
    return 0;
}

bool modeAccepts(uint16_t mask, int flags)
{
    if (flags & FIND_MODE1)
        return (mask & 1) != 0 || mask == 0;
    if (flags & FIND_MODE2)
        return (mask & 2) != 0;
    if (flags & FIND_MODE4)
        return (mask & 4) != 0;
    return false;
}

bool isZeroEndpoint(const Endpoint& e)
{
    return e.addr == std::array<uint8_t, 16>{} && e.portNumber() == 0;
}

KALDO::UDPV6* udpOf(KALDO::EthernetSocket* socket)
{
    return static_cast<KALDO::UDPV6*>(socket);
}

// Errors a datagram send gets for its destination alone: no route to it,
// an address that cannot be reached from here, a firewall rule against it,
// a neighbour table too full to hold it (Linux reports EINVAL then), or a
// send queue that stayed full. The socket itself still works, so such a peer
// is one that does not answer; anything else is the socket's own failure.
bool refusedForPeer(int32_t error)
{
    switch (error) {
    case KALDO::WSAENETUNREACH:
    case KALDO::WSAEHOSTUNREACH:
    case KALDO::WSAEHOSTDOWN:
    case KALDO::WSAENETDOWN:
    case KALDO::WSAEADDRNOTAVAIL:
    case KALDO::WSAEINVAL:
    case KALDO::WSAEACCES:
    case KALDO::WSAECONNREFUSED:
    case KALDO::WSAEMSGSIZE:
    case KALDO::WSAENOBUFS:
    case KALDO::WSAEWOULDBLOCK:
        return true;
    default:
        return false;
    }
}

bool sameBytes(const KALDO::EthernetBuffer& packet, const std::vector<uint8_t>& bytes)
{
    return packet.length > 0 && static_cast<size_t>(packet.length) == bytes.size() &&
           std::memcmp(packet.data + packet.offset, bytes.data(), bytes.size()) == 0;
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

// ---- deadlines and receiving --------------------------------------------

void Find::startRun()
{
    runDeadline_ = KALDO::deadlineAfter(KALDO::nowPs(), RUN_BUDGET);
    hostDeadline_ = 0;
    stale_.clear();
    unanswered_.clear();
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

Find::Received Find::receiveBefore(KALDO::EthernetBuffer* packet, Endpoint& source, PsTime end, uint32_t& latePolls)
{
    const PsTime now = KALDO::nowPs();
    PsTime wait = 0;
    if (!KALDO::isAtOrAfter(&now, &end))
        wait = KALDO::remainingUntil(end, now);
    else if (latePolls >= MAX_LATE_POLLS)
        return Received::Nothing;
    else
        ++latePolls;
    source = Endpoint{};
    if (!socket->receiveFrom(packet, &source, &wait))
        return Received::Failed;
    if (packet->length != 0)
        return Received::Datagram;
    // A zero-length or over-long datagram also reads as empty; only the end
    // of the wait ends the window, or anyone on the link could cut it short
    // and hide the hosts that answer after it.
    const PsTime after = KALDO::nowPs();
    return wait != 0 && !KALDO::isAtOrAfter(&after, &end) ? Received::Junk : Received::Nothing;
}

bool Find::drainQueued(KALDO::EthernetBuffer* scratch)
{
    // An empty or over-long datagram reads as nothing, like an empty queue;
    // only the socket's readiness tells the two apart, and a stale reply may
    // wait behind such a datagram.
    KALDO::UDPV6* udp = udpOf(socket);
    const PsTime poll = 0;
    for (uint32_t i = 0; i < MAX_DRAIN; ++i) {
        const KALDO::ReadyState ready = udp->waitReadable(&poll);
        if (ready == KALDO::READY_ERROR)
            return false;
        if (ready == KALDO::READY_TIMEOUT)
            break;
        Endpoint source{};
        if (!socket->receiveFrom(scratch, &source, &poll))
            return false;
        (void)isStaleAnswer(source, *scratch);
    }
    scratch->length = 0;
    return true;
}

// The messages carry no request number, so an answer can only be told from
// another by its sender and its bytes. A host answers every copy of a
// request it receives, and the same request the same way; when a request
// went out n times and one answer was taken, up to n - 1 more of exactly
// those bytes may still come from that host, late, while a later request is
// waiting. Those are dropped. Should one of them never come, a later answer
// that happens to have the same bytes is dropped in its place: that request's
// try then runs out and it is sent again, so it costs time but is never
// given another request's answer.
void Find::expectRepeats(const Endpoint& peer, const KALDO::EthernetBuffer& answer, uint32_t count)
{
    if (count == 0 || answer.length <= 0)
        return;
    if (stale_.size() == MAX_STALE_ANSWERS)
        stale_.erase(stale_.begin());
    StaleAnswer entry;
    entry.peer = peer;
    entry.bytes.assign(answer.data + answer.offset, answer.data + answer.offset + answer.length);
    entry.left = count;
    stale_.push_back(std::move(entry));
}

bool Find::isStaleAnswer(const Endpoint& source, const KALDO::EthernetBuffer& packet)
{
    for (auto it = stale_.begin(); it != stale_.end(); ++it) {
        if (!(it->peer == source) || !sameBytes(packet, it->bytes))
            continue;
        if (--it->left == 0)
            stale_.erase(it);
        return true;
    }
    return false;
}

// ---- the request exchange -----------------------------------------------

bool Find::sendAck(ConnectionBuffer& request, const Endpoint& peer, uint16_t awaited, ConnectionBuffer& reply,
                   const PsTime* timeout)
{
    return exchange(request, peer, awaited, reply, timeout) != Outcome::Failed;
}

Find::Outcome Find::exchange(ConnectionBuffer& request, const Endpoint& peer, uint16_t awaited,
                             ConnectionBuffer& reply, const PsTime* timeout)
{
    reply.buffer->length = 0;
    if (limitPassed())
        return Outcome::NotSent;
    // A late answer to an earlier request may already wait in the socket;
    // it must not be taken for this request's answer.
    if (!drainQueued(reply.buffer))
        return Outcome::Failed;
    const uint16_t requestCommand = request.command();

    for (uint32_t sends = 1; sends <= REQUEST_TRIES; ++sends) {
        if (sends > 1 && limitPassed())
            break;
        if (!socket->send(request.buffer)) {
            if (!refusedForPeer(udpOf(socket)->lastError))
                return Outcome::Failed;
            // Asking again would be refused again: the peer does not answer.
            reply.buffer->length = 0;
            return Outcome::Refused;
        }
        const PsTime end = boundedEnd(KALDO::nowPs(), *timeout);
        uint32_t latePolls = 0;
        for (;;) {
            Endpoint source{};
            const Received got = receiveBefore(reply.buffer, source, end, latePolls);
            if (got == Received::Failed)
                return Outcome::Failed;
            if (got == Received::Nothing)
                break;
            if (got == Received::Junk)
                continue;
            if (!reply.isValid() || !(source == peer) || isStaleAnswer(source, *reply.buffer)) {
                reply.buffer->length = 0;
                continue;
            }
            const uint16_t command = reply.command();
            if (command != requestCommand && command != awaited) {
                reply.buffer->length = 0;
                continue;
            }
            // The peer has spoken for this request; what it says to the
            // copies it was also sent must not answer the next one.
            expectRepeats(peer, *reply.buffer, sends - 1);
            if (command == requestCommand || !(reply.flags() & FLAG_FINAL))
                reply.buffer->length = 0;
            return Outcome::Answered;
        }
    }
    reply.buffer->length = 0;
    return Outcome::Unanswered;
}

// ---- host discovery -----------------------------------------------------

void Find::sendDiscover(ConnectionBuffer& request, const LocalInterface& iface)
{
    Endpoint destination{};
    destination.setPort(DISCOVERY_PORT);
    if (iface.address.isLoopback()) {
        destination.addr = LOOPBACK;
        request.buffer->setPeer(destination, ADDRESSING_UNICAST);
        request.applyHeader();
        socket->send(request.buffer);
    } else {
        destination.addr = ALL_NODES;
        destination.scope = iface.address.scope;
        request.buffer->setPeer(destination, ADDRESSING_GROUP);
        request.applyHeader();
        if (config.useUdp || !config.useRaw)
            socket->send(request.buffer);
        if (config.useRaw) {
            if (request.buffer->capabilities() & CAPABILITY_OWN_RAW) {
                request.buffer->setPeer(destination, ADDRESSING_OWN_RAW);
                socket->send(request.buffer);
            } else {
                sendRaw(iface, request, destination);
            }
        }
    }
    for (const Endpoint& extra : extraTargets) {
        request.buffer->setPeer(extra, ADDRESSING_UNICAST);
        request.applyHeader();
        socket->send(request.buffer);
    }
}

bool Find::listen(std::map<Endpoint, std::unique_ptr<ConnectionBuffer>>& responders)
{
    const PsTime end = boundedEnd(KALDO::nowPs(), LISTEN_WINDOW);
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

bool Find::findTargets(TargetMap& out)
{
    out.clear();
    startRun();
    std::map<Endpoint, std::unique_ptr<ConnectionBuffer>> responders;
    const int passes = (config.useRaw && config.useUdp) ? 2 : 3;
    for (int pass = 0; pass < passes && !limitPassed(); ++pass) {
        ConnectionBuffer request(socket, Endpoint{}, CMD_DISCOVER);
        const std::vector<LocalInterface> list = getInterfaces(config.includeLoopback != 0);
        for (const LocalInterface& iface : list) {
            if (limitPassed())
                break;
            sendDiscover(request, iface);
            if (!listen(responders))
                return false;
        }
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
    if (!raw.open(KALDO::KIND_PCAP) || !raw.openPcap(iface.address.scope))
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

// ---- sink queries -------------------------------------------------------

bool Find::preQuery(const Endpoint& target)
{
    if (!config.sendPreQuery)
        return true;
    ConnectionBuffer pre(socket, target);
    ConnectionBuffer preReply(socket);
    return sendAck(pre, target, CMD_PRE_QUERY_REPLY, preReply, &REQUEST_TIMEOUT);
}

bool Find::findSinks(const TargetMap& targets, SinkMap& out, int flags)
{
    out.clear();
    if (runDeadline_ == 0)
        startRun();
    // The hosts that answered their identification go first, so responders
    // that stayed silent then only have the time those leave.
    const bool ok = querySinksInTurn(targets, true, out, flags) && querySinksInTurn(targets, false, out, flags);
    hostDeadline_ = 0;
    runDeadline_ = 0;
    return ok;
}

bool Find::querySinksInTurn(const TargetMap& targets, bool answered, SinkMap& out, int flags)
{
    size_t left = 0;
    for (const auto& entry : targets)
        left += (unanswered_.count(entry.first) == 0) == answered ? 1 : 0;
    for (const auto& [endpoint, info] : targets) {
        if ((unanswered_.count(endpoint) == 0) != answered)
            continue;
        hostDeadline_ = 0;
        const PsTime now = KALDO::nowPs();
        if (KALDO::isAtOrAfter(&now, &runDeadline_))
            return true;
        hostDeadline_ = KALDO::deadlineAfter(now, KALDO::remainingUntil(runDeadline_, now) / left);
        --left;
        if (!querySinks(endpoint, info, out, flags))
            return false;
    }
    return true;
}

bool Find::querySinks(const Endpoint& target, const TargetInfo& info, SinkMap& out, int flags)
{
    if (!identify(target))
        return false;
    std::array<uint8_t, PRESENCE_MAP_SIZE> presence;
    presence.fill(0xFF);

    if (!preQuery(target))
        return false;

    ConnectionBuffer first(socket, target, 0, 0, 0);
    ConnectionBuffer firstReply(socket);
    if (!sendAck(first, target, CMD_SINK_REPLY, firstReply, &REQUEST_TIMEOUT))
        return false;
    uint32_t count = 0;
    if (firstReply.buffer->length != 0) {
        ConnectionBuffer* modeReply = &firstReply;
        std::optional<ConnectionBuffer> second;
        std::optional<ConnectionBuffer> secondReply;
        if (firstReply.param(2) != 0) {
            second.emplace(socket, target, 0, 0, queryMode(flags));
            secondReply.emplace(socket);
            if (!sendAck(*second, target, CMD_SINK_REPLY, *secondReply, &REQUEST_TIMEOUT))
                return false;
            modeReply = secondReply->buffer->length != 0 ? &*secondReply : nullptr;
        }
        if (modeReply && modeAccepts(modeReply->param(2), flags)) {
            if (flags & FIND_SINK_PARAM0)
                count = modeReply->param(0);
            if (modeReply->payloadLength() == PRESENCE_PAYLOAD_SIZE)
                std::memcpy(presence.data(), modeReply->payloadData(), PRESENCE_MAP_SIZE);
        }
    }

    ConnectionBuffer ask(socket, target, CMD_DESCRIPTION);
    ConnectionBuffer answer(socket);
    if (!sendAck(ask, target, CMD_DESCRIPTION_REPLY, answer, &REQUEST_TIMEOUT))
        return false;
    std::string description;
    answer.payload(description);
    const size_t at = description.find(ADDRESS_PLACEHOLDER);
    if (at != std::string::npos) {
        std::string address;
        KALDO::formatIPv6(target.addr.data(), address);
        description.replace(at, ADDRESS_PLACEHOLDER.size(), "[" + address + "]");
    }

    std::optional<Endpoint> previous;
    int queries = 0;
    for (uint32_t s = 1; s <= count; ++s) {
        // count < MAP_IGNORED_FROM keeps s / 8 inside the map.
        if (count < MAP_IGNORED_FROM && !((presence[s / 8] >> (s & 7)) & 1))
            continue;
        if (queries == MAX_SINK_QUERIES || limitPassed())
            break;
        ++queries;
        Endpoint sink{};
        uint16_t version = 0;
        std::string name;
        uint16_t extra[4] = {0, 0, 0, 0};
        if (!sinkInfo(target, flags, static_cast<uint16_t>(s), sink, version, name, extra))
            return false;
        if (isZeroEndpoint(sink))
            continue;
        SinkInfo& entry = out[sink];
        entry.product = info.product;
        entry.reserved = 0;
        entry.sinkNumber = static_cast<uint16_t>(s);
        entry.version = version;
        entry.targetName = info.name;
        entry.description = description;
        entry.target = target;
        entry.sinkName = name;
        entry.extra = {extra[0], extra[1], extra[2], extra[3]};
        if (previous) {
            entry.multiSink = 1;
            const auto earlierSink = out.find(*previous);
            if (earlierSink != out.end())
                earlierSink->second.multiSink = 1;
        }
        previous = sink;
    }
    return true;
}

bool Find::sinkInfo(const Endpoint& target, int flags, uint16_t sinkNumber, Endpoint& sink, uint16_t& version,
                    std::string& name, uint16_t extra[4])
{
    sink = Endpoint{};
    for (int i = 0; i < 4; ++i)
        extra[i] = 0;
    if (!preQuery(target))
        return false;
    const uint16_t mode = queryMode(flags);
    if (mode == 0)
        return false;
    std::optional<ConnectionBuffer> query;
    if (flags & FIND_SINK_PARAM0)
        query.emplace(socket, target, sinkNumber, 0, mode);
    else if (flags & FIND_SINK_PARAM1)
        query.emplace(socket, target, 0, sinkNumber, mode);
    else
        return false;
    ConnectionBuffer reply(socket);
    if (!sendAck(*query, target, CMD_SINK_REPLY, reply, &REQUEST_TIMEOUT))
        return false;
    if (reply.buffer->length == 0 || reply.param(2) == 0)
        return true;
    version = reply.param(3);
    reply.payload(name);
    if (config.maxVersion != 0 && config.maxVersion < version)
        return true;
    sink.addr = target.addr;
    sink.scope = target.scope;
    sink.setPort(reply.param(2));
    if (flags & FIND_MODE4)
        return true;

    ConnectionBuffer ask(socket, sink, CMD_SINK_EXTRA);
    ConnectionBuffer answer(socket);
    if (!sendAck(ask, sink, CMD_SINK_EXTRA_REPLY, answer, &REQUEST_TIMEOUT))
        return false;
    if (answer.buffer->length != 0) {
        for (int i = 0; i < 4; ++i)
            extra[i] = answer.param(i);
    }
    return true;
}

}  // namespace SORVANE
