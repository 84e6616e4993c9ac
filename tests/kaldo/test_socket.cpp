// Socket against real peers on loopback: kinds and their options, connects,
// receives, sends after the peer has gone, readiness waits and datagrams.
#include "Network/Socket/Socket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>

#include "loopback_peer.h"
#include "socket_fixtures.h"

using namespace KALDO;
using loopback::Fd;
using socket_test::intOption;
using socket_test::makeNonBlocking;
using socket_test::text;
using socket_test::viewOf;

namespace {

using Connected = socket_test::ConnectedPair<Socket>;

// A generous wait for data that is expected. It is passed by pointer because waitReadable takes a
// pointer, and a null pointer is an error there.
const PsTime TWO_SECONDS = 2 * PS_PER_SECOND;

// ---- connect ----

struct ConnectCase {
    // A socket kind connects to a listener of listenerFamily bound at listenerAddress, using
    // peerText as the address. The reaches field says whether the connect should succeed.
    const char* name;
    SocketKind kind;
    int listenerFamily;
    const char* listenerAddress;
    const char* peerText;  // as the library reads it: hex only
    bool reaches;
};

class SocketConnect : public testing::TestWithParam<ConnectCase> {};

TEST_P(SocketConnect, ReachesListenerOrFails)
{
    const ConnectCase& c = GetParam();
    loopback::Listener listener = loopback::listenOn(c.listenerFamily, c.listenerAddress);
    ASSERT_TRUE(listener.fd.valid());

    Socket s;
    ASSERT_TRUE(s.open(c.kind));
    const bool connected = s.connect(loopback::endpoint(c.peerText, listener.port));
    // On a failed connect, streams lastError so a mismatch shows the platform's reason.
    ASSERT_EQ(connected, c.reaches) << "lastError " << s.lastError;
    // A failed connect must leave lastError nonzero. Nothing is accepted in that case, so the test
    // ends here.
    if (!c.reaches) {
        EXPECT_NE(s.lastError, 0);
        return;
    }
    EXPECT_EQ(s.lastError, 0);

    int family = -1;
    // acceptOne also reports the address family of the accepted client.
    Fd peer = loopback::acceptOne(listener.fd.get(), &family);
    ASSERT_TRUE(peer.valid());
    // An IPv4 listener sees a plain IPv4 client, not an IPv6 one.
    EXPECT_EQ(family, c.listenerFamily);

    // The connection must carry bytes both ways: "ping" to the peer, and "pong" back, read only
    // after a wait.
    ASSERT_TRUE(s.send(viewOf("ping")));
    EXPECT_EQ(loopback::receiveRaw(peer.get(), 4), "ping");
    ASSERT_TRUE(loopback::sendAllRaw(peer.get(), "pong"));
    ASSERT_EQ(s.waitReadable(&TWO_SECONDS), READY_READABLE);
    Buffer in;
    ASSERT_TRUE(s.receive(in));
    EXPECT_EQ(text(in), "pong");
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, SocketConnect,
    testing::Values(
        ConnectCase{"DualToIPv4ThroughMapped", KIND_TCP_DUAL, AF_INET, "127.0.0.1", "::ffff:7f00:1", true},
        ConnectCase{"DualToIPv6Loopback", KIND_TCP_DUAL, AF_INET6, "::1", "::1", true},
        ConnectCase{"V6OnlyToIPv6Loopback", KIND_TCP_V6, AF_INET6, "::1", "::1", true},
        ConnectCase{"V6OnlyCannotReachIPv4", KIND_TCP_V6, AF_INET, "127.0.0.1", "::ffff:7f00:1", false}),
    [](const testing::TestParamInfo<ConnectCase>& info) { return std::string(info.param.name); });

TEST(SocketConnectErrors, RefusedPortGivesConnectionRefused)
{
    uint16_t port = 0;
    {
        // The listener goes out of scope before the connect, leaving a known port with nothing
        // listening on ::1.
        loopback::Listener gone = loopback::listenOn(AF_INET6, "::1");
        port = gone.port;
    }
    Socket s;
    ASSERT_TRUE(s.open(KIND_TCP_DUAL));
    EXPECT_FALSE(s.connect(loopback::endpoint("::1", port)));
    EXPECT_EQ(s.lastError, WSAECONNREFUSED);
    // A later success does not reset the error number.
    loopback::Listener listener = loopback::listenOn(AF_INET6, "::1");
    // The socket is reopened after the failed connect before it is used again.
    ASSERT_TRUE(s.open(KIND_TCP_DUAL));
    EXPECT_TRUE(s.connect(loopback::endpoint("::1", listener.port)));
    EXPECT_EQ(s.lastError, WSAECONNREFUSED);
}

TEST(SocketConnectErrors, SocketWithoutHandleFails)
{
    // A Socket that was never opened has no handle, so connect reports WSAENOTSOCK.
    Socket never;
    EXPECT_FALSE(never.connect(loopback::endpoint("::1", 1)));
    EXPECT_EQ(never.lastError, WSAENOTSOCK);

    Socket pcap;
    // A pcap socket opens without a platform handle, so it cannot connect either. Only the failure
    // is checked here, not the error number.
    ASSERT_TRUE(pcap.open(KIND_PCAP));
    EXPECT_FALSE(pcap.connect(loopback::endpoint("::1", 1)));
}

// The socket's own scope wins over the endpoint's. A link-local peer needs
// an interface: without one the platform refuses the address outright, with
// one it tries to route there.
TEST(SocketConnectErrors, SocketScopeIsPreferredOverEndpointScope)
{
    Socket s;
    ASSERT_TRUE(s.open(KIND_TCP_DUAL));
    // Neither the socket nor the endpoint carries a scope, so the link-local connect is refused
    // with WSAEINVAL.
    EXPECT_FALSE(s.connect(loopback::endpoint("fe80::1", 9)));
    EXPECT_EQ(s.lastError, WSAEINVAL);

    ASSERT_TRUE(s.open(KIND_TCP_DUAL));
    s.scope = 1;  // the loopback interface
    // The endpoint's scope is 0 here, so only the socket's scope can supply the interface. The
    // resulting error is recorded as the routed-attempt error.
    EXPECT_FALSE(s.connect(loopback::endpoint("fe80::1", 9, 0)));
    const int32_t withSocketScope = s.lastError;
    EXPECT_NE(withSocketScope, WSAEINVAL);

    ASSERT_TRUE(s.open(KIND_TCP_DUAL));
    s.scope = 0;
    // With the socket's scope at 0, the endpoint's scope 1 is used instead and gives the same
    // error as the routed attempt.
    EXPECT_FALSE(s.connect(loopback::endpoint("fe80::1", 9, 1)));
    EXPECT_EQ(s.lastError, withSocketScope);
}

// ---- open ----

struct KindCase {
    // Expected domain, type and option values for one kind. A field of -1 marks an option the kind
    // lacks, and that option is not read.
    const char* name;
    SocketKind kind;
    int domain;
    int type;
    int v6Only;     // -1: not an IPv6 socket
    int broadcast;
    int noDelay;    // -1: not a stream socket
    int mtuDiscover;  // -1: not an IPv4 socket
};

class SocketOpen : public testing::TestWithParam<KindCase> {};

TEST_P(SocketOpen, CreatesKindWithItsOptions)
{
    const KindCase& c = GetParam();
    Socket s;
    ASSERT_TRUE(s.open(c.kind));
    const int fd = s.handle();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(s.kind, c.kind);
    EXPECT_EQ(s.blocking, 1);
    EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_DOMAIN), c.domain);
    EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_TYPE), c.type);
    // SO_REUSEADDR is expected on every kind.
    EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_REUSEADDR), 1);
    EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_BROADCAST), c.broadcast);
    if (c.v6Only >= 0) {
        EXPECT_EQ(intOption(fd, IPPROTO_IPV6, IPV6_V6ONLY), c.v6Only);
    }
    if (c.noDelay >= 0) {
        EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NODELAY), c.noDelay);
    }
    if (c.mtuDiscover >= 0) {
        EXPECT_EQ(intOption(fd, IPPROTO_IP, IP_MTU_DISCOVER), c.mtuDiscover);
    }
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    // The descriptor must be close-on-exec.
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
}

// Only UDP over IPv4 has broadcast on. The V6 kinds are v6-only, and the Dual kinds are not. TCP
// kinds set TCP_NODELAY, and the IPv4 kinds use IP_PMTUDISC_DO.
INSTANTIATE_TEST_SUITE_P(
    Kinds, SocketOpen,
    testing::Values(
        KindCase{"TcpV4", KIND_TCP_V4, AF_INET, SOCK_STREAM, -1, 0, 1, IP_PMTUDISC_DO},
        KindCase{"UdpV4", KIND_UDP_V4, AF_INET, SOCK_DGRAM, -1, 1, -1, IP_PMTUDISC_DO},
        KindCase{"TcpV6", KIND_TCP_V6, AF_INET6, SOCK_STREAM, 1, 0, 1, -1},
        KindCase{"UdpV6", KIND_UDP_V6, AF_INET6, SOCK_DGRAM, 1, 0, -1, -1},
        KindCase{"TcpDual", KIND_TCP_DUAL, AF_INET6, SOCK_STREAM, 0, 0, 1, -1},
        KindCase{"UdpDual", KIND_UDP_DUAL, AF_INET6, SOCK_DGRAM, 0, 0, -1, -1}),
    [](const testing::TestParamInfo<KindCase>& info) { return std::string(info.param.name); });

TEST(SocketOpenEdges, KindAboveSixFailsAndKeepsTheKind)
{
    Socket s;
    // An out-of-range kind fails with WSAEAFNOSUPPORT and leaves no handle, yet the kind field
    // still holds 7.
    EXPECT_FALSE(s.open(static_cast<SocketKind>(7)));
    EXPECT_EQ(s.handle(), Platform::INVALID_HANDLE);
    EXPECT_EQ(s.kind, 7);
    EXPECT_EQ(s.lastError, WSAEAFNOSUPPORT);
    EXPECT_FALSE(s.open(static_cast<SocketKind>(-1)));
    EXPECT_EQ(s.handle(), Platform::INVALID_HANDLE);
}

TEST(SocketOpenEdges, PcapKindOpensWithoutPlatformSocket)
{
    Socket s;
    ASSERT_TRUE(s.open(KIND_TCP_DUAL));
    // Opening pcap over an open TCP socket drops the old handle and opens no new one, so send
    // fails.
    EXPECT_TRUE(s.open(KIND_PCAP));
    EXPECT_EQ(s.handle(), Platform::INVALID_HANDLE);
    EXPECT_EQ(s.kind, KIND_PCAP);
    EXPECT_FALSE(s.send(viewOf("x")));
}

TEST(SocketOpenEdges, ReopenClosesTheOldConnectionFirst)
{
    Connected c;
    ASSERT_TRUE(c.ok());
    const int oldFd = c.client.handle();
    // These values are set before the reopen to show that open keeps lastError and scope.
    c.client.lastError = 42;
    c.client.scope = 3;
    ASSERT_TRUE(c.client.open(KIND_UDP_V6));
    // The peer reading end of stream shows that the old connection was closed during open.
    EXPECT_TRUE(loopback::readsEndOfStream(c.peer.get()));
    EXPECT_EQ(c.client.lastError, 42);
    EXPECT_EQ(c.client.scope, 3u);
    // The old descriptor number went back to the system and was reused.
    EXPECT_EQ(c.client.handle(), oldFd);
}

TEST(SocketOpenEdges, CloseKeepsTheFieldsAndCanBeRepeated)
{
    Socket s;
    ASSERT_TRUE(s.open(KIND_UDP_DUAL));
    s.scope = 9;
    // close clears only the handle and may be called twice; kind, blocking and scope keep their
    // values.
    s.close();
    s.close();
    EXPECT_EQ(s.handle(), Platform::INVALID_HANDLE);
    EXPECT_EQ(s.kind, KIND_UDP_DUAL);
    EXPECT_EQ(s.blocking, 1);
    EXPECT_EQ(s.scope, 9u);
}

// ---- receive ----

TEST(SocketReceive, ReusesStorageSizedOnce)
{
    Connected c;
    ASSERT_TRUE(c.ok());
    // receive sizes the buffer's storage to receiveSize and sets size to the bytes read, so 100
    // bytes sit in 16384 bytes of storage.
    c.client.receiveSize = 16384;
    Buffer in;
    ASSERT_TRUE(loopback::sendAllRaw(c.peer.get(), std::string(100, 'a')));
    ASSERT_EQ(c.client.waitReadable(&TWO_SECONDS), READY_READABLE);
    ASSERT_TRUE(c.client.receive(in));
    EXPECT_EQ(in.size(), 100u);
    EXPECT_EQ(in.storageSize(), 16384u);
    const uint8_t* storage = in.data();

    ASSERT_TRUE(loopback::sendAllRaw(c.peer.get(), std::string(50, 'b')));
    ASSERT_EQ(c.client.waitReadable(&TWO_SECONDS), READY_READABLE);
    ASSERT_TRUE(c.client.receive(in));
    EXPECT_EQ(text(in), std::string(50, 'b'));
    // The second receive reads into the same storage instead of allocating new storage.
    EXPECT_EQ(in.data(), storage);
}

TEST(SocketReceive, ReceiveThatFillsTheStorageKeepsAllBytes)
{
    Connected c;
    ASSERT_TRUE(c.ok());
    // With receiveSize 8, a 12-byte send reads as 8 bytes and then the other 4. A receive that
    // fills the storage exactly is not an error.
    c.client.receiveSize = 8;
    ASSERT_TRUE(loopback::sendAllRaw(c.peer.get(), "12345678tail"));
    ASSERT_EQ(c.client.waitReadable(&TWO_SECONDS), READY_READABLE);
    Buffer in;
    ASSERT_TRUE(c.client.receive(in));
    EXPECT_EQ(text(in), "12345678");
    ASSERT_TRUE(c.client.receive(in));
    EXPECT_EQ(text(in), "tail");
}

TEST(SocketReceive, LargeSendArrivesInPiecesOfAtMostTheReceiveSize)
{
    Connected c;
    ASSERT_TRUE(c.ok());
    c.client.receiveSize = 16384;
    std::string sent;
    for (int i = 0; i < 40000; ++i)
        sent.push_back(static_cast<char>('a' + i % 26));
    ASSERT_TRUE(loopback::sendAllRaw(c.peer.get(), sent));
    std::string got;
    Buffer in;
    // Loops until all 40000 bytes are in or a wait times out; each piece must fit in 16384 bytes.
    while (got.size() < sent.size() && c.client.waitReadable(&TWO_SECONDS) == READY_READABLE) {
        ASSERT_TRUE(c.client.receive(in));
        EXPECT_LE(in.size(), 16384u);
        got += text(in);
    }
    EXPECT_EQ(got, sent);
}

enum class PeerEnd { Close, Reset };

// A connection whose peer has just gone, by a close or a reset.
class SocketPeerEnd : public testing::TestWithParam<PeerEnd> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(c.ok());
        // Reset closes the peer through closeWithReset, while Close just drops the peer's
        // descriptor.
        if (GetParam() == PeerEnd::Reset)
            loopback::closeWithReset(c.peer);
        else
            c.peer.reset();
    }
    Connected c;
};

TEST_P(SocketPeerEnd, ReadsAsFalseWithEmptyBuffer)
{
    // The peer's end is something to read.
    ASSERT_EQ(c.client.waitReadable(&TWO_SECONDS), READY_READABLE);
    Buffer in;
    // The buffer is filled beforehand to show that a failed receive empties it and leaves
    // storageSize at 0.
    in.resize(10);
    EXPECT_FALSE(c.client.receive(in));
    EXPECT_EQ(in.size(), 0u);
    EXPECT_EQ(in.storageSize(), 0u);
}

TEST_P(SocketPeerEnd, SendAfterPeerLeftFailsAndProcessLives)
{
    // After a plain close the first send may still be taken by the local
    // stack; the peer's answer to it ends the connection for good.
    bool failed = false;
    // Up to 200 attempts 5 ms apart, about one second in all, for the failure to surface.
    for (int i = 0; i < 200 && !failed; ++i) {
        failed = !c.client.send(viewOf("after close"));
        if (!failed)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(failed);
    // Once a send has failed, later sends keep failing.
    EXPECT_FALSE(c.client.send(viewOf("again")));
}

INSTANTIATE_TEST_SUITE_P(Ends, SocketPeerEnd, testing::Values(PeerEnd::Close, PeerEnd::Reset),
                         [](const testing::TestParamInfo<PeerEnd>& info) {
                             return info.param == PeerEnd::Close ? "Close" : "Reset";
                         });

TEST(SocketReceive, NothingThereOnNonBlockingSocketIsEmptySuccess)
{
    Connected c;
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(makeNonBlocking(c.client.handle()));
    Buffer in;
    in.resize(64);
    // With nothing queued, a non-blocking receive returns true with an empty buffer. The peer-end
    // case returns false instead, and both leave storageSize at 0.
    EXPECT_TRUE(c.client.receive(in));
    EXPECT_EQ(in.size(), 0u);
    EXPECT_EQ(in.storageSize(), 0u);
}

TEST(SocketReceive, BadReceiveSizeOrClosedSocketFails)
{
    Connected c;
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(loopback::sendAllRaw(c.peer.get(), "data"));
    ASSERT_EQ(c.client.waitReadable(&TWO_SECONDS), READY_READABLE);
    Buffer in;
    // Zero, one above MAX_TRANSFER_BYTES, and the largest uint64_t are all refused before any
    // read, each leaving storageSize at 0.
    for (uint64_t size : {uint64_t{0}, Socket::MAX_TRANSFER_BYTES + 1, ~uint64_t{0}}) {
        c.client.receiveSize = size;
        in.resize(10);
        EXPECT_FALSE(c.client.receive(in)) << size;
        EXPECT_EQ(in.storageSize(), 0u) << size;
    }
    // The data is still there for a sensible size.
    c.client.receiveSize = 1500;
    ASSERT_TRUE(c.client.receive(in));
    EXPECT_EQ(text(in), "data");

    c.client.close();
    in.resize(10);
    // After close, receive fails the same way and again leaves no storage.
    EXPECT_FALSE(c.client.receive(in));
    EXPECT_EQ(in.storageSize(), 0u);
}

// ---- send ----

TEST(SocketSend, UnconnectedOrClosedSocketFailsAndProcessLives)
{
    Socket s;
    EXPECT_FALSE(s.send(viewOf("never opened")));
    ASSERT_TRUE(s.open(KIND_TCP_DUAL));
    // An open TCP socket that is not connected cannot send.
    EXPECT_FALSE(s.send(viewOf("not connected")));
    s.close();
    EXPECT_FALSE(s.send(viewOf("closed")));
}

TEST(SocketSend, WholeLargeViewArrives)
{
    Connected c;
    ASSERT_TRUE(c.ok());
    // Far above the socket buffers, so the platform takes it in pieces.
    std::string big(8 * 1024 * 1024, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7 + i / 4096);
    std::string got;
    // The reader drains the peer on its own thread. Without it, the blocking 8 MiB send could
    // stall once both socket buffers are full.
    std::thread reader([&] { got = loopback::receiveRaw(c.peer.get(), big.size()); });
    EXPECT_TRUE(c.client.send(viewOf(big)));
    reader.join();
    // EXPECT_TRUE on == keeps a failure from printing two 8 MiB strings.
    EXPECT_TRUE(got == big);
}

TEST(SocketSend, NullDataWithSizeIsRefused)
{
    Connected c;
    ASSERT_TRUE(c.ok());
    // A null pointer with size 5 is refused, while a null pointer with size 0 is an empty send
    // that succeeds.
    EXPECT_FALSE(c.client.send(BufferView{nullptr, 5}));
    EXPECT_TRUE(c.client.send(BufferView{nullptr, 0}));
}

// ---- waitReadable ----

struct WaitCase {
    const char* name;
    // In picoseconds, like every PsTime.
    PsTime timeout;
};

class SocketWaitIdle : public testing::TestWithParam<WaitCase> {};

TEST_P(SocketWaitIdle, TimesOutWithNothingToRead)
{
    Connected c;
    ASSERT_TRUE(c.ok());
    const PsTime t = GetParam().timeout;
    EXPECT_EQ(c.client.waitReadable(&t), READY_TIMEOUT);
}

// 999,999 ps is just under one microsecond and, as its name says, acts as a poll. 500,000,000 ps
// is 0.5 ms, and 30,000,000,000 ps is 30 ms.
INSTANTIATE_TEST_SUITE_P(Timeouts, SocketWaitIdle,
                         testing::Values(WaitCase{"ZeroPolls", 0},
                                         WaitCase{"BelowOneMicrosecondPolls", 999'999},
                                         WaitCase{"HalfMillisecond", 500'000'000},
                                         WaitCase{"ThirtyMilliseconds", 30'000'000'000}),
                         [](const testing::TestParamInfo<WaitCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(SocketWait, ZeroTimeoutSeesDataAlreadyThere)
{
    Connected c;
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(loopback::sendAllRaw(c.peer.get(), "x"));
    // The first wait makes sure the byte has arrived, so the zero-timeout poll has something to
    // see.
    ASSERT_EQ(c.client.waitReadable(&TWO_SECONDS), READY_READABLE);
    const PsTime zero = 0;
    EXPECT_EQ(c.client.waitReadable(&zero), READY_READABLE);
}

TEST(SocketWait, NoSocketOrNoTimeoutIsAnError)
{
    Socket s;
    const PsTime zero = 0;
    // Errors are expected for a never-opened socket, a null timeout and a closed socket, in that
    // order.
    EXPECT_EQ(s.waitReadable(&zero), READY_ERROR);
    ASSERT_TRUE(s.open(KIND_TCP_DUAL));
    EXPECT_EQ(s.waitReadable(nullptr), READY_ERROR);
    s.close();
    EXPECT_EQ(s.waitReadable(&zero), READY_ERROR);
}

// ---- datagrams ----

struct DatagramCase {
    const char* name;
    SocketKind kind;
    int receiverFamily;
    const char* receiverAddress;
    const char* peerText;
};

class SocketSendTo : public testing::TestWithParam<DatagramCase> {};

TEST_P(SocketSendTo, DatagramArrives)
{
    const DatagramCase& c = GetParam();
    Fd receiver = loopback::boundSocket(c.receiverFamily, SOCK_DGRAM, c.receiverAddress);
    ASSERT_TRUE(receiver.valid());
    Socket s;
    ASSERT_TRUE(s.open(c.kind));
    // The destination gets scope 0 and the port the receiver was bound to.
    const SocketAddress6 to =
        toSocketAddress(loopback::endpoint(c.peerText, loopback::localPort(receiver.get())), 0);
    ASSERT_TRUE(s.sendTo(viewOf("datagram"), &to)) << s.lastError;
    ASSERT_TRUE(loopback::waitFor(receiver.get(), POLLIN));
    char got[64] = {};
    // 8 is the length of "datagram". got is zeroed and larger than the datagram, so it stays
    // terminated for the string compare.
    EXPECT_EQ(::recv(receiver.get(), got, sizeof got, 0), 8);
    EXPECT_EQ(std::string(got), "datagram");
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, SocketSendTo,
    testing::Values(DatagramCase{"UdpV6ToLoopback", KIND_UDP_V6, AF_INET6, "::1", "::1"},
                    DatagramCase{"UdpDualToIPv4", KIND_UDP_DUAL, AF_INET, "127.0.0.1", "::ffff:7f00:1"}),
    [](const testing::TestParamInfo<DatagramCase>& info) { return std::string(info.param.name); });

TEST(SocketSendToErrors, RefusedWithoutRetry)
{
    Socket s;
    const SocketAddress6 to = toSocketAddress(loopback::endpoint("::1", 9), 0);
    // A never-opened socket reports WSAENOTSOCK from sendTo as well.
    EXPECT_FALSE(s.sendTo(viewOf("x"), &to));
    EXPECT_EQ(s.lastError, WSAENOTSOCK);

    ASSERT_TRUE(s.open(KIND_UDP_V6));
    // A null destination is refused with WSAEFAULT.
    EXPECT_FALSE(s.sendTo(viewOf("x"), nullptr));
    EXPECT_EQ(s.lastError, WSAEFAULT);
    // Larger than any datagram: the platform refuses it for good.
    EXPECT_FALSE(s.sendTo(viewOf(std::string(70000, 'x')), &to));
    EXPECT_EQ(s.lastError, WSAEMSGSIZE);
    // A v6-only socket has no way to an IPv4 address.
    const SocketAddress6 v4 = toSocketAddress(loopback::endpoint("::ffff:7f00:1", 9), 0);
    EXPECT_FALSE(s.sendTo(viewOf("x"), &v4));
    EXPECT_EQ(s.lastError, WSAENETUNREACH);
}

TEST(SocketAddress, CopiesPortBytesAsStoredWithTheGivenScope)
{
    const Endpoint e = loopback::endpoint("fe80::1:2", 19642, 5);
    // The given scope 7 replaces the endpoint's scope 5 in the result.
    const SocketAddress6 a = toSocketAddress(e, 7);
    EXPECT_EQ(a.family, AF_INET6);
    // 19642 is 0x4CBA, and its high byte comes first, so port holds 0x4c then 0xba.
    EXPECT_EQ(a.port[0], 0x4c);
    EXPECT_EQ(a.port[1], 0xba);
    EXPECT_EQ(a.flowInfo, 0u);
    EXPECT_EQ(std::memcmp(a.addr, e.addr.data(), 16), 0);
    EXPECT_EQ(a.scopeId, 7u);
    // The same bytes the system's own address structure holds.
    sockaddr_in6 native{};
    // Copying the bytes into sockaddr_in6 shows the layouts match: ntohs gives back 19642 and the
    // scope reads 7.
    std::memcpy(&native, &a, sizeof native);
    EXPECT_EQ(ntohs(native.sin6_port), 19642);
    EXPECT_EQ(native.sin6_scope_id, 7u);
}

}  // namespace
