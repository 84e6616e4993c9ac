// The non-blocking IPv6 datagram socket: binding, timed receives, the timed
// transfer and the sending of packet lists.
#include "Network/Socket/UDPV6.h"

#include "Network/Socket/PcapApi.h"

#include <cstring>

namespace KALDO {

namespace {

// Used only when bind finds a stream kind, where the bound handle must also listen; a datagram
// socket never listens.
constexpr int LISTEN_BACKLOG = 1000;

// True for the three TCP kinds and nothing else, so bind calls listenSocket only for those.
bool isStream(SocketKind kind)
{
    return kind == KIND_TCP_V4 || kind == KIND_TCP_V6 || kind == KIND_TCP_DUAL;
}

// Releases the packet's storage after a read that gave nothing.
void markEmpty(EthernetBuffer& packet)
{
    // For a UDPV6EBuffer this sets length and offset to 0, which transfer reads as a slot that is
    // still empty.
    packet.prepare(0, 0);
}

}  // namespace

UDPV6::~UDPV6()
{
    close();
}

bool UDPV6::openUdp()
{
    if (!open(KIND_UDP_V6))
        return false;
    // A failed switch to non-blocking still counts as opened; blocking then keeps whatever value
    // it had.
    if (Platform::setBlockingMode(handle(), false))
        blocking = 0;
    return true;
}

bool UDPV6::bind(Endpoint& local)
{
    // Only a link-local address, or ::1 given one, binds with its scope.
    scope = local.isLinkLocal() || (local.isLoopback() && local.scope != 0) ? local.scope : 0;
    // The scope is also kept in the member, which decides below whether interfaces are pinned:
    // fe80::1 with scope 5 binds with 5, while a global address given scope 5, or ::1 with scope
    // 0, binds with 0.
    SocketAddress6 address = toSocketAddress(local, scope);
    const int fd = handle();
    const int32_t error = Platform::bindSocket(fd, address);
    // The platform error is kept in lastError for the caller before bind reports failure.
    if (error != 0) {
        lastError = error;
        return false;
    }
    // Port 0 asks the platform to choose one; the bound address is read back and its two port
    // bytes are copied as the platform address holds them.
    if (local.portNumber() == 0) {
        if (!Platform::boundAddress(fd, address))
            return false;
        local.port = {address.port[0], address.port[1]};
    }
    if (isStream(kind) && !Platform::listenSocket(fd, LISTEN_BACKLOG))
        return false;
    // The unicast interface is set only when setMulticastInterface returns true, and its own
    // result is ignored, so bind succeeds either way.
    if (scope != 0 && Platform::setMulticastInterface(fd, scope))
        (void)Platform::setUnicastInterface(fd, scope);
    return true;
}

bool UDPV6::joinGroup(const Endpoint& group)
{
    return Platform::joinGroup(handle(), group.addr.data(), group.scope);
}

bool UDPV6::openRaw(uint32_t interfaceIndex)
{
    return openPcap(interfaceIndex);
}

int32_t UDPV6::typeId()
{
    // A fixed type number for this socket class.
    return 1;
}

EthernetBuffer* UDPV6::newBuffer(uint8_t* data, int32_t size, int32_t)
{
    // The reserved argument is ignored; the buffer points at the caller's bytes without copying
    // until its first prepare switches it to its own storage.
    return new UDPV6EBuffer(data, size);
}

bool UDPV6::localAddresses(AdapterMap& out, bool includeLoopback)
{
    return getMyLocalAddresV6(out, includeLoopback);
}

bool UDPV6::receiveOne(EthernetBuffer* packet, Endpoint* source, const PsTime* timeout)
{
    // Nowhere to put a datagram: it stays queued, as transfer leaves it.
    if (packet == nullptr)
        return true;
    // A timeout is not a failure: the packet's length is set to 0 and the call succeeds; only a
    // wait error returns false.
    switch (waitReadable(timeout)) {
    case READY_ERROR: return false;
    case READY_TIMEOUT: packet->length = 0; return true;
    case READY_READABLE: break;
    }
    // The read asks for receiveSize bytes, capped at MAX_TRANSFER_BYTES, and the packet is grown
    // to that size before the read.
    const uint64_t size = receiveSize < MAX_TRANSFER_BYTES ? receiveSize : MAX_TRANSFER_BYTES;
    packet->prepare(static_cast<int32_t>(size), 0);
    SocketAddress6 sender;
    const Platform::ReceiveResult result =
        Platform::receiveDatagram(handle(), packet->data, static_cast<uint32_t>(size),
                                  source != nullptr ? &sender : nullptr);
    // With a source an empty datagram reaches the check below and succeeds; without one it fails,
    // and a failed read succeeds only on WSAEWOULDBLOCK.
    if (source != nullptr) {
        // With a source every failed read, an over-long datagram included,
        // is nothing received.
        if (result.count < 0) {
            markEmpty(*packet);
            return true;
        }
        // The sender's address, port bytes and scope id are copied only after a read that did not
        // fail.
        std::memcpy(source->addr.data(), sender.addr, sizeof sender.addr);
        source->port = {sender.port[0], sender.port[1]};
        source->scope = sender.scopeId;
    } else if (result.count < 0) {
        markEmpty(*packet);
        return result.error == WSAEWOULDBLOCK;
    } else if (result.count == 0) {
        markEmpty(*packet);
        return false;
    }
    if (result.count == 0) {
        markEmpty(*packet);
        return true;
    }
    // Trims the length to the datagram's real size: a 1500-byte read that got 120 bytes leaves
    // length 120.
    packet->prepare(static_cast<int32_t>(result.count), 0);
    return true;
}

bool UDPV6::transfer(const BufferList& toSend, const PsTime* deadline, const BufferList& receiveList,
                     Endpoint* source, EthernetSocket*)
{
    // Slots already holding data are skipped; current is the first slot with length 0, or null
    // when every slot is full.
    uint64_t next = 0;
    while (next < receiveList.count && receiveList.items[next]->length != 0)
        ++next;
    EthernetBuffer* current = next < receiveList.count ? receiveList.items[next] : nullptr;

    PsTime now = nowPs();
    // With nothing to send this is one receive: a zero or passed deadline gives timeout 0, a
    // single poll.
    if (toSend.count == 0) {
        if (current == nullptr)
            return true;
        const PsTime timeout =
            (*deadline == 0 || isAtOrAfter(&now, deadline)) ? 0 : remainingUntil(*deadline, now);
        return receiveOne(current, source, &timeout);
    }
    // Sends due now go out at once, with no receive attempted.
    if (*deadline == 0 || isAtOrAfter(&now, deadline))
        return sendList(toSend);
    // Sends wait for the deadline; until then each datagram fills the next empty slot, and once
    // all slots are full the loop sleeps out the time left.
    while (!isAtOrAfter(&now, deadline)) {
        const PsTime left = remainingUntil(*deadline, now);
        if (current != nullptr) {
            // A failed receive returns before anything is sent.
            if (!receiveOne(current, source, &left))
                return false;
            // After a timeout the length stays 0, so the same slot is tried again.
            if (current->length != 0) {
                ++next;
                current = next < receiveList.count ? receiveList.items[next] : nullptr;
            }
        } else {
            // Below a microsecond the loop only reads the clock again.
            const uint64_t microseconds = left / PS_PER_MICROSECOND;
            if (microseconds != 0)
                Platform::sleepMicroseconds(microseconds);
        }
        now = nowPs();
    }
    return sendList(toSend);
}

bool UDPV6::sendList(const BufferList& list)
{
    if (list.count == 0)
        return true;
    if (kind == KIND_PCAP)
        return pcap && sendPcapFrames(*pcap, list);
    // Every packet goes where the first one is addressed.
    const auto* first = dynamic_cast<const UDPV6EBuffer*>(list.items[0]);
    // The destination is null when the first packet is not a UDPV6EBuffer or has no peer set.
    const SocketAddress6* destination = first != nullptr ? first->peer.get() : nullptr;
    for (uint64_t i = 0; i < list.count; ++i) {
        const EthernetBuffer& packet = *list.items[i];
        // The bytes sent start at offset within data and run for length bytes.
        const BufferView bytes{packet.data != nullptr ? packet.data + packet.offset : nullptr,
                               static_cast<uint64_t>(packet.length)};
        // The loop stops at the first failed send, and packets before it have already gone out.
        if (!sendTo(bytes, destination))
            return false;
    }
    return true;
}

}  // namespace KALDO
