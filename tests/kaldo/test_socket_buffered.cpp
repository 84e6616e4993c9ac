// BufferedSocket: pending bytes go in front of the next receive, and only
// of a receive that worked.
#include "Network/Socket/BufferedSocket.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <string>

#include "socket_fixtures.h"

using namespace KALDO;
using socket_test::text;

namespace {

// Pending content "PEND5" in storage with spare bytes behind it, as a frame
// reader leaves it after cutting a complete frame off.
void setPending(BufferedSocket& s)
{
    s.pending.resize(100);
    s.pending.fill('#');
    const std::string content = "PEND5";
    std::memcpy(s.pending.data(), content.data(), content.size());
    s.pending.resize(content.size());
}

struct Pair : socket_test::ConnectedPair<BufferedSocket> {
    Pair() { client.receiveSize = 16384; }
};

TEST(BufferedSocket, PendingBytesComeFirstAndAreReleased)
{
    Pair p;
    ASSERT_TRUE(p.ok());
    setPending(p.client);
    ASSERT_TRUE(loopback::sendAllRaw(p.peer.get(), "0123456789"));
    ASSERT_TRUE(p.waitData());
    Buffer out;
    ASSERT_TRUE(p.client.receive(out));
    EXPECT_EQ(text(out), "PEND50123456789");
    EXPECT_EQ(p.client.pending.size(), 0u);
    EXPECT_EQ(p.client.pending.storageSize(), 0u);

    // Nothing pending now: the next receive is the new bytes alone.
    ASSERT_TRUE(loopback::sendAllRaw(p.peer.get(), "next"));
    ASSERT_TRUE(p.waitData());
    ASSERT_TRUE(p.client.receive(out));
    EXPECT_EQ(text(out), "next");
}

TEST(BufferedSocket, NewBytesGoBehindThePendingOnesWhereTheyStand)
{
    Pair p;
    ASSERT_TRUE(p.ok());
    setPending(p.client);
    // With room for a receive behind them, nothing that came before moves:
    // a frame that spans many receives is not copied once per receive.
    p.client.pending.reserve(5 + p.client.receiveSize);
    const uint8_t* held = p.client.pending.data();
    ASSERT_TRUE(loopback::sendAllRaw(p.peer.get(), "0123456789"));
    ASSERT_TRUE(p.waitData());
    Buffer out;
    ASSERT_TRUE(p.client.receive(out));
    EXPECT_EQ(text(out), "PEND50123456789");
    EXPECT_EQ(out.data(), held);
    EXPECT_EQ(p.client.pending.storageSize(), 0u);
}

TEST(BufferedSocket, NothingNewGivesThePendingBytesAlone)
{
    Pair p;
    ASSERT_TRUE(p.ok());
    ASSERT_TRUE(socket_test::makeNonBlocking(p.client.handle()));
    setPending(p.client);
    Buffer out;
    ASSERT_TRUE(p.client.receive(out));
    EXPECT_EQ(text(out), "PEND5");
    EXPECT_EQ(p.client.pending.storageSize(), 0u);
}

TEST(BufferedSocket, FailedReceiveKeepsThePendingBytes)
{
    Pair p;
    ASSERT_TRUE(p.ok());
    setPending(p.client);
    p.peer.reset();
    ASSERT_TRUE(p.waitData());
    Buffer out;
    out.resize(10);
    EXPECT_FALSE(p.client.receive(out));
    EXPECT_EQ(out.size(), 0u);
    EXPECT_EQ(text(p.client.pending), "PEND5");
}

TEST(BufferedSocket, ReceiveSizeBoundsEachReceiveWithPendingInFront)
{
    Pair p;
    ASSERT_TRUE(p.ok());
    p.client.receiveSize = 1000;
    setPending(p.client);
    ASSERT_TRUE(loopback::sendAllRaw(p.peer.get(), std::string(3000, 'x')));
    ASSERT_TRUE(p.waitData());
    Buffer out;
    ASSERT_TRUE(p.client.receive(out));
    // At most the receive size came in, behind the five pending bytes.
    ASSERT_GE(out.size(), 6u);
    EXPECT_LE(out.size(), 1005u);
    EXPECT_EQ(text(out).substr(0, 5), "PEND5");
    EXPECT_EQ(text(out).substr(5), std::string(out.size() - 5, 'x'));
}

}  // namespace
