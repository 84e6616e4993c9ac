// Discovery messages on the wire: the requests' bytes, the length word and
// padding, the validity of received datagrams (never read past their end),
// and the broadcast frame with its checksum.
#include "ConnectionBuffer.h"
#include "FrameCheck.h"
#include "MemorySocket.h"
#include "RawFrame.h"
#include "byte_builder.h"
#include "loopback_peer.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace SORVANE;
using disctest::MemoryPacket;
using disctest::MemorySocket;

namespace {

std::vector<uint8_t> hex(const std::string& text)
{
    return bytebuild::bytesOfHex(text);
}

// Every ConnectionBuffer in this file is built on a MemorySocket, whose buffer is a MemoryPacket;
// the cast relies on that.
MemoryPacket& packetOf(ConnectionBuffer& message)
{
    return *static_cast<MemoryPacket*>(message.buffer);
}

KALDO::Endpoint peerAt(uint16_t port)
{
    return loopback::endpoint("fe80::b", port, 3);
}

// A received datagram, one field per call.
struct Datagram {
    // Bytes in the order they arrive; each call appends and returns the same Datagram, so one
    // chained expression builds a whole datagram.
    std::vector<uint8_t> bytes;
    Datagram& u16(uint16_t v)
    {
        // Low byte first, as every header word is: type 100 arrives as 64 00.
        bytebuild::putLE(bytes, v, 2);
        return *this;
    }
    Datagram& u8(uint8_t v)
    {
        bytes.push_back(v);
        return *this;
    }
    Datagram& text(const std::string& s)
    {
        bytes.insert(bytes.end(), s.begin(), s.end());
        return *this;
    }
    Datagram& zeros(size_t n)
    {
        bytes.insert(bytes.end(), n, 0);
        return *this;
    }
    Datagram& cut(size_t n)
    {
        bytes.resize(n);
        return *this;
    }
};

// type, length word, command, flags, reserved, four params.
Datagram header(uint16_t type, uint16_t word, uint16_t command = 3, uint8_t flags = 1)
{
    Datagram d;
    // Sixteen bytes in all: three words, two single bytes, then four parameter words holding
    // filler values.
    d.u16(type).u16(word).u16(command).u8(flags).u8(0).u16(7).u16(0).u16(0x1234).u16(1);
    return d;
}

}  // namespace

// ---- requests -----------------------------------------------------------

TEST(DiscoveryRequest, HeaderOnlyRequestsHaveTheHostContractBytesAndGoOutFromTheHeader)
{
    struct Case {
        const char* name;
        std::function<ConnectionBuffer*(MemorySocket*, const KALDO::Endpoint&)> make;
        const char* bytes;
    };
    // Each header is 64 00 (type 100), 10 00 (length word 16: no payload), command, flags, a
    // reserved byte and four parameter words. The three-number constructor gives command 2, its
    // numbers in parameters 0 to 2 and 1 in parameter 3; sink 300 shows 0x012C as 2c 01.
    const Case cases[] = {
        {"discover", [](auto* s, auto& p) { return new ConnectionBuffer(s, p, CMD_DISCOVER); },
         "64 00 10 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        {"first target query", [](auto* s, auto& p) { return new ConnectionBuffer(s, p, 0, 0, 0); },
         "64 00 10 00 02 00 00 00 00 00 00 00 00 00 01 00"},
        {"second target query", [](auto* s, auto& p) { return new ConnectionBuffer(s, p, 0, 0, 4); },
         "64 00 10 00 02 00 00 00 00 00 00 00 04 00 01 00"},
        {"description", [](auto* s, auto& p) { return new ConnectionBuffer(s, p, CMD_DESCRIPTION); },
         "64 00 10 00 10 00 00 00 00 00 00 00 00 00 00 00"},
        {"sink 1", [](auto* s, auto& p) { return new ConnectionBuffer(s, p, 1, 0, 4); },
         "64 00 10 00 02 00 00 00 01 00 00 00 04 00 01 00"},
        {"sink 300", [](auto* s, auto& p) { return new ConnectionBuffer(s, p, 300, 0, 4); },
         "64 00 10 00 02 00 00 00 2c 01 00 00 04 00 01 00"},
        {"sink in param 1", [](auto* s, auto& p) { return new ConnectionBuffer(s, p, 0, 9, 2); },
         "64 00 10 00 02 00 00 00 00 00 09 00 02 00 01 00"},
        {"pre-query", [](auto* s, auto& p) { return new ConnectionBuffer(s, p); },
         "64 00 10 00 2a 00 00 00 00 00 00 00 00 00 00 00"},
        {"sink extra", [](auto* s, auto& p) { return new ConnectionBuffer(s, p, CMD_SINK_EXTRA); },
         "64 00 10 00 4a 00 00 00 00 00 00 00 00 00 00 00"},
    };
    MemorySocket socket;
    const KALDO::Endpoint peer = peerAt(19642);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<ConnectionBuffer> message(c.make(&socket, peer));
        MemoryPacket& packet = packetOf(*message);
        EXPECT_EQ(packet.bytes(), hex(c.bytes));
        // A header-only request goes out straight from the message's own header, so the packet's
        // data must point at it and not at a copy.
        EXPECT_EQ(packet.data, reinterpret_cast<uint8_t*>(&message->header)) << "copied although header-only";
        EXPECT_EQ(packet.peer, peer);
        EXPECT_EQ(packet.addressing, 0);
        // The constructor alone has already committed the bytes to the packet.
        EXPECT_GE(packet.commits, 1);
        EXPECT_EQ(message->framing, FRAMING_DATAGRAM);
    }
}

TEST(DiscoveryRequest, ReplyHolderHasNoDestination)
{
    MemorySocket socket;
    ConnectionBuffer holder(&socket);
    // A holder made without a peer has addressing 0xFF where requests have 0, yet carries the same
    // 16 header bytes as a discover request.
    EXPECT_EQ(packetOf(holder).addressing, 0xFF);
    EXPECT_EQ(packetOf(holder).bytes(), hex("64 00 10 00 00 00 00 00 00 00 00 00 00 00 00 00"));
}

TEST(DiscoveryRequest, PayloadLengthWordSizeAndZeroPad)
{
    struct Case {
        uint32_t n;
        uint16_t word;
        size_t size;
    };
    // The datagram is 16 header bytes plus the payload, zero-padded to a multiple of 8; the length
    // word holds that size with the pad count in its low three bits. For n = 6, 22 bytes round up
    // to 24 with 2 pad, so the word is 24 + 2 = 0x1A.
    const Case cases[] = {{0, 0x0010, 16},      {1, 0x001F, 24},    {6, 0x001A, 24},   {8, 0x0018, 24},
                          {17, 0x002F, 40},     {20, 0x002C, 40},   {1024, 0x0410, 1040},
                          {65512, 0xFFF8, 65528}};
    MemorySocket socket;
    for (const Case& c : cases) {
        SCOPED_TRACE("n = " + std::to_string(c.n));
        ConnectionBuffer message(&socket, peerAt(1), CMD_IDENTIFY);
        const std::vector<uint8_t> payload(c.n, 0xAB);
        ASSERT_TRUE(message.setPayload(payload.data(), c.n));
        message.header.flags = FLAG_FINAL;
        message.applyHeader();
        const std::vector<uint8_t> bytes = packetOf(message).bytes();
        ASSERT_EQ(bytes.size(), c.size);
        EXPECT_EQ(bytes[2] | bytes[3] << 8, c.word);
        EXPECT_EQ(bytes[4], CMD_IDENTIFY);
        EXPECT_EQ(bytes[6], FLAG_FINAL);
        for (size_t i = 16; i < 16 + c.n; ++i)
            ASSERT_EQ(bytes[i], 0xAB) << "payload byte " << i;
        for (size_t i = 16 + c.n; i < c.size; ++i)
            ASSERT_EQ(bytes[i], 0) << "pad byte " << i;
        // What was built reads back as the same message.
        EXPECT_TRUE(message.isValid());
        EXPECT_EQ(message.payloadLength(), c.n);
    }
}

TEST(DiscoveryRequest, PayloadBeyondTheLengthWordIsRefused)
{
    MemorySocket socket;
    ConnectionBuffer message(&socket, peerAt(1), CMD_IDENTIFY);
    // 65513 bytes make 65529, which pads up to 65536 and no longer fits the 16-bit length word, so
    // setPayload fails and the packet keeps its bare 16-byte header.
    const std::vector<uint8_t> payload(65513, 1);
    EXPECT_FALSE(message.setPayload(payload.data(), 65513));
    EXPECT_EQ(packetOf(message).bytes().size(), 16u);
}

TEST(DiscoveryRequest, SixtyFourBitParameterIsLittleEndianAcrossTheFourWords)
{
    MemorySocket socket;
    ConnectionBuffer message(&socket, peerAt(1), CMD_IDENTIFY);
    // The value fills parameters 0 to 3 low word first, each word low byte first, and param64
    // reads it back whole.
    message.header.setParam64(0x0102030405060708ULL);
    message.applyHeader();
    EXPECT_EQ(packetOf(message).bytes(), hex("64 00 10 00 16 00 00 00 08 07 06 05 04 03 02 01"));
    EXPECT_EQ(message.param64(), 0x0102030405060708ULL);
}

// ---- received datagrams -------------------------------------------------

TEST(DiscoveryReply, ValidityAndPayloadOfMalformedHeaders)
{
    struct Case {
        const char* name;
        Datagram datagram;
        bool valid;
        std::string payload;
    };
    // Valid means type 100, a full 16-byte header, and a size (the word without its low three
    // bits) of at least 16 that fits in the bytes received and leaves room for the pad count.
    // 0x0017 is size 16 with 7 pad, a payload of -7; 0x001A in 24 bytes is size 24, pad 2, payload
    // Host A. Bytes past that size are ignored.
    const Case cases[] = {
        {"empty datagram", Datagram{}, false, ""},
        {"15 bytes", header(100, 0x0010).cut(15), false, ""},
        {"16 bytes, 0x0010", header(100, 0x0010), true, ""},
        {"wrong type", header(101, 0x0010), false, ""},
        {"type in the wrong byte order", header(0x6400, 0x0010), false, ""},
        {"0x0018 in 16 bytes: beyond the datagram", header(100, 0x0018), false, ""},
        {"0xFFF8 in 24 bytes: beyond the datagram", header(100, 0xFFF8).zeros(8), false, ""},
        {"0x0000: below the header", header(100, 0x0000), false, ""},
        {"0x0008: below the header", header(100, 0x0008), false, ""},
        {"0x0017: pad not covered", header(100, 0x0017), false, ""},
        {"0x0011: pad not covered", header(100, 0x0011).zeros(8), false, ""},
        {"0x000F in 24 bytes", header(100, 0x000F).zeros(8), false, ""},
        {"6-byte name, 2 pad", header(100, 0x001A).text("Host A").zeros(2), true, "Host A"},
        {"24-byte message + 8 trailing bytes", header(100, 0x001A).text("Host A").zeros(2).text("TRAILING"), true,
         "Host A"},
        {"pad bytes not zero are not looked at", header(100, 0x001F).text("x").text("1234567"), true, "x"},
        {"7-byte pad on 16 bytes", header(100, 0x001F).zeros(8), true, std::string(1, '\0')},
    };
    MemorySocket socket;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionBuffer reply(&socket);
        packetOf(reply).receive(c.datagram.bytes);
        EXPECT_EQ(reply.isValid(), c.valid);
        // Filled first, so an invalid datagram must be seen to empty it rather than leave it as it
        // was.
        std::string payload = "stale";
        reply.payload(payload);
        EXPECT_EQ(payload, c.payload);
        // The length comes from the word, not from where a 0 byte falls: 0x001F over eight zero
        // bytes is a one-byte payload holding 0.
        EXPECT_EQ(reply.payloadLength(), c.payload.size());
        // Field reads stay inside the datagram whatever it holds.
        (void)reply.command();
        (void)reply.flags();
        (void)reply.param64();
    }
}

TEST(DiscoveryReply, FieldsAreReadFromTheReceivedBytes)
{
    MemorySocket socket;
    ConnectionBuffer reply(&socket);
    // Length word 0x1c is size 24 with pad 4, so the payload is the four bytes Main; command byte
    // 3, flags 1 carrying FLAG_FINAL, parameter 2 is 50 c3, that is 50000, and parameter 3 is 1.
    packetOf(reply).receive(hex("64 00 1c 00 03 00 01 00 00 00 00 00 50 c3 01 00 4d 61 69 6e 00 00 00 00"));
    ASSERT_TRUE(reply.isValid());
    EXPECT_EQ(reply.command(), CMD_SINK_REPLY);
    EXPECT_EQ(reply.flags() & FLAG_FINAL, FLAG_FINAL);
    EXPECT_EQ(reply.param(2), 50000);
    EXPECT_EQ(reply.param(3), 1);
    std::string name;
    reply.payload(name);
    EXPECT_EQ(name, "Main");
}

// ---- the broadcast frame ------------------------------------------------

TEST(DiscoveryRawFrame, DiscoverCopyMatchesTheHostContractFrame)
{
    const KALDO::Endpoint source = loopback::endpoint("fe80::1", 50000);
    const KALDO::Endpoint destination = loopback::endpoint("ff02::1", 19642);
    const std::vector<uint8_t> message = hex("64 00 10 00 00 00 00 00 00 00 00 00 00 00 00 00");
    // Ethernet broadcast with ethertype 86 dd; an IPv6 header with payload length 0x18 (8 UDP
    // bytes plus the 16-byte message), next header 0x11 for UDP and hop limit 1; then UDP from
    // port 50000 (c3 50) to 19642 (4c ba) with its checksum, then the message.
    const auto frame = buildRawFrame({0x02, 0, 0, 0, 0, 0x01}, source, destination, message.data(), 16);
    EXPECT_EQ(frame, hex("ff ff ff ff ff ff 02 00 00 00 00 01 86 dd 60 00 00 00 00 18 11 01"
                         "fe 80 00 00 00 00 00 00 00 00 00 00 00 00 00 01"
                         "ff 02 00 00 00 00 00 00 00 00 00 00 00 00 00 01"
                         "c3 50 4c ba 00 18 7e 2d"
                         "64 00 10 00 00 00 00 00 00 00 00 00 00 00 00 00"));
}

TEST(DiscoveryRawFrame, ChecksumHoldsForOddLengthsAndZeroGoesOutAsAllOnes)
{
    const KALDO::Endpoint source = loopback::endpoint("fe80::1234:0:0:abcd", 40000);
    const KALDO::Endpoint destination = loopback::endpoint("ff02::1", 19642);
    for (uint32_t n : {1u, 17u, 40u, 1023u}) {
        std::vector<uint8_t> data(n);
        for (uint32_t i = 0; i < n; ++i)
            data[i] = static_cast<uint8_t>(i * 37 + 11);
        const auto frame = buildRawFrame({1, 2, 3, 4, 5, 6}, source, destination, data.data(), n);
        // 14 Ethernet, 40 IPv6 and 8 UDP bytes come before the data, so the hop limit is byte 14 +
        // 7 = 21 and the UDP checksum sits in bytes 60 and 61.
        ASSERT_EQ(frame.size(), 62 + n);
        EXPECT_EQ(frame[21], 1) << "hop limit";
        // The test takes a total of 0xFFFF from frameSum as the checksum holding; lengths 1, 17
        // and 1023 leave an odd byte at the end.
        EXPECT_EQ(disctest::frameSum(frame), 0xFFFFu) << "n = " << n;
    }

    // Two data bytes chosen so that the complement of the sum is 0.
    std::vector<uint8_t> data = {0, 0};
    auto frame = buildRawFrame({1, 2, 3, 4, 5, 6}, source, destination, data.data(), 2);
    // With the checksum field zeroed and both data bytes 0, rest is the sum of everything else;
    // putting 0xFFFF - rest in the data brings the total to 0xFFFF, whose complement, the
    // checksum, is then 0.
    frame[60] = frame[61] = 0;
    const uint32_t rest = disctest::frameSum(frame);
    const uint32_t fill = 0xFFFF - rest;  // makes the whole sum 0xFFFF
    data = {static_cast<uint8_t>(fill >> 8), static_cast<uint8_t>(fill)};
    frame = buildRawFrame({1, 2, 3, 4, 5, 6}, source, destination, data.data(), 2);
    // A computed checksum of 0 goes out as FF FF, since a zero UDP checksum field would mean no
    // checksum at all.
    EXPECT_EQ(frame[60], 0xFF);
    EXPECT_EQ(frame[61], 0xFF);
}
