// Endpoint text form, IPv6 text both ways, and map ordering.
#include "Network/Endpoint.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <optional>
#include <random>

using KALDO::Endpoint;

namespace {

using Groups = std::array<uint16_t, 8>;
using Bytes16 = std::array<uint8_t, 16>;

// Each 16-bit group goes high byte first into bytes 2i and 2i+1, so 0xfe80 becomes 0xfe then 0x80;
// formatIPv6 and parseIPv6 are both handed this layout.
Bytes16 toBytes(const Groups& g)
{
    Bytes16 b{};
    for (int i = 0; i < 8; ++i) {
        b[2 * i] = static_cast<uint8_t>(g[i] >> 8);
        b[2 * i + 1] = static_cast<uint8_t>(g[i]);
    }
    return b;
}

std::string format(const Groups& g)
{
    const Bytes16 b = toBytes(g);
    // The non-empty starting text checks that formatIPv6 replaces the string rather than appending
    // to it.
    std::string out = "stale text";
    KALDO::formatIPv6(b.data(), out);
    return out;
}

struct FormatCase {
    const char* name;
    Groups groups;
    const char* text;
};
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class FormatIPv6 : public testing::TestWithParam<FormatCase> {};

TEST_P(FormatIPv6, WritesTheText)
{
    EXPECT_EQ(format(GetParam().groups), GetParam().text);
}

// The cases fix the compression rule: only a run of two or more zero groups becomes "::". The
// first such run wins even when a later run is longer, as {1,0,0,2,0,0,0,3} shows. Digits are
// lower case without leading zeros, and a mapped address stays hex here.
const FormatCase FORMAT_CASES[] = {
    {"AllZero", {0, 0, 0, 0, 0, 0, 0, 0}, "::"},
    {"Loopback", {0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
    {"LinkLocal", {0xfe80, 0, 0, 0, 0x1234, 0x5678, 0x9abc, 0xdef0}, "fe80::1234:5678:9abc:def0"},
    {"LoneZeroGroupKept", {0x2001, 0xdb8, 0, 1, 2, 3, 4, 5}, "2001:db8:0:1:2:3:4:5"},
    {"FirstRunWinsOverLonger", {1, 0, 0, 2, 0, 0, 0, 3}, "1::2:0:0:0:3"},
    {"RunAtStartThenZeros", {0, 0, 1, 0, 0, 0, 0, 0}, "::1:0:0:0:0:0"},
    {"RunToTheEnd", {1, 2, 3, 4, 5, 6, 0, 0}, "1:2:3:4:5:6::"},
    {"LoneZeroLastGroup", {1, 2, 3, 4, 5, 6, 7, 0}, "1:2:3:4:5:6:7:0"},
    {"LoneZeroFirstGroup", {0, 1, 2, 3, 4, 5, 6, 7}, "0:1:2:3:4:5:6:7"},
    {"RunBeforeLastGroup", {0, 0, 0, 0, 0, 0, 1, 0}, "::1:0"},
    {"RunEndingAtGroupSeven", {1, 0, 0, 0, 0, 0, 0, 2}, "1::2"},
    {"MappedIPv4StaysHex", {0, 0, 0, 0, 0, 0xffff, 0xc0a8, 0x114}, "::ffff:c0a8:114"},
    {"LowerCaseNoLeadingZeros", {0xABCD, 0x00EF, 0x0F00, 0x000a, 0xFFFF, 1, 0x10, 0x100},
     "abcd:ef:f00:a:ffff:1:10:100"},
};

INSTANTIATE_TEST_SUITE_P(Cases, FormatIPv6, testing::ValuesIn(FORMAT_CASES),
                         [](const testing::TestParamInfo<FormatCase>& i) { return i.param.name; });

struct ParseCase {
    const char* name;
    const char* text;
    std::optional<Groups> groups;  // nullopt: refused
};
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseIPv6 : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseIPv6, ReadsOrRefuses)
{
    const ParseCase& c = GetParam();
    // Every byte is 0x55 before the call, so a refused text that wrote some groups before failing
    // would show in the comparison.
    const Bytes16 sentinel = toBytes({0x5555, 0x5555, 0x5555, 0x5555, 0x5555, 0x5555, 0x5555, 0x5555});
    Bytes16 addr = sentinel;
    const bool ok = KALDO::parseIPv6(addr.data(), c.text);
    if (c.groups) {
        ASSERT_TRUE(ok);
        EXPECT_EQ(addr, toBytes(*c.groups));
    } else {
        EXPECT_FALSE(ok);
        EXPECT_EQ(addr, sentinel) << "a refused text must leave the address alone";
    }
}

// Accepted texts use one to four hex digits of either case per group. A lone leading or trailing
// colon reads as a zero group, and an inner "::" can stand for as few as one group. At the start
// or end, "::" must stand for at least two groups. Dotted tails, zones, brackets and blanks are
// refused.
const ParseCase PARSE_CASES[] = {
    {"GapBeforeLast", "1:2:3:4:5::6", Groups{1, 2, 3, 4, 5, 0, 0, 6}},
    {"EightGroups", "1:2:3:4:5:6:7:8", Groups{1, 2, 3, 4, 5, 6, 7, 8}},
    {"SevenGroupsNoGap", "1:2:3:4:5:6:7", std::nullopt},
    {"TwoGaps", "1::2::3", std::nullopt},
    {"ThreeColons", ":::1", std::nullopt},
    {"FiveDigits", "12345::1", std::nullopt},
    {"AllZero", "::", Groups{}},
    {"Loopback", "::1", Groups{0, 0, 0, 0, 0, 0, 0, 1}},
    {"LeadingSingleColonIsZeroGroup", ":1:2:3:4:5:6:7", Groups{0, 1, 2, 3, 4, 5, 6, 7}},
    {"TrailingSingleColonIsZeroGroup", "1:2:3:4:5:6:7:", Groups{1, 2, 3, 4, 5, 6, 7, 0}},
    {"LeadingGapForTwo", "::1:2:3:4:5:6", Groups{0, 0, 1, 2, 3, 4, 5, 6}},
    {"TrailingGapForTwo", "1:2:3:4:5:6::", Groups{1, 2, 3, 4, 5, 6, 0, 0}},
    {"LeadingGapForOneRefused", "::1:2:3:4:5:6:7", std::nullopt},
    {"TrailingGapForOneRefused", "1:2:3:4:5:6:7::", std::nullopt},
    {"InnerGapForOne", "1:2:3::5:6:7:8", Groups{1, 2, 3, 0, 5, 6, 7, 8}},
    {"NineGroups", "1:2:3:4:5:6:7:8:9", std::nullopt},
    {"GapWithEightGroups", "1:2:3:4::5:6:7:8", std::nullopt},
    {"UpperCase", "FE80::ABCD", Groups{0xfe80, 0, 0, 0, 0, 0, 0, 0xabcd}},
    {"FourDigitsWithLeadingZeros", "0001:0:0:0:0:0:0:00ff", Groups{1, 0, 0, 0, 0, 0, 0, 0xff}},
    {"Empty", "", std::nullopt},
    {"DottedTail", "::ffff:1.2.3.4", std::nullopt},
    {"Zone", "fe80::1%2", std::nullopt},
    {"Brackets", "[::1]", std::nullopt},
    {"Blank", ":: 1", std::nullopt},
    {"LetterBeyondF", "fe80::g", std::nullopt},
    {"DottedIPv4", "192.168.1.20", std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Cases, ParseIPv6, testing::ValuesIn(PARSE_CASES),
                         [](const testing::TestParamInfo<ParseCase>& i) { return i.param.name; });

// Every zero-group pattern, several random fillings each: what is written
// reads back to the same bytes.
TEST(IPv6Text, EveryWrittenTextReadsBack)
{
    // A fixed seed makes every run draw the same groups, so a failing text comes back on the next
    // run.
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<int> nonZero(1, 0xffff);
    std::uniform_int_distribution<int> small(1, 0xf);
    // Bit i of pattern makes group i nonzero, so the 256 patterns cover every layout of zero
    // groups; pattern 5, binary 00000101, leaves groups 1 and 3 to 7 zero.
    for (int pattern = 0; pattern < 256; ++pattern) {
        for (int round = 0; round < 40; ++round) {
            Groups g{};
            for (int i = 0; i < 8; ++i)
                if (pattern & (1 << i))
                    g[i] = static_cast<uint16_t>(round % 2 ? nonZero(rng) : small(rng));
            const std::string text = format(g);
            Bytes16 back{};
            ASSERT_TRUE(KALDO::parseIPv6(back.data(), text)) << text;
            ASSERT_EQ(back, toBytes(g)) << text;
        }
    }
}

// Builds an Endpoint whose address bytes follow the same high-byte-first order as toBytes; scope
// defaults to 0.
Endpoint endpoint(const Groups& g, uint16_t port, uint32_t scope = 0)
{
    Endpoint e;
    e.addr = toBytes(g);
    e.setPort(port);
    e.scope = scope;
    return e;
}

TEST(EndpointText, ToString)
{
    struct Case {
        Endpoint e;
        const char* text;
    };
    // toString writes a ::ffff: mapped address as a dotted quad, each byte in decimal, so 0xc0a8,
    // 0x0114 gives 192.168.1.20. Every other address goes through the IPv6 text rules. A comma and
    // the decimal port follow, and the scope never appears.
    const Case cases[] = {
        {endpoint({0xfe80, 0, 0, 0, 0, 0, 0, 1}, 19642, 7), "fe80::1,19642"},
        {endpoint({0, 0, 0, 0, 0, 0xffff, 0xc0a8, 0x0114}, 80), "192.168.1.20,80"},
        {endpoint({0, 0, 0, 0, 0, 0xffff, 0, 0}, 1), "0.0.0.0,1"},
        {endpoint({0, 0, 0, 0, 0, 0xffff, 0x0a00, 0x0005}, 65535), "10.0.0.5,65535"},
        {endpoint({0, 0, 0, 0, 0, 0, 0x0a00, 0x0005}, 9), "::a00:5,9"},  // not mapped: hex
        {endpoint({1, 0, 0, 2, 0, 0, 0, 3}, 80), "1::2:0:0:0:3,80"},
        {endpoint({}, 0), "::,0"},
    };
    for (const Case& c : cases) {
        std::string out = "stale";
        c.e.toString(out);
        EXPECT_EQ(out, c.text);
    }
    // 0x4cba is 19642, so setPort and portNumber must round-trip the plain number.
    EXPECT_EQ(endpoint({}, 0x4cba).portNumber(), 19642);
}

struct EndpointParseCase {
    const char* name;
    const char* text;
    std::optional<Groups> groups;
    uint16_t port;
};
void PrintTo(const EndpointParseCase& c, std::ostream* os) { *os << c.name; }

class EndpointParse : public testing::TestWithParam<EndpointParseCase> {};

TEST_P(EndpointParse, ReadsAddressAndPortKeepsScope)
{
    const EndpointParseCase& c = GetParam();
    // A nonzero address, port and scope 42 let the test see two things: a refusal leaves all three
    // as they were, and a success keeps the scope.
    const Endpoint before = endpoint({9, 9, 9, 9, 9, 9, 9, 9}, 4321, 42);
    Endpoint e = before;
    const bool ok = e.parse(c.text);
    if (!c.groups) {
        EXPECT_FALSE(ok);
        EXPECT_EQ(e, before);
        return;
    }
    ASSERT_TRUE(ok);
    EXPECT_EQ(e.addr, toBytes(*c.groups));
    EXPECT_EQ(e.portNumber(), c.port);
    EXPECT_EQ(e.scope, 42U);
}

// The text splits at the first comma into an IPv6 address and a run of decimal digits, with no
// sign, blank or second comma. The dotted form that toString writes is not read back. An empty
// port reads as 0, and larger values wrap modulo 65536: 70000 gives 70000 - 65536 = 4464.
// 65536000080 is 1000000 * 65536 + 80, so it gives 80.
const EndpointParseCase ENDPOINT_PARSE_CASES[] = {
    {"LinkLocal", "fe80::1,19642", Groups{0xfe80, 0, 0, 0, 0, 0, 0, 1}, 19642},
    {"EmptyPortIsZero", "fe80::1,", Groups{0xfe80, 0, 0, 0, 0, 0, 0, 1}, 0},
    {"PortWrapsModulo65536", "::1,70000", Groups{0, 0, 0, 0, 0, 0, 0, 1}, 4464},
    {"LongDigitStringKeepsLow16Bits", "::1,000000000000000000000000065536000080",
     Groups{0, 0, 0, 0, 0, 0, 0, 1}, static_cast<uint16_t>(65536000080ULL % 65536)},
    {"UpperCaseHexMappedV4", "::FFFF:C0A8:114,80", Groups{0, 0, 0, 0, 0, 0xffff, 0xc0a8, 0x114}, 80},
    {"SplitAtFirstComma", "::1,80,90", std::nullopt, 0},
    {"BlankBeforePort", "fe80::1, 19642", std::nullopt, 0},
    {"NoComma", "fe80::1", std::nullopt, 0},
    {"Empty", "", std::nullopt, 0},
    {"DottedRefused", "192.168.1.20,80", std::nullopt, 0},
    {"BadAddressGoodPort", "fe80::1::2,80", std::nullopt, 0},
    {"SignedPort", "::1,-1", std::nullopt, 0},
    {"OnlyComma", ",80", std::nullopt, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, EndpointParse, testing::ValuesIn(ENDPOINT_PARSE_CASES),
                         [](const testing::TestParamInfo<EndpointParseCase>& i) { return i.param.name; });

TEST(EndpointText, PortDigitsGoModulo65536Exactly)
{
    // The last value is the largest 32-bit number, and 4294967295 % 65536 is 65535.
    for (const uint32_t value : {0U, 1U, 255U, 256U, 65535U, 65536U, 65537U, 99999U, 4294967295U}) {
        Endpoint e;
        ASSERT_TRUE(e.parse("::1," + std::to_string(value)));
        EXPECT_EQ(e.portNumber(), value % 65536) << value;
    }
}

TEST(EndpointText, LoopbackIsOnlyColonColonOne)
{
    EXPECT_TRUE(endpoint({0, 0, 0, 0, 0, 0, 0, 1}, 5, 3).isLoopback());
    EXPECT_FALSE(endpoint({0, 0, 0, 0, 0, 0xffff, 0x7f00, 1}, 0).isLoopback());
    EXPECT_FALSE(endpoint({0, 0, 0, 0, 0, 0, 0, 0x101}, 0).isLoopback());
    EXPECT_FALSE(endpoint({1, 0, 0, 0, 0, 0, 0, 1}, 0).isLoopback());
    EXPECT_FALSE(endpoint({}, 0).isLoopback());
}

TEST(EndpointOrder, BytesThenPortThenScope)
{
    const Endpoint port1 = endpoint({0, 0, 0, 0, 0, 0, 0, 1}, 1);
    const Endpoint port256 = endpoint({0, 0, 0, 0, 0, 0, 0, 1}, 256);
    // The port compares as a number, so 1 sorts before 256.
    EXPECT_TRUE(port1 < port256);
    EXPECT_FALSE(port256 < port1);

    const Endpoint highByte = endpoint({0x8000, 0, 0, 0, 0, 0, 0, 0}, 0);
    const Endpoint lowByte = endpoint({0x7fff, 0, 0, 0, 0, 0, 0, 0xffff}, 65535, 99);
    // 0x80 beats 0x7f in the first byte, so the address decides before the larger port and scope
    // of lowByte are looked at.
    EXPECT_TRUE(lowByte < highByte);  // bytes are unsigned, address before port

    const Endpoint addrWins = endpoint({0, 0, 0, 0, 0, 0, 0, 2}, 0);
    // A larger address outweighs a larger port: ::1 with port 256 sorts before ::2 with port 0.
    EXPECT_TRUE(port256 < addrWins);

    std::map<Endpoint, int> keys;
    // Scope 70000 needs more than 16 bits and still sorts after 3. The repeated key with scope 3
    // replaces its entry, leaving two keys.
    keys[endpoint({0xfe80, 0, 0, 0, 0, 0, 0, 1}, 0, 70000)] = 2;
    keys[endpoint({0xfe80, 0, 0, 0, 0, 0, 0, 1}, 0, 3)] = 1;
    keys[endpoint({0xfe80, 0, 0, 0, 0, 0, 0, 1}, 0, 3)] = 1;
    ASSERT_EQ(keys.size(), 2U);
    EXPECT_EQ(keys.begin()->first.scope, 3U);
    EXPECT_EQ(std::next(keys.begin())->first.scope, 70000U);
}

}  // namespace
