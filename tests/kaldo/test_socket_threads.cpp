// A socket closed from another thread: a connect, a wait or a send blocked
// on it ends at once, and a connect nobody answers ends by itself.
#include "Network/Socket/Socket.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "loopback_peer.h"
#include "socket_fixtures.h"

using namespace KALDO;
using loopback::Fd;

namespace {

// Long enough for a thread to get into its call.
constexpr auto SETTLE = std::chrono::milliseconds(200);

// A listener whose accept queue is full and never served: the system drops
// further connection requests, so a connect to it waits for an answer.
struct SilentListener {
    loopback::Listener listener = loopback::listenOn(AF_INET6, "::1", 0);
    std::vector<Fd> fillers;
    bool hangs = false;

    SilentListener()
    {
        for (int i = 0; i < 8 && !hangs && listener.fd.valid(); ++i) {
            Fd f(socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            sockaddr_storage a{};
            const socklen_t len = loopback::nativeAddress(AF_INET6, "::1", listener.port, a);
            ::connect(f.get(), reinterpret_cast<sockaddr*>(&a), len);
            hangs = !loopback::waitFor(f.get(), POLLOUT, 300);
            fillers.push_back(std::move(f));
        }
    }
    Endpoint endpoint() const { return loopback::endpoint("::1", listener.port); }
};

bool isClosed(int fd) { return fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

// An open dual-stack socket and a peer that never answers its connect.
class SilentPeer : public testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        if (!silent.hangs)
            GTEST_SKIP() << "no way to make a loopback connect wait on this system";
        ASSERT_TRUE(s.open(KIND_TCP_DUAL));
    }
    SilentListener silent;
    Socket s;
};

// From "close before the connect has begun" to "close while it waits".
using SocketCloseDuringConnect = SilentPeer;

TEST_P(SocketCloseDuringConnect, EndsTheConnectAtOnce)
{
    const int fd = s.handle();
    bool connected = true;
    int32_t error = 0;
    std::thread connector([&] {
        connected = s.connect(silent.endpoint());
        error = s.lastError;
    });
    std::this_thread::sleep_for(std::chrono::microseconds(GetParam()));
    s.close();
    connector.join();
    EXPECT_FALSE(connected);
    // Not the bound of a connect nobody answers: the close ended it.
    EXPECT_NE(error, WSAETIMEDOUT);
    EXPECT_NE(error, 0);
    // Whoever closed last, the descriptor went back to the system.
    EXPECT_TRUE(isClosed(fd));
}

INSTANTIATE_TEST_SUITE_P(DelaysInMicroseconds, SocketCloseDuringConnect,
                         testing::Values(0, 20, 100, 500, 2000, 200000));

TEST(SocketCloseFromOtherThread, EndsAWait)
{
    socket_test::ConnectedPair<Socket> c;
    ASSERT_TRUE(c.ok());
    Socket& s = c.client;

    std::atomic<bool> done{false};
    ReadyState state = READY_TIMEOUT;
    std::thread waiter([&] {
        const PsTime minute = 60 * PS_PER_SECOND;
        state = s.waitReadable(&minute);
        done = true;
    });
    std::this_thread::sleep_for(SETTLE);
    EXPECT_FALSE(done.load()) << "the wait should still be waiting";
    s.close();
    waiter.join();
    EXPECT_NE(state, READY_TIMEOUT);
    // The host sees the end of the stream.
    EXPECT_TRUE(loopback::readsEndOfStream(c.peer.get()));
    Buffer in;
    EXPECT_FALSE(s.receive(in));
}

TEST(SocketCloseFromOtherThread, EndsASendThePeerDoesNotRead)
{
    socket_test::ConnectedPair<Socket> c;
    ASSERT_TRUE(c.ok());
    Socket& s = c.client;

    const std::string big(64 * 1024 * 1024, 'z');
    std::atomic<bool> done{false};
    bool sent = true;
    std::thread sender([&] {
        sent = s.send({reinterpret_cast<const uint8_t*>(big.data()), big.size()});
        done = true;
    });
    std::this_thread::sleep_for(SETTLE);
    EXPECT_FALSE(done.load()) << "the send should be blocked on the full buffers";
    s.close();
    sender.join();
    EXPECT_FALSE(sent);
}

using SocketConnectBound = SilentPeer;

TEST_F(SocketConnectBound, ConnectNobodyAnswersEndsWithTimeout)
{
    EXPECT_FALSE(s.connect(silent.endpoint()));
    EXPECT_EQ(s.lastError, WSAETIMEDOUT);
    // The socket keeps its blocking mode for what follows.
    EXPECT_EQ(fcntl(s.handle(), F_GETFL) & O_NONBLOCK, 0);
}

}  // namespace
