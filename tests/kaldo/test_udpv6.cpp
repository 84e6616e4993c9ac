// The datagram socket UDPV6 and its packets against peers on [::1] written
// on the raw POSIX calls: timed receives, over-long and empty datagrams,
// sends, lists, the timed transfer, binding and the packet storage.
#include "Network/Socket/UDPV6.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "loopback_peer.h"
#include "socket_fixtures.h"

using namespace KALDO;
using loopback::Fd;
using socket_test::intOption;

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds expressed in PsTime units, for timeouts and deadlines.
constexpr PsTime MS = PS_PER_MILLISECOND;

// Whole milliseconds since start, truncated, so a 29.9 ms wait reads 29. This is why the 30 ms
// rows accept 29 as their minimum.
int64_t msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// n bytes cycling through 26 letters from `first`, so bytesOf(3, 'A') is "ABC". Different sizes or
// first letters give different payloads, which lets a receiver tell which packet a datagram came
// from.
std::string bytesOf(size_t n, char first = 'a')
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(first + i % 26);
    return s;
}

// The bytes from offset to offset+length. A length of 0 returns an empty string at once, without
// touching data.
std::string payloadOf(const EthernetBuffer& packet)
{
    if (packet.length == 0)
        return {};
    return std::string(reinterpret_cast<const char*>(packet.data + packet.offset),
                       static_cast<size_t>(packet.length));
}

// A peer datagram socket on [::1] with a system-picked port.
struct Peer {
    // The port stays 0 when the socket could not be made; tests check fd.valid() before using
    // either.
    Fd fd = loopback::boundSocket(AF_INET6, SOCK_DGRAM, "::1");
    uint16_t port = fd.valid() ? loopback::localPort(fd.get()) : 0;

    // Succeeds only when the whole datagram left in a single sendto call.
    bool sendTo(uint16_t toPort, const std::string& bytes) const
    {
        sockaddr_storage a{};
        const socklen_t len = loopback::nativeAddress(AF_INET6, "::1", toPort, a);
        return ::sendto(fd.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), len) ==
               static_cast<ssize_t>(bytes.size());
    }

    // The next datagram within the wait, or nullopt-like false.
    bool receive(std::string& out, int ms = loopback::PEER_WAIT_MS) const
    {
        if (!loopback::waitFor(fd.get(), POLLIN, ms))
            return false;
        // A buffer bigger than any UDP payload can be, so recv never cuts a datagram short here.
        char chunk[70000];
        const ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, 0);
        if (n < 0)
            return false;
        out.assign(chunk, static_cast<size_t>(n));
        return true;
    }
};

// A UDPV6 opened and bound to [::1]:0, as the discovery opens its socket.
struct Bound {
    // `local` is passed to bind, which writes the port the system picked back into it; port()
    // reads that value.
    std::unique_ptr<UDPV6> socket = std::make_unique<UDPV6>();
    Endpoint local = loopback::endpoint("::1", 0);
    bool ok = false;

    // ok is false when either opening or binding fails; the socket's lastError then says why.
    explicit Bound(uint64_t receiveSize = 4096)
    {
        socket->receiveSize = receiveSize;
        ok = socket->openUdp() && socket->bind(local);
    }
    uint16_t port() const { return local.portNumber(); }
    // The receive and send calls in these tests go through EthernetSocket, whose interface the
    // packet methods use.
    EthernetSocket& asEthernet() { return static_cast<EthernetSocket&>(*socket); }
};

// ---- receive ----

enum class Call { ReceiveFrom, Receive, ReceiveNullPacket };

// One receive row: the call made, what is queued before it, what is sent during it, and the
// expected result, length, source and elapsed bounds.
struct ReceiveCase {
    const char* name;
    Call call;
    uint64_t receiveSize;
    std::vector<size_t> queuedBefore;  // datagrams sent before the call
    int sendAfterMs;                   // -1: nothing sent during the call
    size_t sentDuringSize;
    PsTime timeout;
    bool result;
    int32_t length;      // expected payload length
    bool sourceFilled;   // the peer's endpoint in source
    int64_t minMs;       // the call took at least this long
    int64_t maxMs;       // and at most this long
};

// Shown by its row name in test listings.
void PrintTo(const ReceiveCase& c, std::ostream* os)
{
    *os << c.name;
}

class UdpReceive : public testing::TestWithParam<ReceiveCase> {};

// A single row can run up to three times. Each attempt builds a fresh socket and peer, so nothing
// carries over from the attempt before.
TEST_P(UdpReceive, GivesDatagramOrNothing)
{
    const ReceiveCase& c = GetParam();
    // A datagram sent during the wait can come only after it on a busy
    // machine: the sender's thread may run late. The row is judged only
    // once the datagram was sent before the wait could have ended, so a wait
    // that misses one sent in time fails; a sender that ran too late is
    // set-up, and the row is made again, a few times at most.
    const int64_t timeoutMs = static_cast<int64_t>(c.timeout / MS);
    for (int attempt = 0;; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt + 1));
        Bound b(c.receiveSize);
        ASSERT_TRUE(b.ok) << "lastError " << b.socket->lastError;
        Peer peer;
        ASSERT_TRUE(peer.fd.valid());

        for (size_t n : c.queuedBefore)
            ASSERT_TRUE(peer.sendTo(b.port(), bytesOf(n)));
        if (!c.queuedBefore.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));

        // The clock starts before the sender does, so its pause always counts.
        const auto start = Clock::now();
        // Stays -1 until the sender thread has sent; afterwards it holds the time of the send in
        // milliseconds since start.
        std::atomic<int64_t> sentMs{-1};
        std::thread late;
        if (c.sendAfterMs >= 0) {
            late = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(c.sendAfterMs));
                peer.sendTo(b.port(), bytesOf(c.sentDuringSize));
                sentMs = msSince(start);
            });
        }

        // An empty packet with no storage; the receive must provide the storage itself.
        std::unique_ptr<EthernetBuffer> packet(b.asEthernet().newBuffer(nullptr, 0, 0));
        packet->length = 99;  // every receive empties the packet first
        // The source starts as an address no receive here could report. An unfilled source must
        // still equal `untouched` after the call.
        Endpoint source = loopback::endpoint("fe80::99", 1, 77);
        const Endpoint untouched = source;
        bool result = false;
        switch (c.call) {
        case Call::ReceiveFrom: result = b.asEthernet().receiveFrom(packet.get(), &source, &c.timeout); break;
        case Call::Receive: result = b.asEthernet().receive(packet.get(), &c.timeout); break;
        case Call::ReceiveNullPacket: result = b.asEthernet().receiveFrom(nullptr, &source, &c.timeout); break;
        }
        const int64_t took = msSince(start);
        if (late.joinable())
            late.join();
        // The attempt is thrown away only when a datagram was due during the call, none arrived,
        // and the sender finished at or after the timeout. Then the wait did not miss anything.
        // For example, in the 30 ms row a sender delayed to 35 ms repeats the attempt, up to three
        // in all.
        if (c.sendAfterMs >= 0 && packet->length == 0 && sentMs >= timeoutMs && attempt < 2)
            continue;

        EXPECT_EQ(result, c.result);
        // The null-packet row never passes `packet` to the call, so its length still holds 99 and
        // is not checked.
        if (c.call != Call::ReceiveNullPacket) {
            EXPECT_EQ(packet->length, c.length);
            if (c.length > 0) {
                EXPECT_EQ(packet->offset, 0);
                EXPECT_EQ(payloadOf(*packet), bytesOf(static_cast<size_t>(c.length)));
            }
        }
        if (c.sourceFilled) {
            EXPECT_EQ(source, loopback::endpoint("::1", peer.port, 0));
        } else {
            EXPECT_EQ(source, untouched);
        }
        EXPECT_GE(took, c.minMs);
        EXPECT_LE(took, c.maxMs);
        break;
    }
}

// The two waits the rows use: 30 ms and 2 s.
constexpr PsTime T30 = 30 * MS;
constexpr PsTime T2S = 2 * PS_PER_SECOND;
// Rows that must return at once would wait 2 s if they did not: half of that
// tells the two apart however busy the machine is.
constexpr PsTime AT_ONCE_WAIT = T2S;
// 2 s is 2000 ms, and half of it is 1000 ms, the most that an "at once" row may take.
constexpr int64_t AT_ONCE_MS = static_cast<int64_t>(AT_ONCE_WAIT / MS / 2);

// The rows show that an over-long datagram (5000 into 4096) and an empty one both succeed with
// length 0 through receiveFrom, while receive without a source fails on them. A datagram of
// exactly receiveSize arrives whole. A timeout with nothing queued succeeds with length 0 and the
// source left untouched.
INSTANTIATE_TEST_SUITE_P(
    Cases, UdpReceive,
    testing::Values(
        ReceiveCase{"Timeout0ReadsQueuedDatagram", Call::ReceiveFrom, 4096, {10}, -1, 0, 0, true, 10, true, 0,
                    AT_ONCE_MS},
        ReceiveCase{"Timeout0WithNothingQueuedReturnsAtOnce", Call::ReceiveFrom, 4096, {}, -1, 0, 0, true, 0, false, 0,
                    AT_ONCE_MS},
        ReceiveCase{"Timeout30msTakesADatagramArrivingWithin", Call::ReceiveFrom, 4096, {}, 1, 12, T30, true, 12, true,
                    1, 200},
        ReceiveCase{"Timeout2sReturnsAsSoonAsADatagramArrives", Call::ReceiveFrom, 4096, {}, 5, 12, T2S, true, 12,
                    true, 5, 1000},
        ReceiveCase{"Timeout30msWithNothingGivesEmptyAfter30ms", Call::ReceiveFrom, 4096, {}, -1, 0, T30, true, 0,
                    false, 29, 200},
        ReceiveCase{"NullPacketReturnsAtOnceWithoutWaiting", Call::ReceiveNullPacket, 4096, {}, -1, 0, AT_ONCE_WAIT,
                    true, 0, false, 0, AT_ONCE_MS},
        ReceiveCase{"ZeroLengthDatagramGivesLength0AndSource", Call::ReceiveFrom, 4096, {0}, -1, 0, AT_ONCE_WAIT, true,
                    0, true, 0, AT_ONCE_MS},
        ReceiveCase{"Datagram5000IntoReceiveSize4096IsNothing", Call::ReceiveFrom, 4096, {5000}, -1, 0, AT_ONCE_WAIT,
                    true, 0, false, 0, AT_ONCE_MS},
        ReceiveCase{"DatagramOfExactlyReceiveSizeIsWhole", Call::ReceiveFrom, 4096, {4096}, -1, 0, AT_ONCE_WAIT, true,
                    4096, true, 0, AT_ONCE_MS},
        ReceiveCase{"WithoutSourceReadsDatagram", Call::Receive, 4096, {100}, -1, 0, AT_ONCE_WAIT, true, 100, false, 0,
                    AT_ONCE_MS},
        ReceiveCase{"WithoutSourceZeroLengthDatagramFails", Call::Receive, 4096, {0}, -1, 0, AT_ONCE_WAIT, false, 0,
                    false, 0, AT_ONCE_MS},
        ReceiveCase{"WithoutSourceOverLongDatagramFails", Call::Receive, 4096, {5000}, -1, 0, AT_ONCE_WAIT, false, 0,
                    false, 0, AT_ONCE_MS},
        ReceiveCase{"WithoutSourceNothingWithin30msGivesEmpty", Call::Receive, 4096, {}, -1, 0, T30, true, 0, false,
                    29, 200}),
    [](const testing::TestParamInfo<ReceiveCase>& info) { return std::string(info.param.name); });

// The 5000-byte datagram is consumed as length 0 with the packet's storage released, and the next
// receive gets the 7-byte one. The too-long datagram is not left in the queue.
TEST(UdpReceiveEdges, OverLongDatagramIsConsumedAndTheNextOneArrives)
{
    Bound b(4096);
    ASSERT_TRUE(b.ok);
    Peer peer;
    ASSERT_TRUE(peer.sendTo(b.port(), bytesOf(5000)));
    ASSERT_TRUE(peer.sendTo(b.port(), bytesOf(7)));
    std::unique_ptr<EthernetBuffer> packet(b.asEthernet().newBuffer(nullptr, 0, 0));
    Endpoint source;
    const PsTime wait = T30;
    ASSERT_TRUE(b.asEthernet().receiveFrom(packet.get(), &source, &wait));
    EXPECT_EQ(packet->length, 0);
    // The cast depends on UDPV6's newBuffer making UDPV6EBuffer objects, which the storage checks
    // in these tests rely on.
    auto* own = static_cast<UDPV6EBuffer*>(packet.get());
    ASSERT_TRUE(own->storage);
    EXPECT_EQ(own->storage->storageSize(), 0U);  // released
    ASSERT_TRUE(b.asEthernet().receiveFrom(packet.get(), &source, &wait));
    EXPECT_EQ(payloadOf(*packet), bytesOf(7));
}

// A receive with a null packet reports success without taking the datagram, so the next receive
// still finds "queued".
TEST(UdpReceiveEdges, NullPacketLeavesTheDatagramQueued)
{
    Bound b;
    ASSERT_TRUE(b.ok);
    Peer peer;
    ASSERT_TRUE(peer.sendTo(b.port(), "queued"));
    // The pause lets the datagram reach the socket's queue before the receive begins.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const PsTime wait = T30;
    EXPECT_TRUE(b.asEthernet().receive(nullptr, &wait));
    std::unique_ptr<EthernetBuffer> packet(b.asEthernet().newBuffer(nullptr, 0, 0));
    ASSERT_TRUE(b.asEthernet().receive(packet.get(), &wait));
    EXPECT_EQ(payloadOf(*packet), "queued");
}

// The first receive sizes the storage to receiveSize, 4096 by default. The second receive reuses
// the same memory, because the size is unchanged.
TEST(UdpReceiveEdges, StorageIsKeptAcrossReceivesOfTheSameSize)
{
    Bound b;
    ASSERT_TRUE(b.ok);
    Peer peer;
    std::unique_ptr<EthernetBuffer> packet(b.asEthernet().newBuffer(nullptr, 0, 0));
    auto* own = static_cast<UDPV6EBuffer*>(packet.get());
    const PsTime wait = T30;
    Endpoint source;
    ASSERT_TRUE(peer.sendTo(b.port(), "one"));
    ASSERT_TRUE(b.asEthernet().receiveFrom(packet.get(), &source, &wait));
    const uint8_t* first = own->storage->data();
    EXPECT_EQ(own->storage->storageSize(), 4096U);
    ASSERT_TRUE(peer.sendTo(b.port(), "second"));
    ASSERT_TRUE(b.asEthernet().receiveFrom(packet.get(), &source, &wait));
    EXPECT_EQ(own->storage->data(), first);
    EXPECT_EQ(payloadOf(*packet), "second");
}

// On a closed socket even a zero-length wait fails, instead of returning an empty packet as an
// open socket does.
TEST(UdpReceiveEdges, ClosedSocketFailsTheWait)
{
    Bound b;
    ASSERT_TRUE(b.ok);
    b.socket->close();
    std::unique_ptr<EthernetBuffer> packet(b.asEthernet().newBuffer(nullptr, 0, 0));
    const PsTime wait = 0;
    Endpoint source;
    EXPECT_FALSE(b.asEthernet().receiveFrom(packet.get(), &source, &wait));
}

// ---- send, lists and transfer ----

enum class SendCall { Send, SendList, Transfer };

// Where a packet is addressed.
enum To { FIRST_PEER, SECOND_PEER, NO_DESTINATION, PORT_0 };

// One packet to send: its payload size and where it is addressed.
struct Outgoing {
    size_t size;
    To to;
};

// Deadlines of a transfer besides "now + ms".
constexpr int DEADLINE_0 = -1;
// DEADLINE_0 passes 0 as the deadline. DEADLINE_PASSED passes a time one millisecond in the past.
constexpr int DEADLINE_PASSED = -2;

// The transfer rows also set the receive list and the deadline. The expectations cover both peers,
// the receive packets, and what stays queued.
struct SendCase {
    const char* name;
    SendCall call;
    std::vector<Outgoing> packets;     // sent in this order, payload behind 3 header bytes
    std::vector<size_t> queuedBefore;  // datagrams the first peer sends before the call
    int freeReceivePackets;            // transfer: empty packets in the receive list
    int filledReceivePackets;          // transfer: packets of length 1 in front of them
    int deadlineMs;                    // transfer: now + this, or DEADLINE_0 / DEADLINE_PASSED
    bool result;
    std::vector<size_t> atFirstPeer;   // datagrams that reach each peer, in order
    std::vector<size_t> atSecondPeer;
    std::vector<int32_t> received;     // lengths of the receive packets afterwards
    std::vector<size_t> leftQueued;    // datagrams still queued in the socket afterwards
    int64_t minMs;
    int64_t maxMs;
};

void PrintTo(const SendCase& c, std::ostream* os)
{
    *os << c.name;
}

class UdpSendCases : public testing::TestWithParam<SendCase> {};

TEST_P(UdpSendCases, SendsAtTheDeadlineAndReceivesBefore)
{
    const SendCase& c = GetParam();
    Bound b;
    ASSERT_TRUE(b.ok);
    Peer first, second;
    ASSERT_TRUE(first.fd.valid() && second.fd.valid());
    for (size_t n : c.queuedBefore)
        ASSERT_TRUE(first.sendTo(b.port(), bytesOf(n, 'q')));
    if (!c.queuedBefore.empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    std::vector<std::unique_ptr<EthernetBuffer>> owned;
    std::vector<EthernetBuffer*> toSend, toReceive;
    for (size_t i = 0; i < c.packets.size(); ++i) {
        const Outgoing& o = c.packets[i];
        owned.emplace_back(b.asEthernet().newBuffer(nullptr, 0, 0));
        EthernetBuffer& p = *owned.back();
        // Each packet gets 3 bytes of '#' in front of its payload, at offset 3. The peers must
        // receive only the payload, which shows the send starts at the offset.
        p.prepare(static_cast<int32_t>(o.size), 3);
        std::memset(p.data, '#', 3);
        const std::string payload = bytesOf(o.size, static_cast<char>('A' + i));
        if (!payload.empty())
            std::memcpy(p.data + 3, payload.data(), payload.size());
        // NO_DESTINATION calls no setPeer, so the packet has no peer at all.
        if (o.to == FIRST_PEER)
            p.setPeer(loopback::endpoint("::1", first.port), 0);
        else if (o.to == SECOND_PEER)
            p.setPeer(loopback::endpoint("::1", second.port), 0);
        else if (o.to == PORT_0)
            p.setPeer(loopback::endpoint("::1", 0), 0);
        toSend.push_back(&p);
    }
    // Filled packets wrap a single caller byte, so their length is 1. They go ahead of the empty
    // ones in the receive list.
    uint8_t one = 1;
    for (int i = 0; i < c.filledReceivePackets; ++i) {
        owned.emplace_back(b.asEthernet().newBuffer(&one, 1, 0));
        toReceive.push_back(owned.back().get());
    }
    for (int i = 0; i < c.freeReceivePackets; ++i) {
        owned.emplace_back(b.asEthernet().newBuffer(nullptr, 0, 0));
        toReceive.push_back(owned.back().get());
    }

    Endpoint source;
    const auto start = Clock::now();
    bool result = false;
    PsTime deadline = 0;
    switch (c.call) {
    case SendCall::Send: result = b.asEthernet().send(toSend.at(0)); break;
    case SendCall::SendList: result = b.socket->sendList(BufferList{toSend.data(), toSend.size()}); break;
    case SendCall::Transfer:
        // A passed deadline is one millisecond before now, OR-ed with 1, which keeps it from being
        // 0, the value DEADLINE_0 uses.
        deadline = c.deadlineMs == DEADLINE_0        ? 0
                   : c.deadlineMs == DEADLINE_PASSED ? (nowPs() - MS) | 1
                                                     : deadlineAfter(nowPs(), c.deadlineMs * MS);
        result = b.socket->transfer(BufferList{toSend.data(), toSend.size()}, &deadline,
                                    BufferList{toReceive.data(), toReceive.size()}, &source, nullptr);
        break;
    }
    const PsTime end = nowPs();
    const int64_t took = msSince(start);

    EXPECT_EQ(result, c.result);
    // Checked only when the deadline lay in the future and there was something to send; then the
    // sends must come at or after the deadline.
    if (c.call == SendCall::Transfer && c.deadlineMs > 0 && !c.packets.empty()) {
        EXPECT_TRUE(isAtOrAfter(&end, &deadline));  // never sent before the deadline
    }
    EXPECT_GE(took, c.minMs);
    EXPECT_LE(took, c.maxMs);

    // Which packet a datagram came from shows in its first payload byte.
    auto arrivals = [&](const Peer& peer) {
        std::vector<size_t> sizes;
        std::string got;
        // Each of the first 8 datagrams is waited for up to 100 ms, and later ones are only
        // polled. Every datagram must equal exactly one packet's payload, with no header bytes.
        while (peer.receive(got, sizes.size() < 8 ? 100 : 0)) {
            sizes.push_back(got.size());
            bool fromAPacket = false;
            for (size_t i = 0; i < c.packets.size(); ++i)
                fromAPacket = fromAPacket || got == bytesOf(c.packets[i].size, static_cast<char>('A' + i));
            EXPECT_TRUE(fromAPacket) << "a datagram of " << got.size() << " bytes holds other bytes";
        }
        return sizes;
    };
    EXPECT_EQ(arrivals(first), c.atFirstPeer);
    EXPECT_EQ(arrivals(second), c.atSecondPeer);

    std::vector<int32_t> lengths;
    for (const EthernetBuffer* p : toReceive)
        lengths.push_back(p->length);
    EXPECT_EQ(lengths, c.received);
    // The free receive packets must hold the 'q' payloads that the first peer queued, and the
    // source must be that peer.
    for (size_t i = static_cast<size_t>(c.filledReceivePackets); i < toReceive.size(); ++i) {
        if (toReceive[i]->length != 0) {
            EXPECT_EQ(payloadOf(*toReceive[i]), bytesOf(static_cast<size_t>(toReceive[i]->length), 'q'));
            EXPECT_EQ(source, loopback::endpoint("::1", first.port));
        }
    }

    // Polls with timeout 0 until a receive fails or comes back empty, collecting what the call
    // left in the socket's queue.
    std::vector<size_t> left;
    std::unique_ptr<EthernetBuffer> drain(b.asEthernet().newBuffer(nullptr, 0, 0));
    const PsTime poll = 0;
    while (b.asEthernet().receive(drain.get(), &poll) && drain->length != 0)
        left.push_back(static_cast<size_t>(drain->length));
    EXPECT_EQ(left, c.leftQueued);
}

// Traces: with one free packet and 6 and 9 queued, 6 is received and 9 stays. With one filled then
// two free packets, the lengths become {1, 6, 9}. With nothing to send, one datagram ends the
// transfer well before its 500 ms deadline: {6, 0} with 9 left. Both packets of a mixed list reach
// the first packet's peer.
INSTANTIATE_TEST_SUITE_P(
    Cases, UdpSendCases,
    testing::Values(
        SendCase{"SendGoesOutAtOnceFromThePayloadOffset", SendCall::Send, {{5, FIRST_PEER}}, {}, 0, 0, 0, true,
                 {5}, {}, {}, {}, 0, 100},
        SendCase{"SendReceivesNothing", SendCall::Send, {{5, FIRST_PEER}}, {7}, 0, 0, 0, true, {5}, {}, {}, {7}, 0,
                 100},
        SendCase{"ListOfTwoWithDifferentPeersGoesToTheFirstPacketsPeer", SendCall::SendList,
                 {{2, FIRST_PEER}, {3, SECOND_PEER}}, {}, 0, 0, 0, true, {2, 3}, {}, {}, {}, 0, 100},
        SendCase{"EmptyListSucceeds", SendCall::SendList, {}, {}, 0, 0, 0, true, {}, {}, {}, {}, 0, 100},
        SendCase{"PacketWithoutDestinationFails", SendCall::Send, {{3, NO_DESTINATION}}, {}, 0, 0, 0, false, {}, {},
                 {}, {}, 0, 100},
        SendCase{"PacketToPort0Fails", SendCall::Send, {{3, PORT_0}}, {}, 0, 0, 0, false, {}, {}, {}, {}, 0, 100},
        SendCase{"ListStopsAtTheFirstRefusedPacket", SendCall::SendList, {{2, PORT_0}, {3, FIRST_PEER}}, {}, 0, 0, 0,
                 false, {}, {}, {}, {}, 0, 100},
        SendCase{"TransferReceivesUntilTheDeadlineThenSends", SendCall::Transfer, {{2, FIRST_PEER}}, {6}, 1, 0, 2,
                 true, {2}, {}, {6}, {}, 2, 50},
        SendCase{"TransferLeavesDatagramsQueuedWhenNoFreePacketIsLeft", SendCall::Transfer, {{2, FIRST_PEER}},
                 {6, 9}, 1, 0, 3, true, {2}, {}, {6}, {9}, 3, 50},
        SendCase{"TransferFillsFreePacketsInTurnAfterFilledOnes", SendCall::Transfer, {{2, FIRST_PEER}}, {6, 9}, 2,
                 1, 3, true, {2}, {}, {1, 6, 9}, {}, 3, 50},
        SendCase{"TransferWithDeadline0SendsAtOnceAndReceivesNothing", SendCall::Transfer, {{4, FIRST_PEER}}, {6}, 1,
                 0, DEADLINE_0, true, {4}, {}, {0}, {6}, 0, 100},
        SendCase{"TransferWithPassedDeadlineSendsAtOnceAndReceivesNothing", SendCall::Transfer, {{4, FIRST_PEER}},
                 {6}, 1, 0, DEADLINE_PASSED, true, {4}, {}, {0}, {6}, 0, 100},
        SendCase{"TransferWithoutReceivePacketSleepsUntilTheDeadline", SendCall::Transfer, {{1, FIRST_PEER}}, {}, 0,
                 0, 20, true, {1}, {}, {}, {}, 19, 200},
        SendCase{"TransferWithNothingToSendAndOnlyFilledPacketsReturnsAtOnce", SendCall::Transfer, {}, {6}, 0, 1, 500,
                 true, {}, {}, {1}, {6}, 0, 100},
        SendCase{"TransferWithNothingToSendReadsOneDatagram", SendCall::Transfer, {}, {6, 9}, 2, 0, 500, true, {}, {},
                 {6, 0}, {9}, 0, 100},
        SendCase{"TransferWithNothingToSendWaitsUntilTheDeadline", SendCall::Transfer, {}, {}, 1, 0, 30, true, {}, {},
                 {0}, {}, 29, 200}),
    [](const testing::TestParamInfo<SendCase>& info) { return std::string(info.param.name); });

// A packet built on caller memory uses it in place (data equals header) and sends those 16 bytes.
// Deleting the packet leaves the caller's bytes as they were. After commit, capabilities is 0.
TEST(UdpSend, HeaderOnlyPacketIsSentFromTheCallersMemory)
{
    Bound b;
    ASSERT_TRUE(b.ok);
    Peer peer;
    uint8_t header[16];
    for (int i = 0; i < 16; ++i)
        header[i] = static_cast<uint8_t>(i + 1);
    std::unique_ptr<EthernetBuffer> packet(b.asEthernet().newBuffer(header, 16, 0));
    EXPECT_EQ(packet->data, header);
    EXPECT_EQ(packet->offset, 0);
    EXPECT_EQ(packet->length, 16);
    packet->setPeer(loopback::endpoint("::1", peer.port), 1);
    packet->commit();
    EXPECT_EQ(packet->capabilities(), 0U);
    ASSERT_TRUE(b.asEthernet().send(packet.get()));
    std::string got;
    ASSERT_TRUE(peer.receive(got, 1000));
    EXPECT_EQ(got, std::string(reinterpret_cast<const char*>(header), 16));
    packet.reset();
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(header[i], i + 1);  // deleting the packet leaves the header
}

// Sending to port 0 fails and records WSAEINVAL in lastError.
TEST(UdpSend, PacketToPort0RecordsTheError)
{
    Bound b;
    ASSERT_TRUE(b.ok);
    uint8_t bytes[] = {1, 2, 3};
    std::unique_ptr<EthernetBuffer> packet(b.asEthernet().newBuffer(bytes, 3, 0));
    packet->setPeer(loopback::endpoint("::1", 0), 0);
    EXPECT_FALSE(b.asEthernet().send(packet.get()));
    EXPECT_EQ(b.socket->lastError, WSAEINVAL);
}

// ---- opening and binding ----

TEST(UdpOpen, IsV6OnlyAndNonBlocking)
{
    // openUdp makes a v6-only, non-blocking datagram socket, with blocking 0, typeId 1 and mode 0.
    UDPV6 s;
    ASSERT_TRUE(s.openUdp());
    EXPECT_EQ(s.kind, KIND_UDP_V6);
    EXPECT_EQ(s.blocking, 0);
    EXPECT_NE(fcntl(s.handle(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(intOption(s.handle(), IPPROTO_IPV6, IPV6_V6ONLY), 1);
    EXPECT_EQ(s.typeId(), 1);
    EXPECT_EQ(static_cast<EthernetSocket&>(s).mode, 0U);
}

// Binding to the any address with port 0 writes the chosen port back into `local`. With no scope,
// scope stays 0 and neither interface option is set.
TEST(UdpBind, AnyAddressPort0WritesThePortBackAndSetsNoOption)
{
    UDPV6 s;
    ASSERT_TRUE(s.openUdp());
    Endpoint local = loopback::endpoint("::", 0);
    ASSERT_TRUE(s.bind(local));
    EXPECT_NE(local.portNumber(), 0);
    EXPECT_EQ(local.portNumber(), loopback::localPort(s.handle()));
    EXPECT_EQ(s.scope, 0U);
    EXPECT_EQ(intOption(s.handle(), IPPROTO_IPV6, IPV6_MULTICAST_IF), 0);
    EXPECT_EQ(intOption(s.handle(), IPPROTO_IPV6, IPV6_UNICAST_IF), 0);
}

// A scope of 1 sets the multicast interface to 1 and the unicast interface to 1 in network byte
// order, as the htonl comparison shows.
TEST(UdpBind, LoopbackWithScopeSetsTheInterfaceOptions)
{
    UDPV6 s;
    ASSERT_TRUE(s.openUdp());
    Endpoint local = loopback::endpoint("::1", 0, 1);  // lo is index 1
    ASSERT_TRUE(s.bind(local));
    EXPECT_EQ(s.scope, 1U);
    EXPECT_EQ(intOption(s.handle(), IPPROTO_IPV6, IPV6_MULTICAST_IF), 1);
    EXPECT_EQ(static_cast<uint32_t>(intOption(s.handle(), IPPROTO_IPV6, IPV6_UNICAST_IF)), htonl(1));
}

// A bind without a scope resets a stale scope of 5 to 0 and sets no multicast interface.
TEST(UdpBind, LoopbackWithoutScopeKeepsScope0)
{
    UDPV6 s;
    ASSERT_TRUE(s.openUdp());
    s.scope = 5;
    Endpoint local = loopback::endpoint("::1", 0);
    ASSERT_TRUE(s.bind(local));
    EXPECT_EQ(s.scope, 0U);
    EXPECT_EQ(intOption(s.handle(), IPPROTO_IPV6, IPV6_MULTICAST_IF), 0);
}

TEST(UdpBind, PortInUseFailsWithTheError)
{
    UDPV6 s;
    ASSERT_TRUE(s.openUdp());
    // The library sets SO_REUSEADDR, which lets two UDP sockets share a port
    // only when both set it: the holder here does not.
    Fd plain = loopback::boundSocket(AF_INET6, SOCK_DGRAM, "::1");
    Endpoint taken = loopback::endpoint("::1", loopback::localPort(plain.get()));
    EXPECT_FALSE(s.bind(taken));
    EXPECT_EQ(s.lastError, WSAEADDRINUSE);
}

TEST(UdpBind, UnopenedSocketFails)
{
    UDPV6 s;
    Endpoint local = loopback::endpoint("::1", 0);
    EXPECT_FALSE(s.bind(local));
}

// Joining on interface 1 works. An interface index that does not exist makes the join fail.
TEST(UdpGroup, JoinsOnAnInterfaceAndFailsOnANonexistentOne)
{
    UDPV6 s;
    ASSERT_TRUE(s.openUdp());
    EXPECT_TRUE(s.joinGroup(loopback::endpoint("ff02::1:2345", 0, 1)));
    EXPECT_FALSE(s.joinGroup(loopback::endpoint("ff02::1:2346", 0, 0x7ffffff0)));
}

// openRaw on an open datagram socket fails and keeps the same handle and kind.
TEST(UdpRaw, OpenRawOnADatagramSocketFailsAndKeepsItOpen)
{
    Bound b;
    ASSERT_TRUE(b.ok);
    const int fd = b.socket->handle();
    EXPECT_FALSE(b.asEthernet().openRaw(1));
    EXPECT_EQ(b.socket->handle(), fd);
    EXPECT_EQ(b.socket->kind, KIND_UDP_V6);
}

// ---- packets ----

TEST(UdpPacket, PrepareGrowsThenOnlyChangesTheLogicalSize)
{
    // prepare returns true when it replaces the storage. The first call makes 116 zeroed bytes,
    // offset plus length. A smaller call returns false, keeps the memory and its old bytes, and
    // sets size 10 and offset 0. A call for 200 grows the storage. prepare(0, 0) releases it and
    // returns true, and a second prepare(0, 0) returns false.
    UDPV6EBuffer packet(nullptr, 0);
    EXPECT_TRUE(packet.prepare(100, 16));
    ASSERT_TRUE(packet.storage);
    EXPECT_EQ(packet.storage->storageSize(), 116U);
    EXPECT_EQ(packet.data, packet.storage->data());
    EXPECT_EQ(packet.offset, 16);
    EXPECT_EQ(packet.length, 100);
    for (uint64_t i = 0; i < 116; ++i)
        EXPECT_EQ(packet.data[i], 0) << i;
    packet.data[0] = 0x5a;

    EXPECT_FALSE(packet.prepare(10, 0));
    EXPECT_EQ(packet.storage->storageSize(), 116U);
    EXPECT_EQ(packet.storage->size(), 10U);
    EXPECT_EQ(packet.offset, 0);
    EXPECT_EQ(packet.length, 10);
    EXPECT_EQ(packet.data[0], 0x5a);  // old bytes stay

    EXPECT_TRUE(packet.prepare(200, 0));
    EXPECT_EQ(packet.storage->storageSize(), 200U);
    EXPECT_TRUE(packet.prepare(0, 0));  // releases
    EXPECT_EQ(packet.storage->storageSize(), 0U);
    EXPECT_FALSE(packet.prepare(0, 0));
}

// prepare on a packet wrapping caller memory moves it to zeroed storage of its own. The caller's
// bytes are neither copied nor changed.
TEST(UdpPacket, PrepareReplacesTheCallersMemoryWithoutCopying)
{
    uint8_t header[4] = {9, 9, 9, 9};
    UDPV6EBuffer packet(header, 4);
    EXPECT_EQ(packet.length, 4);
    EXPECT_TRUE(packet.prepare(4, 0));
    EXPECT_NE(packet.data, header);
    EXPECT_EQ(packet.data[0], 0);
    EXPECT_EQ(header[0], 9);
}

// setScope on a packet without a peer creates one with family 0 and the full 32-bit scope. setPeer
// fills in the address, the port in network order and the scope. A later setScope changes only
// scopeId.
TEST(UdpPacket, SetPeerAndSetScopeFillTheDestination)
{
    UDPV6EBuffer packet(nullptr, 0);
    EXPECT_FALSE(packet.peer);
    packet.setScope(70000);  // all 32 bits kept
    ASSERT_TRUE(packet.peer);
    EXPECT_EQ(packet.peer->family, 0);
    EXPECT_EQ(packet.peer->scopeId, 70000U);

    packet.setPeer(loopback::endpoint("fe80::1", 19642, 65537), 2);
    EXPECT_EQ(packet.peer->family, AF_INET6);
    EXPECT_EQ(packet.peer->port[0], 0x4c);  // 19642 = 0x4cba, network order
    EXPECT_EQ(packet.peer->port[1], 0xba);
    EXPECT_EQ(packet.peer->flowInfo, 0U);
    EXPECT_EQ(packet.peer->addr[0], 0xfe);
    EXPECT_EQ(packet.peer->addr[15], 0x01);
    EXPECT_EQ(packet.peer->scopeId, 65537U);
    packet.setScope(3);
    EXPECT_EQ(packet.peer->scopeId, 3U);
    EXPECT_EQ(packet.peer->port[1], 0xba);
}

}  // namespace
