// Sends of several views bounded by the peer's progress: the views arrive as
// one stretch, a peer that takes nothing for the limit fails the send, one
// that keeps taking a little does not, and a close from another thread ends
// a waiting send at once.
#include "Network/Socket/Socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "loopback_peer.h"
#include "socket_fixtures.h"

using namespace KALDO;
using socket_test::viewOf;
using Clock = std::chrono::steady_clock;

namespace {


struct Pair : socket_test::ConnectedPair<Socket> {
    // Small buffers on both sides, so a peer that stops reading stalls a
    // send of a few hundred kilobytes already.
    void shrinkBuffers()
    {
        const int size = 64 * 1024;
        setsockopt(client.handle(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        setsockopt(peer.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
};

TEST(SocketBoundedSend, PartsGoOutAsOneStretch)
{
    Pair p;
    ASSERT_TRUE(p.ok());
    const std::string head = "head:";
    const std::string body = "the body";
    ASSERT_TRUE(p.client.send({viewOf(head), BufferView{}, viewOf(body)}, 2000 * PS_PER_MILLISECOND));
    EXPECT_EQ(loopback::receiveRaw(p.peer.get(), head.size() + body.size()), head + body);

    const BufferView one = viewOf(head);
    EXPECT_FALSE(p.client.send({one, one, one, one, one}, 0)) << "more parts than one call takes";
    EXPECT_FALSE(p.client.send({one, BufferView{nullptr, 3}}, 0));
}

TEST(SocketBoundedSend, PeerThatTakesNothingFailsItOnceTheLimitHasPassed)
{
    Pair p;
    ASSERT_TRUE(p.ok());
    p.shrinkBuffers();
    const std::string big(8 << 20, 'x');
    const auto limit = std::chrono::milliseconds(300);
    const auto start = Clock::now();
    EXPECT_FALSE(p.client.send({viewOf(big)}, limit.count() * PS_PER_MILLISECOND));
    const auto took = Clock::now() - start;
    EXPECT_GE(took, limit);
    EXPECT_LT(took, std::chrono::seconds(10));  // hang guard
    EXPECT_NE(p.client.handle(), Platform::INVALID_HANDLE) << "the socket stays the caller's";
}

TEST(SocketBoundedSend, PeerThatKeepsTakingKeepsItGoingPastTheLimit)
{
    Pair p;
    ASSERT_TRUE(p.ok());
    p.shrinkBuffers();
    const std::string big(2 << 20, 'y');
    // The peer takes at most a part of the send per round and pauses a tenth
    // of the limit between rounds: the send cannot end before its parts have
    // all been taken, more pauses than fill the limit, while a round late by
    // nine tenths of the limit still leaves it progress in time.
    constexpr auto limit = std::chrono::milliseconds(500);
    constexpr auto pause = limit / 10;
    constexpr size_t rounds = 12;
    static_assert(pause * (rounds - 1) > limit);
    const size_t perRound = big.size() / rounds;
    std::atomic<size_t> got{0};
    std::thread reader([&] {
        std::vector<char> chunk(perRound);
        while (got < big.size()) {
            std::this_thread::sleep_for(pause);
            size_t taken = 0;
            while (taken < perRound && loopback::waitFor(p.peer.get(), POLLIN, 0)) {
                const ssize_t n = ::recv(p.peer.get(), chunk.data(), perRound - taken, 0);
                if (n <= 0)
                    return;
                taken += static_cast<size_t>(n);
                got += static_cast<size_t>(n);
            }
        }
    });
    const auto start = Clock::now();
    EXPECT_TRUE(p.client.send({viewOf(big)}, limit.count() * PS_PER_MILLISECOND));
    const auto took = Clock::now() - start;
    reader.join();
    EXPECT_EQ(got.load(), big.size());
    EXPECT_GT(took, limit) << "the send ended before the limit could matter";
}

TEST(SocketBoundedSend, CloseFromAnotherThreadEndsAWaitingSend)
{
    Pair p;
    ASSERT_TRUE(p.ok());
    p.shrinkBuffers();
    const std::string big(8 << 20, 'z');
    std::atomic<bool> done{false};
    bool sent = true;
    std::thread sender([&] {
        sent = p.client.send({viewOf(big)}, 60'000 * PS_PER_MILLISECOND);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(done.load()) << "the send should wait for room";
    const auto start = Clock::now();
    p.client.close();
    sender.join();
    EXPECT_FALSE(sent);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));  // not the limit of a minute
}

}  // namespace
