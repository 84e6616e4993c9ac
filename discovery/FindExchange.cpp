// One unicast request and its answer: the drain of what is already queued
// before it goes out, its tries with their hard ends, and the answers a host
// still owes to requests that were sent more than once.
#include "Find.h"

#include "ConnectionBuffer.h"

#include "Network/Socket/Socket.h"
#include "Network/Socket/UDPV6.h"

#include <cstring>

namespace SORVANE {

using KALDO::Endpoint;
using KALDO::PsTime;

namespace {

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

}  // namespace SORVANE
