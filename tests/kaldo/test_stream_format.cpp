// The stream format word: rates, channel codes, field readers, merge and the
// bytes it travels as.
#include "StreamFormat.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

using namespace KALDO;

namespace {

constexpr uint64_t HIGH_BITS = 0xBEEF000000000000ULL;  // bits 48-63, never touched by setters
constexpr uint64_t LOW_BITS = 0x02610008ULL;           // bits 0-31 of a DSD 6-channel word

// A rate that setSampleRate accepts, and the 16 bits it must write at bits 32-47.
struct RateCase {
    uint64_t rate;
    uint16_t rateBits;  // bits 32-47
};

// 27 rows; the size check in the test fails if a row goes missing from the table.
const RateCase RATE_CASES[] = {
    {8000, 0x0001},
    {44100, 0x000A}, {48000, 0x000C}, {88200, 0x0012}, {96000, 0x0014},
    {176400, 0x0022}, {192000, 0x0024}, {352800, 0x0042}, {384000, 0x0044},
    {705600, 0x0082}, {768000, 0x0084}, {1411200, 0x0102}, {1536000, 0x0104},
    {2822400, 0x0202}, {3072000, 0x0204}, {5644800, 0x0402}, {6144000, 0x0404},
    {11289600, 0x0802}, {12288000, 0x0804}, {22579200, 0x1002}, {24576000, 0x1004},
    {45158400, 0x2002}, {49152000, 0x2004}, {90316800, 0x4002}, {98304000, 0x4004},
    {180633600, 0x8002}, {196608000, 0x8004},
};

// Each row starts from a word whose rate field is all ones, with fixed bits above and below it.
// The two checks show that the setter overwrites the whole field and leaves every bit outside
// 32-47 alone.
TEST(StreamFormatRate, EveryRateSetAndReadBack)
{
    ASSERT_EQ(std::size(RATE_CASES), 27U);
    for (const RateCase& c : RATE_CASES) {
        // Start from another rate so the setter must clear the old bits.
        StreamFormat f{HIGH_BITS | 0xFFFFULL << 32 | LOW_BITS};
        ASSERT_TRUE(f.setSampleRate(c.rate)) << c.rate;
        EXPECT_EQ(f.word >> 32 & 0xFFFF, c.rateBits) << c.rate;
        EXPECT_EQ(f.word & ~(0xFFFFULL << 32), HIGH_BITS | LOW_BITS) << c.rate;
        EXPECT_EQ(f.sampleRate(), c.rate);
    }
}

// Refused values include 0, rates missing from the table, and (1<<32)+44100, whose low 32 bits are
// an accepted rate. The setter must therefore judge the whole 64-bit value. Each refusal must
// leave the word bit for bit as it was.
TEST(StreamFormatRate, OtherRatesAreRefusedAndChangeNothing)
{
    for (const uint64_t rate : {22050ULL, 32000ULL, 0ULL, 7999ULL, 44100ULL << 13, 48000ULL << 13,
                                (1ULL << 32) + 44100, 11025ULL, 24000ULL}) {
        StreamFormat f{HIGH_BITS | RATE_48K | RATE_X1 | LOW_BITS};
        const uint64_t before = f.word;
        EXPECT_FALSE(f.setSampleRate(rate)) << rate;
        EXPECT_EQ(f.word, before) << rate;
    }
}

// Only combinations that the setter writes read back as a rate; the others read as 0. For example,
// RATE_8K alone reads 8000 but RATE_8K|RATE_X1 reads 0, and two base-rate bits together or RATE_X1
// alone also read 0. A bit above 47 does not change the reading.
TEST(StreamFormatRate, ReadingRateBits)
{
    struct Case {
        uint64_t word;
        uint32_t rate;
    };
    const Case cases[] = {
        {RATE_8K, 8000},
        {RATE_8K | RATE_X1, 0},
        {RATE_44K1, 0},
        {RATE_44K1 | 1ULL << 35 | 1ULL << 36, 0},
        {RATE_44K1 | RATE_48K | RATE_X1, 0},
        {RATE_8K | RATE_44K1 | RATE_X1, 0},
        {RATE_48K | 1ULL << 47, 196608000},
        {RATE_44K1 | 1ULL << 41, 2822400},
        {RATE_X1, 0},
        {0, 0},
        {RATE_48K | RATE_X1 | 1ULL << 48, 48000},  // undefined bits do not matter
    };
    for (const Case& c : cases)
        EXPECT_EQ(StreamFormat{c.word}.sampleRate(), c.rate) << std::hex << c.word;
}

// Each accepted count has its own single-bit code. Starting from 0x3F shows that the setter clears
// every old channel bit. Refused counts, including negative ones, leave the word unchanged. Codes
// of 0, several bits, or above 0x20 read back as 2 channels.
TEST(StreamFormatChannels, SetAndRead)
{
    const std::pair<int, uint64_t> accepted[] = {{1, 0x01}, {2, 0x02}, {4, 0x04}, {6, 0x08}, {8, 0x10}, {16, 0x20}};
    for (const auto& [count, code] : accepted) {
        StreamFormat f{HIGH_BITS | SAMPLE_PCM24 | RATE_44K1 | RATE_X1 | 0x3F};
        ASSERT_TRUE(f.setChannels(count));
        EXPECT_EQ(f.word, HIGH_BITS | SAMPLE_PCM24 | RATE_44K1 | RATE_X1 | code);
        EXPECT_EQ(f.channels(), static_cast<uint32_t>(count));
    }
    for (const int count : {0, 3, 5, 7, 9, 32, -2}) {
        StreamFormat f{SAMPLE_PCM16 | CHANNELS_8};
        EXPECT_FALSE(f.setChannels(count)) << count;
        EXPECT_EQ(f.word, SAMPLE_PCM16 | CHANNELS_8);
    }
    for (const uint64_t code : {0x00ULL, 0x03ULL, 0x40ULL, 0xFFULL})
        EXPECT_EQ(StreamFormat{code}.channels(), 2U) << code;
}

// The expected reader results for one word, named for listings.
struct FieldCase {
    const char* name;
    uint64_t word;
    bool pcm, integerPcm, dsd;
    uint32_t bytes, bits;
    uint8_t silence;
};
// gtest calls this overload to show a parameter, so listings and failures print the row name
// instead of the raw bytes.
void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.name; }

class StreamFormatFields : public testing::TestWithParam<FieldCase> {};

TEST_P(StreamFormatFields, Readers)
{
    const FieldCase& c = GetParam();
    const StreamFormat f{c.word};
    EXPECT_EQ(f.isPCM(), c.pcm);
    EXPECT_EQ(f.isIntegerPCM(), c.integerPcm);
    EXPECT_EQ(f.isDSD(), c.dsd);
    EXPECT_EQ(f.bytesPerSample(), c.bytes);
    EXPECT_EQ(f.bitsPerSample(), c.bits);
    EXPECT_EQ(f.silenceByte(), c.silence);
}

// Several rows feed conflicting or empty words. Two PCM codes together stay PCM but not integer
// PCM, with 2 bytes. PCM together with DSD reports both, with PCM16 sizes and the DSD silence
// byte. An unset word gives 2 bytes and 16 bits. The 69 silence flag matters only for DSD.
const FieldCase FIELD_CASES[] = {
    {"Pcm8", SAMPLE_PCM8, true, true, false, 1, 8, 0},
    {"Pcm16", SAMPLE_PCM16, true, true, false, 2, 16, 0},
    {"Pcm24", SAMPLE_PCM24, true, true, false, 3, 24, 0},
    {"Pcm32", SAMPLE_PCM32, true, true, false, 4, 32, 0},
    {"Pcm64", SAMPLE_PCM64, true, true, false, 8, 64, 0},
    {"Float32", SAMPLE_FLOAT32, true, false, false, 4, 32, 0},
    {"Float64", SAMPLE_FLOAT64, true, false, false, 8, 64, 0},
    {"Dsd1Words32", FORMAT_DSD_WORD32, false, false, true, 4, 1, 0x96},
    {"Dsd1Container1", SAMPLE_DSD1 | 0x1000000, false, false, true, 2, 1, 0x96},
    {"Dsd4Words32", SAMPLE_DSD4 | 0x2000000, false, false, true, 4, 4, 0x96},
    {"DsdSilence69", FORMAT_DSD_WORD32 | DSD_SILENCE_69, false, false, true, 4, 1, 0x69},
    {"Unset", 0, false, false, false, 2, 16, 0},
    {"TwoPcmCodes", SAMPLE_PCM16 | SAMPLE_PCM24, true, false, false, 2, 16, 0},
    {"PcmWithDsd", SAMPLE_PCM16 | SAMPLE_DSD1, true, false, true, 2, 16, 0x96},
    {"PcmIgnoresSilenceFlag", SAMPLE_PCM16 | DSD_SILENCE_69, true, true, false, 2, 16, 0},
    {"FlagsDoNotChangeSampleField", SAMPLE_PCM24 | 0x600000 | 0x2000000, true, true, false, 3, 24, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, StreamFormatFields, testing::ValuesIn(FIELD_CASES),
                         [](const testing::TestParamInfo<FieldCase>& i) { return i.param.name; });

// merge replaces each group that `other` carries as a whole and keeps the rest. An `other` with no
// group, such as 0 or bit 50 alone, returns false and changes nothing. Merging SAMPLE_PCM24 into
// pcm44|0x600000 drops 0x600000, so those bits belong to the sample group. High bits are OR-ed in:
// bits 60 and 50 both survive the last row.
TEST(StreamFormatMerge, GroupsReplacedWhole)
{
    struct Case {
        uint64_t start, other;
        bool result;
        uint64_t word;
    };
    const uint64_t pcm44 = CHANNELS_2 | SAMPLE_PCM16 | RATE_44K1 | RATE_X1;
    const Case cases[] = {
        {pcm44, 0, false, pcm44},
        {pcm44, 1ULL << 50, false, pcm44},
        {0, (1ULL << 50) + 0x02, true, (1ULL << 50) | CHANNELS_2},
        {pcm44, FORMAT_DSD_WORD32, true, CHANNELS_2 | FORMAT_DSD_WORD32 | RATE_44K1 | RATE_X1},
        {pcm44 | 0x600000, SAMPLE_PCM24, true, CHANNELS_2 | SAMPLE_PCM24 | RATE_44K1 | RATE_X1},
        {pcm44, CHANNELS_6, true, CHANNELS_6 | SAMPLE_PCM16 | RATE_44K1 | RATE_X1},
        {pcm44, RATE_48K | 1ULL << 36, true, CHANNELS_2 | SAMPLE_PCM16 | RATE_48K | 1ULL << 36},
        {pcm44 | 1ULL << 60, 1ULL << 50 | CHANNELS_1, true, 1ULL << 60 | 1ULL << 50 | CHANNELS_1 | SAMPLE_PCM16 | RATE_44K1 | RATE_X1},
    };
    for (const Case& c : cases) {
        StreamFormat f{c.start};
        EXPECT_EQ(f.merge(c.other), c.result) << std::hex << c.start << " + " << c.other;
        EXPECT_EQ(f.word, c.word) << std::hex << c.start << " + " << c.other;
    }
}

using Wire = std::array<uint8_t, 8>;

// Serialises through toBytes into a zeroed 8-byte array, so any byte that toBytes does not write
// would show as 0.
Wire bytesOf(const StreamFormat& f)
{
    Wire out{};
    f.toBytes(out.data());
    return out;
}

// The last word, 0x8877665544332211, comes out as 0x11 first, so the bytes travel least
// significant first. fromBytes turns them back into the same word. In the other layouts the
// channel code is byte 0 and the rate field sits in bytes 4-5.
TEST(StreamFormatWire, ByteLayouts)
{
    StreamFormat pcm44;
    ASSERT_TRUE(pcm44.setChannels(2));
    ASSERT_TRUE(pcm44.merge(SAMPLE_PCM16));
    ASSERT_TRUE(pcm44.setSampleRate(44100));
    EXPECT_EQ(bytesOf(pcm44), (Wire{0x02, 0x02, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00}));

    StreamFormat pcm96{CHANNELS_2 | SAMPLE_PCM24};
    ASSERT_TRUE(pcm96.setSampleRate(96000));
    EXPECT_EQ(bytesOf(pcm96), (Wire{0x02, 0x04, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00}));

    StreamFormat dsd64{CHANNELS_2 | FORMAT_DSD_WORD32};
    ASSERT_TRUE(dsd64.setSampleRate(2822400));
    EXPECT_EQ(bytesOf(dsd64), (Wire{0x02, 0x00, 0x61, 0x02, 0x02, 0x02, 0x00, 0x00}));

    // Merging the DSD format into the 44.1 kHz PCM word swaps only the sample group: the channels
    // and the rate field stay, as the readers below confirm.
    StreamFormat merged = pcm44;
    ASSERT_TRUE(merged.merge(FORMAT_DSD_WORD32));
    EXPECT_EQ(bytesOf(merged), (Wire{0x02, 0x00, 0x61, 0x02, 0x0A, 0x00, 0x00, 0x00}));
    EXPECT_TRUE(merged.isDSD());
    EXPECT_FALSE(merged.isPCM());
    EXPECT_EQ(merged.bitsPerSample(), 1U);
    EXPECT_EQ(merged.bytesPerSample(), 4U);
    EXPECT_EQ(merged.silenceByte(), 0x96);
    EXPECT_EQ(merged.channels(), 2U);
    EXPECT_EQ(merged.sampleRate(), 44100U);

    const StreamFormat all{0x8877665544332211ULL};
    EXPECT_EQ(bytesOf(all), (Wire{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}));
    const Wire w = bytesOf(all);
    EXPECT_EQ(StreamFormat::fromBytes(w.data()).word, all.word);
}

}  // namespace
