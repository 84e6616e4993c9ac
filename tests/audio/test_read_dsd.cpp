// DSD packer and the DSF and DSDIFF readers, checked against a plain
// bit-by-bit model of the packed stream.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dsd_builder.h"
#include "read_helpers.h"

using dsdtest::Bits;
using dsdtest::Bytes;
using readtest::sameBytes;

namespace {

KALDO::StreamFormat dsdFormat(int channels)
{
    KALDO::StreamFormat f;
    f.setChannels(channels);
    f.setSampleRate(2822400);
    f.merge(KALDO::FORMAT_DSD_WORD32);
    return f;
}

WAV::ReadRese makePacker(int channels)
{
    WAV::ReadRese packer;
    packer.init(dsdFormat(channels));
    return packer;
}

// ------------------------------------------------------------- packer

TEST(Packer, FourPushesMakeOneGroup)
{
    WAV::ReadRese packer = makePacker(2);
    uint8_t out[8] = {};
    const uint8_t frame[2] = {0xAA, 0x55};
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(packer.push(frame, 8, out));
    EXPECT_TRUE(packer.push(frame, 8, out));
    EXPECT_EQ(Bytes(out, out + 8), (Bytes{0xAA, 0xAA, 0xAA, 0xAA, 0x55, 0x55, 0x55, 0x55}));
    EXPECT_EQ(packer.bits, 0);
}

TEST(Packer, FlushPutsPendingSamplesOnTopOfSilence)
{
    KALDO::Buffer out;
    WAV::ReadRese mono = makePacker(1);
    mono.flush(out);
    EXPECT_EQ(out.size(), 0u);
    uint8_t unused[4];
    const uint8_t ab = 0xAB;
    mono.push(&ab, 8, unused);
    mono.flush(out);
    EXPECT_EQ(readtest::toBytes(out), (Bytes{0x96, 0x96, 0x96, 0xAB}));
    // Flush leaves the packer as it was.
    mono.flush(out);
    EXPECT_EQ(readtest::toBytes(out), (Bytes{0x96, 0x96, 0x96, 0xAB}));

    WAV::ReadRese stereo = makePacker(2);
    const uint8_t frame[2] = {0x01, 0xF0};
    stereo.push(frame, 8, unused);
    stereo.flush(out);
    EXPECT_EQ(readtest::toBytes(out), (Bytes{0x96, 0x96, 0x96, 0x01, 0x96, 0x96, 0x96, 0xF0}));
}

TEST(Packer, ThreePendingSamplesKeepSilenceInTheLowBits)
{
    WAV::ReadRese mono = makePacker(1);
    uint8_t unused[4];
    const uint8_t top = 0xA0;  // 1 0 1
    mono.push(&top, 3, unused);
    KALDO::Buffer out;
    mono.flush(out);
    // 101 then the low 29 bits of 0x96969696.
    const uint32_t word = (0x5u << 29) | (0x96969696u & ((1u << 29) - 1));
    EXPECT_EQ(readtest::toBytes(out), (Bytes{uint8_t(word), uint8_t(word >> 8), uint8_t(word >> 16), uint8_t(word >> 24)}));
}

// The bulk path gives the words of the model from any pending count, in
// both bit orders and with any frame count.
TEST(Packer, BulkPackingMatchesTheModel)
{
    for (int channels : {1, 2, 6}) {
        for (int lead : {0, 3, 8, 13, 24, 31}) {
            // Counts that route words through every kernel: 8 at a time,
            // then 4 at a time, then one by one, then the last bytes.
            for (size_t frames : {0u, 1u, 3u, 4u, 5u, 9u, 16u, 29u, 50u, 64u, 67u, 131u}) {
                for (bool lsbFirst : {false, true}) {
                    SCOPED_TRACE(std::to_string(channels) + " ch, lead " + std::to_string(lead) + ", "
                                 + std::to_string(frames) + " frames, " + (lsbFirst ? "lsb" : "msb"));
                    const Bits bits = dsdtest::randomBits(channels, size_t(lead) + 8 * frames,
                                                          uint32_t(channels * 1000 + lead * 10 + frames));
                    WAV::ReadRese packer = makePacker(channels);
                    Bytes packed(4 * size_t(channels) * (frames / 4 + 2));
                    size_t at = 0;
                    // Lead samples pushed one at a time, earliest first.
                    for (int s = 0; s < lead; ++s) {
                        uint8_t frame[6];
                        for (int j = 0; j < channels; ++j) frame[j] = uint8_t(bits[size_t(j)][size_t(s)] << 7);
                        if (packer.push(frame, 1, packed.data() + at)) at += 4 * size_t(channels);
                    }
                    // Then `frames` whole bytes per channel, laid out as DSF
                    // (channel blocks, lsb first) or DSDIFF (interleaved).
                    Bytes src(size_t(channels) * frames);
                    for (size_t n = 0; n < frames; ++n)
                        for (int j = 0; j < channels; ++j) {
                            uint8_t byte = 0;
                            for (size_t k = 0; k < 8; ++k)
                                if (bits[size_t(j)][size_t(lead) + 8 * n + k])
                                    byte |= uint8_t(lsbFirst ? 1u << k : 0x80u >> k);
                            src[lsbFirst ? size_t(j) * frames + n : n * size_t(channels) + size_t(j)] = byte;
                        }
                    const size_t groups = lsbFirst ? packer.pushBytes(src.data(), frames, 1, frames, true, packed.data() + at)
                                                   : packer.pushBytes(src.data(), frames, size_t(channels), 1, false,
                                                                      packed.data() + at);
                    at += groups * 4 * size_t(channels);
                    packed.resize(at);
                    KALDO::Buffer tail;
                    packer.flush(tail);
                    packed.insert(packed.end(), tail.data(), tail.data() + tail.size());
                    EXPECT_TRUE(sameBytes(packed, dsdtest::referencePack(bits, true)));
                }
            }
        }
    }
}

// ------------------------------------------------------------ files

struct Reading {
    readtest::TempDir dir;
    int files = 0;

    // Opens a built file; the reader stays valid until the next call.
    bool open(WAV& wav, const Bytes& bytes, const char* ext)
    {
        std::string leaf = "f";
        leaf += std::to_string(files++);
        leaf += '.';
        leaf += ext;
        const std::string path = dir / leaf;
        readtest::writeFile(path, bytes);
        return wav.open(path, true);
    }
};

// Reads a whole file the way the upload worker does.
Bytes readFile(Reading& r, const Bytes& file, const char* ext, uint64_t request, WAV::ReadRese& packer,
               std::vector<uint64_t>* sizes = nullptr)
{
    WAV wav;
    EXPECT_TRUE(r.open(wav, file, ext));
    EXPECT_FALSE(wav.pcm2ch32b);
    return readtest::readAll(wav, request, &packer, sizes);
}

Bytes flushed(WAV::ReadRese& packer)
{
    KALDO::Buffer tail;
    packer.flush(tail);
    return readtest::toBytes(tail);
}

// One built file read with a fresh packer and flushed: the model's packing
// of the first `deliveredSamples` samples of each channel.
void expectModelPacking(const Bits& bits, size_t deliveredSamples, const Bytes& file, const char* ext,
                        uint64_t request)
{
    Bits delivered = bits;
    for (auto& ch : delivered) ch.resize(deliveredSamples);
    Reading r;
    WAV::ReadRese packer = makePacker(int(bits.size()));
    Bytes got = readFile(r, file, ext, request, packer);
    const Bytes tail = flushed(packer);
    got.insert(got.end(), tail.begin(), tail.end());
    EXPECT_TRUE(sameBytes(got, dsdtest::referencePack(delivered, true)));
}

struct DsfCase {
    const char* name;
    int channels;
    size_t samples;
    dsdtest::DsfLayout layout;
    uint64_t request;          // 0: one second
    size_t deliveredSamples;   // samples per channel the file gives
};

const DsfCase kDsfCases[] = {
    {"stereo_one_group", 2, 4096 * 8, {}, 0, 4096 * 8},
    {"stereo_count_not_multiple_of_8", 2, 4096 * 8 + 8 * 5 + 3, {}, 0, 4096 * 8 + 8 * 5 + 3},
    {"stereo_small_requests", 2, 3000 * 8 + 5, {.block = 512}, 16, 3000 * 8 + 5},
    {"request_ends_inside_a_group", 2, 2 * 512 * 8, {.block = 512}, 8 * 300, 2 * 512 * 8},
    {"groups_behind_the_sample_count_unread", 2, 1000, {.block = 64, .extraGroups = 3}, 0, 1000},
    {"tag_behind_data", 2, 700 * 8 + 1, {.block = 64, .tag = true}, 64, 700 * 8 + 1},
    {"count_beyond_the_data_ends_at_the_tag", 2, 640 * 8, {.block = 64, .samplesDeclared = 10000 * 8, .tag = true}, 0,
     640 * 8},
    {"mono", 1, 5000, {.block = 128}, 0, 5000},
    {"six_channels", 6, 4000, {.block = 128}, 24 * 5, 4000},
    // The last group lacks 100 bytes of its last channel's block: the
    // columns present in every channel are delivered, then the file ends.
    {"truncated_last_group", 2, 4 * 256 * 8, {.block = 256, .cutEnd = 100}, 0, (3 * 256 + 156) * 8},
    {"truncated_inside_the_first_channel_block", 2, 2 * 64 * 8, {.block = 64, .cutEnd = 100}, 0, 64 * 8},
    // The reader reads 128 groups of two 4096-byte blocks at once: audio
    // behind the first read, a file cut short inside the second (requests
    // of two groups, so the calls before the short group must still leave
    // the reader able to go on), and one whose bytes end exactly where the
    // first read ends.
    {"beyond_one_read_ahead", 2, 130 * 4096 * 8 + 3, {}, 0, 130 * 4096 * 8 + 3},
    {"truncated_in_the_second_read_ahead", 2, 140 * 4096 * 8, {.cutEnd = 100}, 2 * 8192,
     (139 * 4096 + 3996) * 8},
    {"file_ends_where_a_read_ahead_ends", 2, 129 * 4096 * 8, {.cutEnd = 8192}, 0, 128 * 4096 * 8},
    // Files shorter than one block group: an empty data chunk with a title
    // behind it, and one cut 4096 + 904 bytes into its data, where 904
    // columns are whole in both channels.
    {"zero_samples", 2, 0, {.tag = true}, 0, 0},
    {"cut_inside_the_first_block_group", 2, 4096 * 8, {.cutEnd = 8192 - (4096 + 904)}, 0, 904 * 8},
};

class DsfFiles : public ::testing::TestWithParam<DsfCase> {};

TEST_P(DsfFiles, PackedWordsEqualTheModel)
{
    const DsfCase& c = GetParam();
    const Bits bits = dsdtest::randomBits(c.channels, c.samples, 7);
    const uint64_t request = c.request ? c.request : uint64_t(2822400 / 8) * uint64_t(c.channels);
    expectModelPacking(bits, c.deliveredSamples, dsdtest::buildDsf(bits, c.layout), "dsf", request);
}

INSTANTIATE_TEST_SUITE_P(Files, DsfFiles, ::testing::ValuesIn(kDsfCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DsfReader, OneGroupFileEndsInTheSameCall)
{
    Reading r;
    WAV wav;
    ASSERT_TRUE(r.open(wav, dsdtest::buildDsf(dsdtest::randomBits(2, 4096 * 8, 1)), "dsf"));
    WAV::ReadRese packer = makePacker(2);
    KALDO::Buffer block;
    EXPECT_TRUE(wav.readDSF(block, 705600, packer));
    EXPECT_EQ(block.size(), 8192u);
    EXPECT_TRUE(wav.atEnd);
}

// The block reader passes over a tag behind the audio by 7 bits of each size
// byte, as the ID3v2 layout has them; the open's tag walk reads the same
// bytes as the tag readers read every ID3 size, top bits counted. The two
// part on a size byte with its top bit set: 00 00 81 00 is a 128-byte tag
// for the reader, which then finds a second "data" chunk behind it; 00 00 00
// 81 is 129 bytes for the open, which accepts it, and 1 for the reader,
// which ends the audio there.
TEST(DsfReader, TagSizeByteWithItsTopBitSet)
{
    struct Row {
        const char* name;
        uint8_t size[4];
        bool secondChunkRead;
    };
    const Bits first = dsdtest::randomBits(2, 64 * 8, 41), second = dsdtest::randomBits(2, 64 * 8, 42);
    const Bytes frames = dsdtest::id3Tag("Song");
    const Bytes again = dsdtest::buildDsf(second, {.block = 64});
    const Row rows[] = {{"128 for the reader", {0, 0, 0x81, 0}, true}, {"1 for the reader", {0, 0, 0, 0x81}, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Bytes file = dsdtest::buildDsf(first, {.block = 64, .samplesDeclared = 2 * 64 * 8});
        Bytes tag = {'I', 'D', '3', 3, 0, 0, row.size[0], row.size[1], row.size[2], row.size[3]};
        tag.insert(tag.end(), frames.begin() + 10, frames.end());
        tag.resize(10 + 128, 0);
        bytebuild::append(file, tag);
        // The other file's "data" chunk: its header and its one block group.
        bytebuild::append(file, Bytes(again.end() - (12 + 2 * 64), again.end()));
        Reading r;
        WAV wav;
        ASSERT_TRUE(r.open(wav, file, "dsf"));
        EXPECT_EQ(wav.title, "Song");
        WAV::ReadRese packer = makePacker(2);
        Bytes got = readtest::readAll(wav, 2822400 / 8 * 2, &packer);
        const Bytes tail = flushed(packer);
        got.insert(got.end(), tail.begin(), tail.end());
        const Bits delivered = row.secondChunkRead ? dsdtest::concat(first, second) : first;
        EXPECT_TRUE(sameBytes(got, dsdtest::referencePack(delivered, true)));
    }
}

// Requests that are not whole word groups, and a packer made for another
// channel count, are refused without a word.
struct RefusalCase {
    const char* name;
    bool dsf;
    int packerChannels;
    uint64_t request;
};

class Refused : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refused, GivesFalseAndAnEmptyBlock)
{
    const RefusalCase& c = GetParam();
    const Bits bits = dsdtest::randomBits(2, 4096 * 8, 1);
    Reading r;
    WAV wav;
    ASSERT_TRUE(r.open(wav, c.dsf ? dsdtest::buildDsf(bits) : dsdtest::buildDff(bits), c.dsf ? "dsf" : "dff"));
    WAV::ReadRese packer = makePacker(c.packerChannels);
    KALDO::Buffer block;
    block.resize(16);
    EXPECT_FALSE(c.dsf ? wav.readDSF(block, c.request, packer) : wav.readDFF(block, c.request, packer));
    EXPECT_EQ(block.size(), c.dsf ? 0u : 16u) << "DSDIFF leaves the caller's block as it was";
    EXPECT_EQ(packer.bits, 0);
}

INSTANTIATE_TEST_SUITE_P(Requests, Refused,
                         ::testing::Values(RefusalCase{"dsf_12_bytes_stereo", true, 2, 12},
                                           RefusalCase{"dsf_packer_of_6_channels", true, 6, 24 * 100},
                                           RefusalCase{"dff_12_bytes_stereo", false, 2, 12},
                                           RefusalCase{"dff_packer_of_6_channels", false, 6, 24 * 100}),
                         [](const auto& info) { return std::string(info.param.name); });

struct DffCase {
    const char* name;
    int channels;
    size_t samples;  // a multiple of 8
    dsdtest::DffLayout layout;
    uint64_t request;
    size_t deliveredSamples;
};

const DffCase kDffCases[] = {
    {"stereo_one_second", 2, 2822400 + 8 * 13, {}, 705600, 2822400 + 8 * 13},
    {"stereo_small_requests", 2, 8 * 1001, {}, 8, 8 * 1001},
    {"request_bigger_than_the_data", 2, 8 * 37, {.tag = true}, 705600, 8 * 37},
    {"mono", 1, 8 * 999, {}, 4 * 25, 8 * 999},
    {"four_channels", 4, 8 * 500, {.tag = true}, 16 * 9, 8 * 500},
    // Cut inside the sound data: 3 bytes into the frame behind 500 whole
    // frames (the last part frame is dropped, nothing is padded with zeros).
    {"truncated", 4, 8 * 600, {.cutEnd = 4 * 100 - 3}, 16 * 7, 8 * 500},
};

class DffFiles : public ::testing::TestWithParam<DffCase> {};

TEST_P(DffFiles, PackedWordsEqualTheModel)
{
    const DffCase& c = GetParam();
    const Bits bits = dsdtest::randomBits(c.channels, c.samples, 11);
    expectModelPacking(bits, c.deliveredSamples, dsdtest::buildDff(bits, c.layout), "dff", c.request);
}

INSTANTIATE_TEST_SUITE_P(Files, DffFiles, ::testing::ValuesIn(kDffCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DffReader, LastPieceWithoutAGroupGivesAnEmptyBlock)
{
    // 10 bytes of stereo sound data read 8 at a time.
    Reading r;
    WAV wav;
    ASSERT_TRUE(r.open(wav, dsdtest::buildDff(dsdtest::randomBits(2, 40, 3)), "dff"));
    WAV::ReadRese packer = makePacker(2);
    KALDO::Buffer block;
    EXPECT_TRUE(wav.readDFF(block, 8, packer));
    EXPECT_EQ(block.size(), 8u);
    EXPECT_TRUE(wav.readDFF(block, 8, packer));
    EXPECT_EQ(block.size(), 0u);
    EXPECT_EQ(packer.bits, 8);
    EXPECT_FALSE(wav.atEnd);
}

// The title and track an upload sends are those the open found: the
// reading walk passes the "ID3 " chunks again without taking them, also
// when the reading stops before the chunks behind the sound data (a last
// piece that completes no word group gives the empty block that ends the
// file for the caller).
struct DffTagCase {
    const char* name;
    size_t samples;  // per channel, stereo
    dsdtest::DffLayout layout;
    uint64_t request;
    const char* title;  // "" for the file's stem
    int32_t track;
};

const DffTagCase kDffTagCases[] = {
    {"title_of_only_a_nul_behind", 8 * 37, {.tagBehind = dsdtest::id3Tag(std::string(1, '\0'))}, 705600, "", 0},
    {"front_and_behind_last_piece_without_a_group", 8 * 5,
     {.tagInFront = dsdtest::id3Tag("Front", "3"), .tagBehind = dsdtest::id3Tag("Back", "5")}, 8, "Back", 5},
    {"front_and_behind_read_to_the_end", 8 * 8,
     {.tagInFront = dsdtest::id3Tag("Front", "3"), .tagBehind = dsdtest::id3Tag("Back", "5")}, 16, "Back", 5},
};

class DffTags : public ::testing::TestWithParam<DffTagCase> {};

TEST_P(DffTags, ReadingKeepsWhatTheOpenFound)
{
    const DffTagCase& c = GetParam();
    Reading r;
    WAV wav;
    ASSERT_TRUE(r.open(wav, dsdtest::buildDff(dsdtest::randomBits(2, c.samples, 5), c.layout), "dff"));
    const std::string title = *c.title ? c.title : wav.path.stem().string();
    EXPECT_EQ(wav.title, title);
    EXPECT_EQ(wav.track, c.track);
    WAV::ReadRese packer = makePacker(2);
    readtest::readAll(wav, c.request, &packer);
    EXPECT_EQ(wav.title, title);
    EXPECT_EQ(wav.track, c.track);
}

INSTANTIATE_TEST_SUITE_P(Files, DffTags, ::testing::ValuesIn(kDffTagCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------ across files

TEST(DsdUpload, PackerCarriesWordsAcrossFiles)
{
    // DSF, DSDIFF, DSDIFF, DSF: each file leaves 11, 3, 11 and 10 samples
    // pending for the next one or the final flush.
    const Bits a = dsdtest::randomBits(2, 8 * 37 + 3, 21);
    const Bits b = dsdtest::randomBits(2, 8 * 3, 22);
    const Bits c = dsdtest::randomBits(2, 8 * 5, 23);
    const Bits d = dsdtest::randomBits(2, 4096 * 8 + 8 * 3 + 7, 24);
    Reading r;
    WAV::ReadRese packer = makePacker(2);
    Bytes got = readFile(r, dsdtest::buildDsf(a, {.block = 16}), "dsf", 16, packer);
    Bytes more = readFile(r, dsdtest::buildDff(b), "dff", 16, packer);
    got.insert(got.end(), more.begin(), more.end());
    std::vector<uint64_t> sizes;
    more = readFile(r, dsdtest::buildDff(c), "dff", 16, packer, &sizes);
    got.insert(got.end(), more.begin(), more.end());
    more = readFile(r, dsdtest::buildDsf(d), "dsf", 705600, packer);
    got.insert(got.end(), more.begin(), more.end());
    const Bytes tail = flushed(packer);
    got.insert(got.end(), tail.begin(), tail.end());
    EXPECT_TRUE(sameBytes(got, dsdtest::referencePack(dsdtest::concat(dsdtest::concat(a, b), dsdtest::concat(c, d)), true)));
    EXPECT_FALSE(tail.empty());
}

TEST(DsdUpload, DffPieceCompletesMoreGroupsThanItsOwnSize)
{
    // 3 frames pending from the first file, then a 5-frame piece: 64
    // samples per channel, two groups (16 bytes) from 10 bytes of data.
    const Bits a = dsdtest::randomBits(2, 8 * 3, 31);
    const Bits b = dsdtest::randomBits(2, 8 * 5, 32);
    Reading r;
    WAV::ReadRese packer = makePacker(2);
    Bytes got = readFile(r, dsdtest::buildDff(a), "dff", 16, packer);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(packer.bits, 24);
    std::vector<uint64_t> sizes;
    const Bytes more = readFile(r, dsdtest::buildDff(b), "dff", 16, packer, &sizes);
    EXPECT_EQ(sizes, (std::vector<uint64_t>{16}));
    got.insert(got.end(), more.begin(), more.end());
    EXPECT_TRUE(sameBytes(got, dsdtest::referencePack(dsdtest::concat(a, b), false)));
    EXPECT_EQ(packer.bits, 0);
}

}  // namespace
