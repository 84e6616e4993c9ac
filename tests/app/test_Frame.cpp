// Frame bytes, key=value parsing, the frame reader rule over receive splits,
// and the decimal reading of reply values.
#include "DecimalText.h"
#include "Frame.h"
#include "FrameBuffer.h"
#include "byte_builder.h"
#include "text_frame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using bytebuild::bytesOfHex;

// Renders bytes as lowercase hex, two digits per byte with no separators, high nibble first; for
// example 0x0a 0xc4 gives "0ac4". Tests compare the first four header bytes this way.
std::string toHex(const uint8_t* data, uint64_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint64_t i = 0; i < size; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

Bytes bytesOf(const KALDO::BufferView& view) { return Bytes(view.data, view.data + view.size); }

Bytes textOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A frame as the wire carries it, built field by field.
Bytes wireFrame(uint8_t type, const Bytes& subHeader, const Bytes& body)
{
    // The length field counts only what follows the 9-byte header: the sub-header and the body.
    // For example, a 6-byte sub-header plus "Status=Play\r\n" (13 bytes) gives 19.
    const uint64_t length = subHeader.size() + body.size();
    // The length goes big-endian into three bytes, and the type follows as the fourth. The casts
    // keep only the low byte of each shift, so 19 comes out as 00 00 13.
    Bytes out{static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 8),
              static_cast<uint8_t>(length), type};
    out.insert(out.end(), 5, 0);  // reserved
    out.insert(out.end(), subHeader.begin(), subHeader.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes wireText(const std::string& body) { return textOf(wire::textFrame(body)); }

// ---- FrameBuffer ----------------------------------------------------------

struct LineCase {
    const char* name;
    const char* key;
    const char* value;
    const char* hex;
};

class FrameLine : public testing::TestWithParam<LineCase> {};

TEST_P(FrameLine, BuildsTheRequestBytes)
{
    FrameBuffer frame;
    // appendLine writes key, '=', value and CR LF behind the sub-header. The length in each
    // expected hex is therefore 6 + key + 1 + value + 2. For example, "Play" with an empty value
    // gives 6+4+1+0+2 = 13 = 0x0D.
    ASSERT_TRUE(frame.appendLine(GetParam().key, GetParam().value));
    EXPECT_EQ(bytesOf(frame.view()), bytesOfHex(GetParam().hex));
}

INSTANTIATE_TEST_SUITE_P(
    Requests, FrameLine,
    testing::Values(
        LineCase{"Status", "Request", "Status",
                 "00 00 16 01 00 00 00 00 00 00 00 00 00 00 00"
                 "52 65 71 75 65 73 74 3D 53 74 61 74 75 73 0D 0A"},
        LineCase{"TargetList", "Request", "TargetList",
                 "00 00 1A 01 0000000000 000000000000"
                 "52 65 71 75 65 73 74 3D 54 61 72 67 65 74 4C 69 73 74 0D 0A"},
        LineCase{"EmptyValue", "Play", "", "00 00 0D 01 0000000000 000000000000 50 6C 61 79 3D 0D 0A"},
        LineCase{"ConnectValue", "Connect", "fe80::1,19642 3",
                 "00 00 1F 01 0000000000 000000000000"
                 "43 6F 6E 6E 65 63 74 3D 66 65 38 30 3A 3A 31 2C 31 39 36 34 32 20 33 0D 0A"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrameBuffer, EmptyFramesHoldHeaderAndSubHeaderOnly)
{
    // A default FrameBuffer is a text frame (type 01) with a 6-byte sub-header, so its length is
    // 6. FrameBuffer(false) is a data frame (type 00) and FrameBuffer(true) a tag frame (type 02),
    // each with a single sub-header byte and length 1.
    EXPECT_EQ(bytesOf(FrameBuffer().view()), bytesOfHex("00 00 06 01 0000000000 000000000000"));
    EXPECT_EQ(bytesOf(FrameBuffer(false).view()), bytesOfHex("00 00 01 00 0000000000 00"));
    EXPECT_EQ(bytesOf(FrameBuffer(true).view()), bytesOfHex("00 00 01 02 0000000000 00"));
}

TEST(FrameBuffer, TagFrameCarriesTheTextWithoutTerminator)
{
    FrameBuffer tag(true);
    const std::string text = "abc";
    ASSERT_TRUE(tag.append({reinterpret_cast<const uint8_t*>(text.data()), text.size()}));
    // The length is 1 sub-header byte plus 3 text bytes = 4, and nothing follows "abc".
    EXPECT_EQ(bytesOf(tag.view()), bytesOfHex("00 00 04 02 00 00 00 00 00 00 61 62 63"));
}

TEST(FrameBuffer, ResetFrameServesTheNextFrame)
{
    FrameBuffer data(false);
    const Bytes first(1000, 0x55);
    ASSERT_TRUE(data.append({first.data(), first.size()}));
    // reset drops the 1000 bytes but keeps header and sub-header. The new length is therefore 1 +
    // 8 = 9, not 1009 + 8.
    data.reset();
    const Bytes word = bytesOfHex("02 02 00 00 0A 00 00 00");
    ASSERT_TRUE(data.append({word.data(), word.size()}));
    EXPECT_EQ(bytesOf(data.view()), bytesOfHex("00 00 09 00 000000000000 02 02 00 00 0A 00 00 00"));
}

TEST(FrameBuffer, GrowRewritesTheLengthEachTime)
{
    FrameBuffer data(false);
    uint8_t* word = data.grow(8);
    ASSERT_NE(word, nullptr);
    word[0] = 0x02;
    // The second grow adds 65536 zeroed bytes behind the first 8. The length becomes 1 + 8 + 65536
    // = 0x010009, written as 01 00 09 before type 00.
    uint8_t* audio = data.grow(0x10000);  // L = 1 + 8 + 65536
    ASSERT_NE(audio, nullptr);
    audio[0xFFFF] = 0x7F;
    const Bytes frame = bytesOf(data.view());
    ASSERT_EQ(frame.size(), 9u + 0x10009u);
    EXPECT_EQ(toHex(frame.data(), 4), "01000900");
    // Index 9 is the data frame's sub-header byte, so index 10 is the first byte grow(8) handed
    // out.
    EXPECT_EQ(frame[10], 0x02);
    EXPECT_EQ(frame.back(), 0x7F);
    EXPECT_EQ(frame[11], 0x00);  // grown bytes start out zero
}

// A body sent straight behind the frame's bytes: the length counts it, a
// body the field cannot hold is refused, and the next change of size gives
// the frame its own length back.
TEST(FrameBuffer, AnnouncedBodyCountsInTheLength)
{
    FrameBuffer data(false);
    ASSERT_NE(data.grow(8), nullptr);
    // 1 + 8 + 705600 = 0x0AC449, hence "0ac44900". The view stays 9 + 1 + 8 = 18 bytes because the
    // announced body is not held in the buffer.
    ASSERT_TRUE(data.announce(705600));  // L = 1 + 8 + 705600
    EXPECT_EQ(toHex(data.view().data, 4), "0ac44900");
    EXPECT_EQ(data.view().size, 18u);
    // Announcing max - 8 would make the length 1 + 8 + max - 8 = max + 1. It is refused, and the
    // length from the earlier announce stays as it was.
    EXPECT_FALSE(data.announce(kMaxFrameLength - 8));
    EXPECT_EQ(toHex(data.view().data, 4), "0ac44900");
    EXPECT_TRUE(data.announce(kMaxFrameLength - 9));
    EXPECT_EQ(toHex(data.view().data, 4), "ffffff00");
    // reset clears both the grown bytes and the announced body. The length returns to the
    // sub-header byte alone.
    data.reset();
    EXPECT_EQ(bytesOf(data.view()), bytesOfHex("00 00 01 00 0000000000 00"));
}

TEST(FrameBuffer, RefusesToGrowPastTheLengthField)
{
    FrameBuffer text;
    // With the text frame's 6-byte sub-header, max - 6 fills the field exactly. The length is then
    // 0xFFFFFF and the view holds 9 + max bytes.
    ASSERT_NE(text.grow(kMaxFrameLength - 6), nullptr);  // L = 2^24 - 1 exactly
    EXPECT_EQ(toHex(text.view().data, 4), "ffffff01");
    EXPECT_EQ(text.grow(1), nullptr);
    EXPECT_EQ(text.view().size, 9 + kMaxFrameLength);

    FrameBuffer data(false);
    EXPECT_EQ(data.grow(kMaxFrameLength), nullptr);  // the sub-header byte counts
    // Even SIZE_MAX is refused rather than wrapping the size arithmetic. The failed calls, the
    // appendLine included, leave the frame as it was.
    EXPECT_EQ(data.grow(std::numeric_limits<size_t>::max()), nullptr);
    EXPECT_FALSE(data.appendLine(std::string(kMaxFrameLength, 'k'), "v"));
    EXPECT_EQ(bytesOf(data.view()), bytesOfHex("00 00 01 00 0000000000 00"));
}

// ---- parseKeyValues -------------------------------------------------------

struct PairsCase {
    const char* name;
    // The first six bytes stand for the text sub-header, and parseKeyValues skips them unread.
    std::string payload;  // everything after the 9-byte header
    KeyValues pairs;
};

// Six NUL bytes put in front of each payload as its sub-header.
const std::string sub(6, '\0');

class ParseKeyValues : public testing::TestWithParam<PairsCase> {};

TEST_P(ParseKeyValues, YieldsThePairsInOrder)
{
    const std::string& payload = GetParam().payload;
    EXPECT_EQ(parseKeyValues({reinterpret_cast<const uint8_t*>(payload.data()), payload.size()}),
              GetParam().pairs);
}

// The cases fix these rules. A line splits at its first '='. Blanks, case and raw bytes, NUL
// included, are kept. An empty key drops its line, and a line without '=' gives the key with an
// empty value. A lone CR or LF ends a line, as does the end of the payload. A payload shorter than
// six bytes yields nothing.
INSTANTIATE_TEST_SUITE_P(
    Payloads, ParseKeyValues,
    testing::Values(
        PairsCase{"TwoLines", sub + "Status=Play\r\nLastTime=75\r\n", {{"Status", "Play"}, {"LastTime", "75"}}},
        PairsCase{"FurtherEqualsBelongToValue", sub + "a=b=c\r\n", {{"a", "b=c"}}},
        PairsCase{"BlanksKept", sub + " a = b \r\n", {{" a ", " b "}}},
        PairsCase{"EmptyKeyDropped", sub + "=x\r\n", {}},
        PairsCase{"NoEqualsIsKeyAlone", sub + "Key\r\n", {{"Key", ""}}},
        PairsCase{"SubHeaderOnly", sub, {}},
        PairsCase{"ShorterThanSubHeader", "a=b", {}},
        PairsCase{"LastLineWithoutEnd", sub + "a=1\r\nb=2", {{"a", "1"}, {"b", "2"}}},
        PairsCase{"LoneCarriageReturnEndsLine", sub + "a=b\rc=d", {{"a", "b"}, {"c", "d"}}},
        PairsCase{"LoneLineFeedEndsLine", sub + "a=b\nc=d\n", {{"a", "b"}, {"c", "d"}}},
        PairsCase{"EmptyLinesLeaveNothing", sub + "\r\n\r\n\n=x\r\nk=\r\n", {{"k", ""}}},
        PairsCase{"SubHeaderBytesNotLookedAt", "\x01\x02=\r\n\x06" "a=b", {{"a", "b"}}},
        PairsCase{"BytesKeptAsTheyStand", sub + std::string("k=\xC3\xA9\0z\r\n", 8),
                  {{"k", std::string("\xC3\xA9\0z", 4)}}},
        PairsCase{"CaseKept", sub + "STATUS=play\r\n", {{"STATUS", "play"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the frame reader rule ------------------------------------------------

// The bytes of a connection, cut into receives at the given offsets; each
// receive is put behind the pending bytes as BufferedSocket does.
struct ReaderCase {
    const char* name;
    // stream is the whole connection; cuts are the offsets at which each new receive starts.
    Bytes stream;
    std::vector<size_t> cuts;
    // "receive number:type:payload hex" per frame handed over
    std::vector<std::string> handed;
    // The bytes readFrames still holds in pending after the last receive.
    size_t pendingAtEnd;
};

std::vector<std::string> runReceives(const Bytes& stream, std::vector<size_t> cuts,
                                     KALDO::Buffer& pending)
{
    std::vector<std::string> handed;
    // The stream's end is added as the final cut, so the last receive takes whatever remains. With
    // no cuts, the whole stream arrives in receive 0.
    cuts.push_back(stream.size());
    size_t start = 0;
    for (size_t r = 0; r < cuts.size(); ++r) {
        KALDO::Buffer atHand;
        atHand.insert(atHand.begin(), stream.data() + start, stream.data() + cuts[r]);
        if (pending.size() != 0)
            atHand.insert(atHand.begin(), pending.data(), pending.data() + pending.size());
        start = cuts[r];
        readFrames(atHand, pending, [&](const Frame& frame) {
            // The receive index r records in which receive a frame became complete, not where it
            // started.
            handed.push_back(std::to_string(r) + ":" + std::to_string(frame.type) + ":"
                             + toHex(frame.payload.data, frame.payload.size));
            return true;
        });
    }
    return handed;
}

Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// play is 9 header bytes plus 6 sub-header bytes plus 13 text bytes = 28 bytes in all; playPayload
// is its last 19 bytes in hex.
const Bytes play = wireText("Status=Play\r\n");
const std::string playPayload = "000000000000" "5374617475733d506c61790d0a";
// A frame of type 3, which the reader treats as undefined.
const Bytes stop3 = wireFrame(3, Bytes(6, 0), textOf("Status=Play\r\n"));
// A data frame declaring length 0, so it does not even carry the sub-header byte.
const Bytes emptyData = bytesOfHex("00 00 00 00 0000000000");
const Bytes tagAbc = wireFrame(FRAME_TAG, Bytes(1, 0), textOf("abc"));

class FrameReader : public testing::TestWithParam<ReaderCase> {};

TEST_P(FrameReader, HandsOverWholeFramesOnce)
{
    KALDO::Buffer pending;
    EXPECT_EQ(runReceives(GetParam().stream, GetParam().cuts, pending), GetParam().handed);
    EXPECT_EQ(pending.size(), GetParam().pendingAtEnd);
}

// A frame is judged only once all of it is at hand. A declared length not yet reached keeps every
// byte pending, whatever the type, as the huge-length cases show with 104 and 32 bytes held. A
// complete frame of an undefined type throws away everything at hand, including valid frames
// behind it. In OneBytePerReceive the 21 cuts make 22 receives, so play completes in receive 21.
INSTANTIATE_TEST_SUITE_P(
    Splits, FrameReader,
    testing::Values(
        ReaderCase{"Whole", play, {}, {"0:1:" + playPayload}, 0},
        ReaderCase{"SplitInsideHeader", play, {2}, {"1:1:" + playPayload}, 0},
        ReaderCase{"SplitBehindHeader", play, {9}, {"1:1:" + playPayload}, 0},
        ReaderCase{"SplitInsideBody", play, {20}, {"1:1:" + playPayload}, 0},
        ReaderCase{"OneBytePerReceive", play, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                                               16, 17, 18, 19, 20, 21},
                   {"21:1:" + playPayload}, 0},
        ReaderCase{"TwoFramesInOneReceive", play + tagAbc, {},
                   {"0:1:" + playPayload, "0:2:00616263"}, 0},
        ReaderCase{"FrameAndHeadOfNext", play + play, {play.size() + 4},
                   {"0:1:" + playPayload, "1:1:" + playPayload}, 0},
        ReaderCase{"UndefinedTypeDiscardsTheReceive", stop3 + play, {}, {}, 0},
        ReaderCase{"ServingGoesOnAfterADiscard", stop3 + play + play, {stop3.size() + play.size()},
                   {"1:1:" + playPayload}, 0},
        ReaderCase{"IncompleteUndefinedFrameWaitsThenGoes", stop3 + play, {5, 12}, {}, 0},
        ReaderCase{"ShortTextFrameAloneDiscarded", bytesOfHex("00 00 00 01 0000000000"), {}, {}, 0},
        ReaderCase{"ShortTextFrameWithMoreAtHandAccepted", bytesOfHex("00 00 02 01 0000000000 0000") + play,
                   {}, {"0:1:0000", "0:1:" + playPayload}, 0},
        ReaderCase{"EmptyDataFrameAccepted", emptyData + play, {}, {"0:0:", "0:1:" + playPayload}, 0},
        ReaderCase{"FewerThanHeaderStaysPending", bytesOfHex("00 00 16 01 00"), {}, {}, 5},
        ReaderCase{"TailOfIncompleteFrameStaysPending", tagAbc + play, {tagAbc.size() + 10},
                   {"0:2:00616263", "1:1:" + playPayload}, 0},
        ReaderCase{"HugeDeclaredLengthWaits", bytesOfHex("FF FF FF 01") + Bytes(100, 0x41), {50}, {}, 104},
        ReaderCase{"GarbageDeclaringHugeLengthWaits", textOf("hello, world: not a frame at all"), {},
                   {}, 32},
        ReaderCase{"GarbageWithUndefinedTypeDiscarded", bytesOfHex("00 00 01 7A") + textOf("garbage!") + play,
                   {}, {}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrameReader, StoppingDropsEverythingBehindTheFrame)
{
    const Bytes stream = play + tagAbc + bytesOfHex("00 00 16 01");
    KALDO::Buffer atHand;
    atHand.insert(atHand.begin(), stream.data(), stream.data() + stream.size());
    KALDO::Buffer pending;
    int handed = 0;
    // Returning false after the first frame stops the reader. tagAbc and the 4-byte partial header
    // behind it are dropped rather than kept pending.
    readFrames(atHand, pending, [&](const Frame&) {
        ++handed;
        return false;
    });
    EXPECT_EQ(handed, 1);
    EXPECT_EQ(pending.size(), 0u);
}

TEST(FrameReader, IncompleteFrameKeepsRoomForItsRestAndOneReceive)
{
    // The receives that complete it then append without moving it.
    for (const size_t atHandNow : {size_t{5}, size_t{9}, size_t{20000}}) {
        // The header declares length 0x100000 (1 MiB), so none of these heads is complete.
        const Bytes head = bytesOfHex("10 00 00 01") + Bytes(atHandNow - 4, 0x41);
        KALDO::Buffer atHand;
        atHand.insert(atHand.begin(), head.data(), head.data() + head.size());
        KALDO::Buffer pending;
        readFrames(atHand, pending, [](const Frame&) { return true; });
        ASSERT_EQ(pending.size(), atHandNow);
        // Only once the 9-byte header is at hand is the declared length known. Capacity is then
        // checked to hold header, body and one more receive, so later receives append without
        // moving the frame.
        if (atHandNow >= kFrameHeaderSize) {
            EXPECT_GE(pending.capacity(), kFrameHeaderSize + 0x100000 + kFrameReceiveSize);
        }
    }
}

// ---- decimal values -------------------------------------------------------

struct DecimalCase {
    const char* name;
    const char* text;
    int64_t value;
    size_t end;
};

class ReadSignedDecimal : public testing::TestWithParam<DecimalCase> {};

TEST_P(ReadSignedDecimal, ReadsLikeAtol)
{
    // end starts at 99 so that each case shows it was written, including the no-digit cases where
    // it must become 0.
    size_t end = 99;
    EXPECT_EQ(KALDO::readSignedDecimal(GetParam().text, &end), GetParam().value);
    EXPECT_EQ(end, GetParam().end);
}

constexpr int64_t int64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t int64Min = std::numeric_limits<int64_t>::min();

INSTANTIATE_TEST_SUITE_P(
    Texts, ReadSignedDecimal,
    testing::Values(DecimalCase{"Zero", "0", 0, 1}, DecimalCase{"Plain", "75", 75, 2},
                    DecimalCase{"Negative", "-5", -5, 2}, DecimalCase{"Plus", "+7", 7, 2},
                    DecimalCase{"LeadingWhiteSpace", " \t\n\v\f\r42", 42, 8},
                    DecimalCase{"StopsAtOtherByte", "12ab", 12, 2},
                    DecimalCase{"NoDigits", "abc", 0, 0}, DecimalCase{"Empty", "", 0, 0},
                    DecimalCase{"SignAlone", "-", 0, 0}, DecimalCase{"BlankAfterSign", "- 5", 0, 0},
                    DecimalCase{"Largest", "9223372036854775807", int64Max, 19},
                    DecimalCase{"Smallest", "-9223372036854775808", int64Min, 20},
                    DecimalCase{"TooLargeStops", "99999999999999999999x", int64Max, 20},
                    DecimalCase{"TooSmallStops", "-9223372036854775809", int64Min, 20}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
