// RIFF/WAVE and AIFF block readers: against sox's own decoding for files
// sox writes, and against hand-built files for the chunk walk, the AIFF
// byte order and the widening values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "PcmWiden.h"
#include "byte_builder.h"
#include "read_helpers.h"

using readtest::Bytes;
using readtest::readAll;
using readtest::sameBytes;

namespace {

// ---------------------------------------------------------------- sox files

struct SoxCase {
    const char* name;
    const char* ext;     // "wav" or "aiff"
    const char* format;  // sox output options of the fixture
    int width;  // bytes per sample
    int rate;
    int channels;
    bool widens;  // what WAV::open decides for a widening request
};

const SoxCase kSoxCases[] = {
    {"wav_u8_mono_8k", "wav", "-e unsigned -b 8", 1, 8000, 1, true},
    {"wav_s16_stereo_44k1", "wav", "-e signed -b 16", 2, 44100, 2, true},
    {"wav_s16_mono_48k", "wav", "-e signed -b 16", 2, 48000, 1, true},
    {"wav_s24_stereo_96k", "wav", "-e signed -b 24", 3, 96000, 2, true},
    {"wav_s24_mono_192k", "wav", "-e signed -b 24", 3, 192000, 1, true},
    {"wav_s32_stereo_44k1", "wav", "-e signed -b 32", 4, 44100, 2, false},
    {"wav_f32_stereo_48k", "wav", "-e float -b 32", 4, 48000, 2, false},
    {"wav_s16_6ch_48k", "wav", "-e signed -b 16", 2, 48000, 6, false},
    {"wav_s24_4ch_88k2", "wav", "-e signed -b 24", 3, 88200, 4, false},
    {"aiff_s8_mono_44k1", "aiff", "-e signed -b 8", 1, 44100, 1, true},
    {"aiff_s16_stereo_44k1", "aiff", "-e signed -b 16", 2, 44100, 2, true},
    {"aiff_s24_stereo_48k", "aiff", "-e signed -b 24", 3, 48000, 2, true},
    {"aiff_s24_mono_96k", "aiff", "-e signed -b 24", 3, 96000, 1, true},
    {"aiff_s32_stereo_44k1", "aiff", "-e signed -b 32", 4, 44100, 2, false},
    {"aiff_s16_6ch_48k", "aiff", "-e signed -b 16", 2, 48000, 6, false},
};

class SoxPcm : public ::testing::TestWithParam<SoxCase> {};

TEST_P(SoxPcm, BlocksEqualSoxDecoding)
{
    const SoxCase& c = GetParam();
    readtest::TempDir dir;
    const std::string file = dir / (std::string("in.") + c.ext);
    const std::string plain = dir / "plain.raw";
    const std::string wide = dir / "wide.raw";
    // Noise reaches every sample value, sign and byte; 0.3 s keeps it quick.
    ASSERT_TRUE(readtest::run("sox -R -n -r " + std::to_string(c.rate) + " -c " + std::to_string(c.channels) + " "
                              + c.format + " --comment \"\" " + file + " synth 0.3 whitenoise vol 0.9"));
    ASSERT_TRUE(readtest::run("sox -D " + file + " -t raw -L " + plain));
    ASSERT_TRUE(readtest::run("sox -D " + file + " -t raw -e signed -b 32 -L " + wide
                              + (c.channels == 1 ? " remix 1 1" : "")));
    const Bytes expectedPlain = readtest::readFile(plain);
    const Bytes expectedWide = readtest::readFile(wide);
    ASSERT_FALSE(expectedPlain.empty());

    for (bool widen : {false, true}) {
        const uint64_t frame = widen && c.widens ? 8 : uint64_t(c.width * c.channels);
        // One second of the delivered format, a small power of two, and
        // sizes that split frames.
        for (uint64_t request : {uint64_t(c.rate) * frame, uint64_t(4096), uint64_t(1001), uint64_t(frame * 3 + 1)}) {
            SCOPED_TRACE(std::string(widen ? "widened" : "plain") + ", request " + std::to_string(request));
            WAV wav;
            ASSERT_TRUE(wav.open(file, widen));
            ASSERT_EQ(wav.pcm2ch32b, widen && c.widens);
            std::vector<uint64_t> sizes;
            const Bytes got = readAll(wav, request, nullptr, &sizes);
            EXPECT_TRUE(sameBytes(got, wav.pcm2ch32b ? expectedWide : expectedPlain));
            EXPECT_TRUE(wav.atEnd);
            for (uint64_t size : sizes) EXPECT_EQ(size % frame, 0u) << "a block that splits a frame";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Files, SoxPcm, ::testing::ValuesIn(kSoxCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ built files

using bytebuild::append;
using bytebuild::putBE;
using bytebuild::putId;
using bytebuild::putLE;

Bytes riffChunk(const char* id, const Bytes& body) { return bytebuild::chunk32(id, body, false); }
Bytes aiffChunk(const char* id, const Bytes& body) { return bytebuild::chunk32(id, body, true); }

// A RIFF or FORM container of the given form type and chunks.
Bytes container(const char* magic, const char* formType, const std::vector<Bytes>& chunks, bool bigEndian)
{
    Bytes body;
    putId(body, formType);
    for (const Bytes& c : chunks) append(body, c);
    Bytes file;
    putId(file, magic);
    if (bigEndian) putBE(file, body.size(), 4);
    else putLE(file, body.size(), 4);
    append(file, body);
    return file;
}

// RIFF/WAVE with a plain 16-byte fmt chunk, then the given chunks.
Bytes riffFile(int channels, int rate, int width, std::vector<Bytes> chunks)
{
    Bytes fmt;
    putLE(fmt, 1, 2);
    putLE(fmt, uint64_t(channels), 2);
    putLE(fmt, uint64_t(rate), 4);
    putLE(fmt, uint64_t(rate * channels * width), 4);
    putLE(fmt, uint64_t(channels * width), 2);
    putLE(fmt, uint64_t(8 * width), 2);
    chunks.insert(chunks.begin(), riffChunk("fmt ", fmt));
    return container("RIFF", "WAVE", chunks, false);
}

// SSND: offset, block size 0, `offset` filler bytes, the frames.
Bytes ssnd(uint32_t offset, const Bytes& frames)
{
    Bytes body;
    putBE(body, offset, 4);
    putBE(body, 0, 4);
    body.insert(body.end(), offset, 0xEE);
    append(body, frames);
    return aiffChunk("SSND", body);
}

// AIFF at 44100 Hz: COMM first, then the given chunks.
Bytes aiffFile(int channels, int bits, uint32_t frames, std::vector<Bytes> chunks)
{
    Bytes comm;
    putBE(comm, uint64_t(channels), 2);
    putBE(comm, frames, 4);
    putBE(comm, uint64_t(bits), 2);
    const uint8_t rate[10] = {0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0};
    comm.insert(comm.end(), rate, rate + 10);
    chunks.insert(chunks.begin(), aiffChunk("COMM", comm));
    return container("FORM", "AIFF", chunks, true);
}

Bytes counting(size_t n, uint8_t from = 1)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(from + i);
    return b;
}

// The size of the file's first audio chunk set to 0xFFFFFFFF, as a
// recorder leaves it once the recording went past 4 GiB.
void declareSizePast4GiB(Bytes& file, bool aiff)
{
    const char* id = aiff ? "SSND" : "data";
    const auto at = std::search(file.begin(), file.end(), id, id + 4) + 4;
    std::fill(at, at + 4, 0xFF);
}

struct Opened {
    readtest::TempDir dir;
    WAV wav;
    bool ok = false;
    Opened(const Bytes& file, const char* name, bool widen)
    {
        const std::string path = dir / name;
        readtest::writeFile(path, file);
        ok = wav.open(path, widen);
    }
};

// --------------------------------------------------------- chunk walking

TEST(PcmChunks, TwoDataChunksAroundAListComeAsSeparateBlocks)
{
    const Bytes a = counting(32), b = counting(16, 0x80);
    Opened f(riffFile(2, 44100, 2, {riffChunk("data", a), riffChunk("LIST", counting(5)), riffChunk("data", b)}),
             "two.wav", false);
    ASSERT_TRUE(f.ok);
    KALDO::Buffer block;
    EXPECT_TRUE(f.wav.readWAV(block, 4096));
    EXPECT_EQ(readtest::toBytes(block), a);
    EXPECT_TRUE(f.wav.readWAV(block, 4096));
    EXPECT_EQ(readtest::toBytes(block), b);
    EXPECT_FALSE(f.wav.atEnd);
    EXPECT_TRUE(f.wav.readWAV(block, 4096));
    EXPECT_EQ(block.size(), 0u);
    EXPECT_TRUE(f.wav.atEnd);
}

TEST(PcmChunks, OddChunksAreFollowedByTheirPadByte)
{
    // An odd chunk before the audio, and an odd 8-bit audio chunk followed
    // by a second one: both pad bytes are passed over.
    const Bytes a = counting(7), b = counting(3, 0x40);
    Opened f(riffFile(1, 8000, 1, {riffChunk("junk", counting(3)), riffChunk("data", a), riffChunk("data", b)}),
             "odd.wav", false);
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(readAll(f.wav, 4096), (Bytes{1, 2, 3, 4, 5, 6, 7, 0x40, 0x41, 0x42}));
    EXPECT_TRUE(f.wav.atEnd);
}

TEST(PcmChunks, EmptyDataChunkGivesAnEmptyBlockWithoutEnd)
{
    Opened f(riffFile(2, 44100, 2, {riffChunk("data", {}), riffChunk("data", counting(8))}), "empty.wav", false);
    ASSERT_TRUE(f.ok);
    KALDO::Buffer block;
    block.resize(10);
    EXPECT_TRUE(f.wav.readWAV(block, 4096));
    EXPECT_EQ(block.size(), 0u);
    EXPECT_FALSE(f.wav.atEnd);
}

TEST(PcmChunks, ChunksBehindTheAudioEndTheFile)
{
    const Bytes a = counting(12);
    Opened f(riffFile(2, 44100, 2, {riffChunk("data", a), riffChunk("LIST", counting(20))}), "tail.wav", false);
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(readAll(f.wav, 4096), a);
    EXPECT_TRUE(f.wav.atEnd);
}

// A file that ends inside its audio chunk delivers the whole frames it
// holds, then ends; a part frame is never handed out. A size of 0xFFFFFFFF
// (a recorder that went on past 4 GiB) on a file that ends first is the
// same part frame met as a short read.
struct ShortCase {
    const char* name;
    bool aiff;
    bool widen;
    uint64_t request;
    bool sizePast4GiB;  // the chunk declares 0xFFFFFFFF instead of 600
};

class ShortFile : public ::testing::TestWithParam<ShortCase> {};

TEST_P(ShortFile, DeliversTheWholeFramesPresent)
{
    const ShortCase& c = GetParam();
    // 24-bit stereo (6-byte frames), 600 bytes declared, 503 present: 83
    // whole frames and one sample and a part of the next, which, widened,
    // would leave as half a frame.
    const Bytes frames = counting(600);
    Bytes file = c.aiff ? aiffFile(2, 24, 100, {ssnd(0, frames)}) : riffFile(2, 44100, 3, {riffChunk("data", frames)});
    file.resize(file.size() - 97);
    if (c.sizePast4GiB) declareSizePast4GiB(file, c.aiff);
    Opened f(file, c.aiff ? "short.aiff" : "short.wav", c.widen);
    ASSERT_TRUE(f.ok);
    std::vector<uint64_t> sizes;
    const Bytes got = readAll(f.wav, c.request, nullptr, &sizes);
    EXPECT_TRUE(f.wav.atEnd);
    const size_t wholeFrames = 503 / 6;
    EXPECT_EQ(got.size(), wholeFrames * (c.widen ? 8 : 6));
    for (uint64_t size : sizes) EXPECT_EQ(size % (c.widen ? 8 : 6), 0u) << "a block that splits a frame";
    if (!c.widen && !c.aiff) {
        EXPECT_EQ(got, Bytes(frames.begin(), frames.begin() + wholeFrames * 6));
    }
}

INSTANTIATE_TEST_SUITE_P(Files, ShortFile,
                         ::testing::Values(ShortCase{"wav_one_block", false, false, 4096, false},
                                           ShortCase{"wav_small_blocks", false, false, 60, false},
                                           ShortCase{"wav_widened", false, true, 4096, false},
                                           ShortCase{"aiff_one_block", true, false, 4096, false},
                                           ShortCase{"aiff_widened_small_blocks", true, true, 80, false},
                                           ShortCase{"wav_size_all_ones_file_ends_first", false, false, 4096, true},
                                           ShortCase{"aiff_size_all_ones_file_ends_first", true, true, 56, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// An audio chunk whose size is not a whole number of frames delivers its
// whole frames and never the part frame at its end, whether the last block
// ends at the chunk's end or the part frame would start a block of its own;
// the chunk behind it comes out exactly as behind a chunk of whole frames.
// The part frame holds one whole sample, which the widening would make half
// a frame. (A size of 0xFFFFFFFF: PastFourGiB below.)
struct PartFrameCase {
    const char* name;
    bool aiff;
    bool widen;
    uint64_t request;
};

class PartFrame : public ::testing::TestWithParam<PartFrameCase> {};

TEST_P(PartFrame, OnlyWholeFramesLeave)
{
    const PartFrameCase& c = GetParam();
    // 24-bit stereo: 100 frames of 6 bytes and half of one, then 10 frames.
    const Bytes first = counting(603), second = counting(60, 0x90);
    const Bytes firstWhole(first.begin(), first.begin() + 600);
    const auto chunk = [&c](const Bytes& data) { return c.aiff ? ssnd(0, data) : riffChunk("data", data); };
    const auto build = [&](const Bytes& a) {
        const std::vector<Bytes> chunks{chunk(a), chunk(second)};
        return c.aiff ? aiffFile(2, 24, 0, chunks) : riffFile(2, 44100, 3, chunks);
    };
    Opened part(build(first), c.aiff ? "part.aiff" : "part.wav", c.widen);
    Opened whole(build(firstWhole), c.aiff ? "whole.aiff" : "whole.wav", c.widen);
    ASSERT_TRUE(part.ok);
    ASSERT_TRUE(whole.ok);
    std::vector<uint64_t> sizes;
    const Bytes got = readAll(part.wav, c.request, nullptr, &sizes);
    EXPECT_TRUE(sameBytes(got, readAll(whole.wav, c.request)));
    EXPECT_EQ(got.size(), 110u * (c.widen ? 8 : 6));
    for (uint64_t size : sizes) EXPECT_EQ(size % (c.widen ? 8 : 6), 0u) << "a block that splits a frame";
}

INSTANTIATE_TEST_SUITE_P(Files, PartFrame,
                         ::testing::Values(PartFrameCase{"wav_last_block_at_the_chunk_end", false, false, 4096},
                                           PartFrameCase{"wav_part_frame_alone_in_a_block", false, false, 60},
                                           PartFrameCase{"wav_blocks_of_seven_frames", false, false, 42},
                                           PartFrameCase{"wav_widened", false, true, 4096},
                                           PartFrameCase{"aiff_last_block_at_the_chunk_end", true, false, 4096},
                                           PartFrameCase{"aiff_widened_blocks_of_seven_frames", true, true, 56}),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------- recordings past 4 GiB

// A recorder that goes on past 4 GiB leaves 0xFFFFFFFF as the size of its
// audio chunk and writes audio to the end of the file. The files are sparse:
// the 4 GiB of the chunk and what follows it are a hole but for the bytes a
// row looks at, so they cost a few blocks of disk.

// Bytes this process has read from files so far (rchar of /proc/self/io):
// what a walk over the audio behind the chunk would cost, without timing it.
uint64_t bytesReadSoFar()
{
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    ADD_FAILURE() << "/proc/self/io gives no rchar (a kernel without per-task I/O accounting): "
                     "what the reader reads cannot be counted";
    return 0;
}

// Far below the recording behind the chunk (kBehind), far above the headers
// and the few frames a row reads.
constexpr uint64_t kFewReads = 1 << 20;
constexpr uint64_t kBehind = uint64_t(64) << 20;

enum class Behind {
    Silence,        // zeros to the end of the file
    ChunkSpelled,   // audio that spells "data" (or "SSND") and a size, then zeros
};

struct PastCase {
    const char* name;
    bool aiff;
    int channels;
    int width;
    uint32_t offset;  // of the SSND fields; with it the AIFF audio is whole frames or not
    bool widen;
    Behind behind;
};

// 0xFFFFFFFF bytes of RIFF audio hold whole frames for 8-bit and 24-bit mono
// and end in one sample and a part of a frame otherwise; of AIFF audio the
// SSND offset fields and the offset bytes come off first.
const PastCase kPastCases[] = {
    {"wav_24_stereo_part_frame_silence_behind", false, 2, 3, 0, false, Behind::Silence},
    {"wav_24_stereo_part_frame_data_behind", false, 2, 3, 0, false, Behind::ChunkSpelled},
    {"wav_24_stereo_widened_data_behind", false, 2, 3, 0, true, Behind::ChunkSpelled},
    {"wav_16_stereo_widened_silence_behind", false, 2, 2, 0, true, Behind::Silence},
    {"wav_8_mono_whole_frames_data_behind", false, 1, 1, 0, false, Behind::ChunkSpelled},
    {"wav_24_mono_whole_frames_silence_behind", false, 1, 3, 0, false, Behind::Silence},
    {"wav_24_mono_whole_frames_data_behind", false, 1, 3, 0, false, Behind::ChunkSpelled},
    {"aiff_24_stereo_part_frame_silence_behind", true, 2, 3, 0, false, Behind::Silence},
    {"aiff_24_stereo_part_frame_ssnd_behind", true, 2, 3, 0, false, Behind::ChunkSpelled},
    {"aiff_24_stereo_widened_ssnd_behind", true, 2, 3, 4, true, Behind::ChunkSpelled},
    {"aiff_8_mono_whole_frames_silence_behind", true, 1, 1, 0, false, Behind::Silence},
    {"aiff_24_mono_whole_frames_ssnd_behind", true, 1, 3, 1, false, Behind::ChunkSpelled},
};

// Writes `bytes` at `at`; what lies between the file's end and `at` stays a hole.
void writeAt(const std::string& path, uint64_t at, const Bytes& bytes)
{
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(std::streamoff(at));
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    ASSERT_TRUE(f.good()) << "cannot write " << path;
}

// A file of `head`, whose first audio chunk is made to declare 0xFFFFFFFF,
// grown without disk cost so that kBehind bytes follow that chunk's 4 GiB.
// Removed before its folder is: a kept copy of 4 GiB is no fixture.
struct LongRecording {
    readtest::TempDir dir;
    std::string path;
    uint64_t chunkEnd = 0;  // the first byte behind the chunk's declared end

    LongRecording(const char* name, Bytes head, bool aiff) : path(dir / name)
    {
        declareSizePast4GiB(head, aiff);
        readtest::writeFile(path, head);
        const char* id = aiff ? "SSND" : "data";
        const auto header = uint64_t(std::search(head.begin(), head.end(), id, id + 4) - head.begin());
        chunkEnd = header + 8 + 0xFFFFFFFFull;
        std::filesystem::resize_file(path, chunkEnd + kBehind);
    }
    ~LongRecording()
    {
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }
    LongRecording(const LongRecording&) = delete;
    LongRecording& operator=(const LongRecording&) = delete;
};

class PastFourGiB : public ::testing::TestWithParam<PastCase> {};

TEST_P(PastFourGiB, EndsAtTheLastWholeFrameOfTheChunk)
{
    const PastCase& c = GetParam();
    const uint64_t frame = uint64_t(c.channels * c.width);
    const uint64_t outFrame = c.widen ? 8 : frame;
    const uint64_t audio = c.aiff ? 0xFFFFFFFFull - 8 - c.offset : 0xFFFFFFFFull;
    // The chunk ends in 5 whole frames and the part frame, if any.
    const Bytes last = counting(5 * frame + audio % frame, 0x11);
    const Bytes lastWhole(last.begin(), last.begin() + std::ptrdiff_t(5 * frame));
    const auto file = [&c](const Bytes& frames) {
        return c.aiff ? aiffFile(c.channels, 8 * c.width, 0, {ssnd(c.offset, frames)})
                      : riffFile(c.channels, 44100, c.width, {riffChunk("data", frames)});
    };

    const LongRecording f(c.aiff ? "long.aiff" : "long.wav", file(counting(frame, 0x61)), c.aiff);
    writeAt(f.path, f.chunkEnd - last.size(), last);
    if (c.behind == Behind::ChunkSpelled) {
        // Where a walk that takes 0xFFFFFFFF for a chunk size would look for
        // the next header, behind the pad byte of an odd size.
        Bytes spelled;
        putId(spelled, c.aiff ? "SSND" : "data");
        if (c.aiff) {
            putBE(spelled, 4096 + 8, 4);
            putBE(spelled, 0, 8);
        } else {
            putLE(spelled, 4096, 4);
        }
        spelled.insert(spelled.end(), 4096, 0x5A);
        writeAt(f.path, f.chunkEnd + 1, spelled);
    }

    const uint64_t beforeOpen = bytesReadSoFar();
    WAV wav;
    ASSERT_TRUE(wav.open(f.path, c.widen));
    EXPECT_LT(bytesReadSoFar() - beforeOpen, kFewReads) << "the tag walk went on behind the chunk";
    ASSERT_EQ(wav.pcm2ch32b, c.widen);
    KALDO::Buffer block;
    readtest::readBlock(wav, block, outFrame, nullptr);
    ASSERT_EQ(block.size(), outFrame);
    ASSERT_EQ(wav.chunkLeft, audio - frame);
    // Stands for reading the chunk through the reader up to its last bytes:
    // 4 GiB are too many to read in a test under the sanitizers.
    const uint64_t passed = wav.chunkLeft - last.size();
    wav.stream.seekg(std::streamoff(passed), std::ios::cur);
    wav.chunkLeft -= uint32_t(passed);

    Opened whole(file(lastWhole), c.aiff ? "whole.aiff" : "whole.wav", c.widen);
    ASSERT_TRUE(whole.ok);
    const Bytes expected = readAll(whole.wav, 4096);
    const uint64_t beforeEnd = bytesReadSoFar();
    std::vector<uint64_t> sizes;
    const Bytes got = readAll(wav, 2 * outFrame, nullptr, &sizes);
    EXPECT_LT(bytesReadSoFar() - beforeEnd, kFewReads) << "the reader went on behind the chunk";
    EXPECT_TRUE(wav.atEnd);
    EXPECT_TRUE(sameBytes(got, expected));
    EXPECT_EQ(sizes, (std::vector<uint64_t>{2 * outFrame, 2 * outFrame, outFrame}));
}

INSTANTIATE_TEST_SUITE_P(Files, PastFourGiB, ::testing::ValuesIn(kPastCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An AIFF whose sound chunk comes before COMM: no COMM is looked for in the
// recording behind it, also where its bytes spell one.
TEST(PastFourGiBOpen, NoCommIsLookedForBehindTheSoundChunk)
{
    const Bytes plain = aiffFile(2, 16, 0, {});
    const Bytes comm(plain.begin() + 12, plain.end());
    const LongRecording f("comm_behind.aiff", container("FORM", "AIFF", {ssnd(0, counting(4))}, true), true);
    writeAt(f.path, f.chunkEnd + 1, comm);
    const uint64_t beforeOpen = bytesReadSoFar();
    WAV wav;
    EXPECT_FALSE(wav.open(f.path, false));
    EXPECT_LT(bytesReadSoFar() - beforeOpen, kFewReads) << "the search for COMM went on behind the sound chunk";
}

TEST(PcmChunks, SsndOffsetBytesAreNeverHandedOut)
{
    for (uint32_t offset : {0u, 4u}) {
        SCOPED_TRACE(offset);
        Opened f(aiffFile(1, 16, 2, {ssnd(offset, {0x12, 0x34, 0x56, 0x78})}), "off.aiff", false);
        ASSERT_TRUE(f.ok);
        EXPECT_EQ(readAll(f.wav, 4096), (Bytes{0x34, 0x12, 0x78, 0x56}));
    }
}

// ---------------------------------------------------------- sample bytes

struct SampleCase {
    const char* name;
    bool aiff;
    int channels;
    int width;
    bool widen;
    Bytes stored;  // as the file holds them
    Bytes delivered;
};

const SampleCase kSampleCases[] = {
    {"aiff_16_reversed", true, 1, 2, false, {0x12, 0x34}, {0x34, 0x12}},
    {"aiff_24_reversed", true, 1, 3, false, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, {0x03, 0x02, 0x01, 0x06, 0x05, 0x04}},
    {"aiff_32_reversed", true, 1, 4, false, {0x12, 0x34, 0x56, 0x78}, {0x78, 0x56, 0x34, 0x12}},
    {"aiff_8_as_stored", true, 1, 1, false, {0x80, 0x7F}, {0x80, 0x7F}},
    {"riff_8_stays_unsigned", false, 1, 1, false, {0x00, 0x80, 0xFF}, {0x00, 0x80, 0xFF}},
    {"riff_8_widened_unsigned",
     false,
     1,
     1,
     true,
     {0x00, 0x80, 0xFF},
     {0, 0, 0, 0x80, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x7F, 0, 0, 0, 0x7F}},
    {"aiff_8_widened_signed", true, 2, 1, true, {0x80, 0x7F}, {0, 0, 0, 0x80, 0, 0, 0, 0x7F}},
    {"riff_16_widened", false, 2, 2, true, {0x34, 0x12, 0xFF, 0xFF}, {0, 0, 0x34, 0x12, 0, 0, 0xFF, 0xFF}},
    {"riff_16_mono_duplicated", false, 1, 2, true, {0x01, 0x00}, {0, 0, 0x01, 0x00, 0, 0, 0x01, 0x00}},
    {"riff_24_widened", false, 2, 3, true, {0x56, 0x34, 0x12, 0x01, 0x02, 0x83}, {0, 0x56, 0x34, 0x12, 0, 0x01, 0x02, 0x83}},
    {"aiff_24_widened", true, 2, 3, true, {0x12, 0x34, 0x56, 0x83, 0x02, 0x01}, {0, 0x56, 0x34, 0x12, 0, 0x01, 0x02, 0x83}},
    {"riff_8_mono_silence_widened", false, 1, 1, true, {0x80}, {0, 0, 0, 0, 0, 0, 0, 0}},
};

class SampleBytes : public ::testing::TestWithParam<SampleCase> {};

TEST_P(SampleBytes, AsDelivered)
{
    const SampleCase& c = GetParam();
    const uint32_t frames = uint32_t(c.stored.size() / size_t(c.width * c.channels));
    Opened f(c.aiff ? aiffFile(c.channels, 8 * c.width, frames, {ssnd(0, c.stored)})
                    : riffFile(c.channels, 44100, c.width, {riffChunk("data", c.stored)}),
             c.aiff ? "s.aiff" : "s.wav", c.widen);
    ASSERT_TRUE(f.ok);
    ASSERT_EQ(f.wav.pcm2ch32b, c.widen);
    EXPECT_EQ(readAll(f.wav, 4096), c.delivered);
}

INSTANTIATE_TEST_SUITE_P(Values, SampleBytes, ::testing::ValuesIn(kSampleCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ widening

// Every length from 0 to 70 samples, so each width meets its block loop
// and its remainder, against the value table written out sample by sample.
TEST(WidenLoop, MatchesThePlainValuesAtEveryLength)
{
    const Bytes in = counting(70 * 3, 0x71);
    for (unsigned width : {1u, 2u, 3u}) {
        for (unsigned channels : {1u, 2u}) {
            for (bool unsignedBytes : {false, true}) {
                for (size_t samples = 0; samples <= 70; ++samples) {
                    SCOPED_TRACE(std::to_string(width) + " bytes, " + std::to_string(channels) + " ch, "
                                 + std::to_string(samples) + " samples");
                    Bytes expected;
                    for (size_t i = 0; i < samples; ++i) {
                        const uint8_t* s = in.data() + i * width;
                        Bytes v = width == 1 ? Bytes{0, 0, 0, uint8_t(s[0] ^ (unsignedBytes ? 0x80 : 0))}
                                  : width == 2 ? Bytes{0, 0, s[0], s[1]}
                                               : Bytes{0, s[0], s[1], s[2]};
                        for (unsigned copy = 0; copy < 3 - channels; ++copy) append(expected, v);
                    }
                    // Guard bytes behind the output catch a write past it.
                    Bytes out(expected.size() + 16, 0xCD);
                    widenTo2ch32(in.data(), samples, width, channels, unsignedBytes, out.data());
                    EXPECT_EQ(Bytes(out.begin(), out.begin() + std::ptrdiff_t(expected.size())), expected);
                    EXPECT_EQ(Bytes(out.end() - 16, out.end()), Bytes(16, 0xCD));
                }
            }
        }
    }
}

// ------------------------------------------------------- request scaling

TEST(PcmRequest, WidenedRequestsAreScaledToStoredBytes)
{
    struct Row {
        int channels, width;
        uint64_t stored;
    };
    for (const Row& r : {Row{2, 3, 529200}, Row{1, 2, 176400}}) {
        SCOPED_TRACE(r.channels * 10 + r.width);
        // Two seconds of zeros: more than one widened request.
        Opened f(riffFile(r.channels, 44100, r.width, {riffChunk("data", Bytes(2 * r.stored))}), "z.wav", true);
        ASSERT_TRUE(f.ok);
        KALDO::Buffer block;
        EXPECT_TRUE(f.wav.readWAV(block, 705600));
        EXPECT_EQ(block.size(), 705600u);
        EXPECT_EQ(f.wav.chunkLeft, r.stored);
    }
}

TEST(PcmRequest, ARequestBelowOneFrameReadsNothing)
{
    Opened f(riffFile(2, 44100, 3, {riffChunk("data", counting(12))}), "f.wav", false);
    ASSERT_TRUE(f.ok);
    KALDO::Buffer block;
    EXPECT_TRUE(f.wav.readWAV(block, 5));
    EXPECT_EQ(block.size(), 0u);
    EXPECT_EQ(readAll(f.wav, 6), counting(12));
}

}  // namespace
