// FLAC: the decoded blocks against the flac tool's own decoding, the
// Vorbis comments and stream information, damaged and inconsistent
// streams, the memory a long file keeps while it is read, and metadata
// blocks that declare more than the file holds.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "FlacDecodeResult.h"
#include "byte_builder.h"
#include "read_helpers.h"
#include "records.h"

using readtest::Bytes;
using readtest::readAll;
using readtest::run;
using readtest::sameBytes;

namespace {

const char* const kRawOut = " -d --force-raw-format --endian=little --sign=signed";

// A WAV of noise made by sox: `seconds` long, with the given sox format.
std::string noiseWav(const readtest::TempDir& dir, const std::string& name, const std::string& format, int rate,
                     int channels, const std::string& seconds = "0.4")
{
    const std::string path = dir / name;
    EXPECT_TRUE(run("sox -R -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) + " " + format
                    + " --comment \"\" " + path + " synth " + seconds + " whitenoise vol 0.8"));
    return path;
}

struct FlacCase {
    const char* name;
    const char* format;  // sox format of the source
    int width;           // bytes per sample
    int rate;
    int channels;
    // How in.flac is made from in.wav (or, for sox, written by sox itself).
    enum { FLAC_TOOL, SOX, PIPED } maker;
    bool widens;
};

const FlacCase kFlacCases[] = {
    {"s16_stereo_44k1", "-e signed -b 16", 2, 44100, 2, FlacCase::FLAC_TOOL, true},
    {"s16_mono_48k", "-e signed -b 16", 2, 48000, 1, FlacCase::FLAC_TOOL, true},
    {"s24_stereo_96k", "-e signed -b 24", 3, 96000, 2, FlacCase::FLAC_TOOL, true},
    {"s24_mono_192k", "-e signed -b 24", 3, 192000, 1, FlacCase::FLAC_TOOL, true},
    {"u8_stereo_8k", "-e unsigned -b 8", 1, 8000, 2, FlacCase::FLAC_TOOL, true},
    {"s32_stereo_44k1", "-e signed -b 32", 4, 44100, 2, FlacCase::FLAC_TOOL, false},
    {"s16_6ch_48k", "-e signed -b 16", 2, 48000, 6, FlacCase::FLAC_TOOL, false},
    {"sox_s24_stereo_48k", "-e signed -b 24", 3, 48000, 2, FlacCase::SOX, true},
    {"sox_s16_mono_44k1", "-e signed -b 16", 2, 44100, 1, FlacCase::SOX, true},
    // Piped input: no total sample count in the stream information.
    {"piped_s16_stereo_44k1", "-e signed -b 16", 2, 44100, 2, FlacCase::PIPED, true},
    {"piped_s24_mono_96k", "-e signed -b 24", 3, 96000, 1, FlacCase::PIPED, true},
};

class FlacFiles : public ::testing::TestWithParam<FlacCase> {};

TEST_P(FlacFiles, BlocksEqualTheFlacToolsDecoding)
{
    const FlacCase& c = GetParam();
    readtest::TempDir dir;
    const std::string flac = dir / "in.flac";
    const std::string wav = noiseWav(dir, "in.wav", c.format, c.rate, c.channels);
    switch (c.maker) {
    case FlacCase::FLAC_TOOL: ASSERT_TRUE(run("flac -s -o " + flac + " " + wav)); break;
    case FlacCase::SOX: ASSERT_TRUE(run("sox " + wav + " " + flac)); break;
    case FlacCase::PIPED:
        ASSERT_TRUE(run("sox " + wav + " -t raw - | flac -s --force-raw-format --endian=little --sign=signed --channels="
                        + std::to_string(c.channels) + " --bps=" + std::to_string(8 * c.width)
                        + " --sample-rate=" + std::to_string(c.rate) + " -c - > " + flac));
        ASSERT_TRUE(run("metaflac --show-total-samples " + flac + " | grep -qx 0"));
        break;
    }
    ASSERT_TRUE(run(std::string("flac -s") + kRawOut + " -o " + (dir / "plain.raw") + " " + flac));
    ASSERT_TRUE(run("sox -D " + flac + " -t raw -e signed -b 32 -L " + (dir / "wide.raw")
                    + (c.channels == 1 ? " remix 1 1" : "")));
    const Bytes plain = readtest::readFile(dir / "plain.raw");
    const Bytes wide = readtest::readFile(dir / "wide.raw");
    ASSERT_FALSE(plain.empty());

    for (bool widen : {false, true}) {
        const uint64_t frame = widen && c.widens ? 8 : uint64_t(c.width * c.channels);
        for (uint64_t request : {uint64_t(c.rate) * frame, uint64_t(4096), uint64_t(1001)}) {
            SCOPED_TRACE(std::string(widen ? "widened" : "plain") + ", request " + std::to_string(request));
            WAV wav;
            ASSERT_TRUE(wav.open(flac, widen));
            ASSERT_EQ(wav.pcm2ch32b, widen && c.widens);
            std::vector<uint64_t> sizes;
            EXPECT_TRUE(sameBytes(readAll(wav, request, nullptr, &sizes), wav.pcm2ch32b ? wide : plain));
            EXPECT_TRUE(wav.atEnd);
            for (uint64_t size : sizes) EXPECT_EQ(size % frame, 0u) << "a block that splits a frame";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Files, FlacFiles, ::testing::ValuesIn(kFlacCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FlacReader, LastSliceThenAnEmptyBlockAtTheEnd)
{
    // 1000 stereo 16-bit samples: 4000 bytes, 8000 widened, all in one
    // block of a one-second widened request.
    readtest::TempDir dir;
    ASSERT_TRUE(run("head -c 4000 /dev/urandom | flac -s --force-raw-format --endian=little --sign=signed"
                    " --channels=2 --bps=16 --sample-rate=44100 -o "
                    + (dir / "in.flac") + " -"));
    WAV reader;
    ASSERT_TRUE(reader.open(dir / "in.flac", true));
    KALDO::Buffer block;
    // Less than one widened frame: nothing, and not the end either.
    EXPECT_TRUE(reader.readFLAC(block, 7));
    EXPECT_EQ(block.size(), 0u);
    EXPECT_FALSE(reader.atEnd);
    EXPECT_TRUE(reader.readFLAC(block, 352800));
    EXPECT_EQ(block.size(), 8000u);
    EXPECT_FALSE(reader.atEnd);
    EXPECT_TRUE(reader.readFLAC(block, 352800));
    EXPECT_EQ(block.size(), 0u);
    EXPECT_TRUE(reader.atEnd);
}

TEST(FlacReader, EveryStreamInformationBlockPrintsOneEmptyLine)
{
    readtest::TempDir dir;
    ASSERT_TRUE(run("sox -R -n -r 44100 -c 2 -b 16 " + (dir / "in.flac") + " synth 0.1 whitenoise"));
    WAV reader;
    ::testing::internal::CaptureStdout();
    const bool opened = reader.open(dir / "in.flac", false);
    readAll(reader, 176400);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\n\n");
    EXPECT_TRUE(opened);
}

// ----------------------------------------------------- damaged streams

// A cut or overwritten file gives what libFLAC decodes of it, as flac
// itself does when told to decode through errors, and then ends.
struct DamageCase {
    const char* name;
    bool truncate;  // else overwrite 5 bytes in the middle
    bool widen;
};

class Damaged : public ::testing::TestWithParam<DamageCase> {};

TEST_P(Damaged, GivesWhatDecodesThenEnds)
{
    const DamageCase& c = GetParam();
    readtest::TempDir dir;
    const std::string wav = noiseWav(dir, "in.wav", "-b 16", 44100, 2, "1");
    const std::string flac = dir / "in.flac";
    ASSERT_TRUE(run("flac -s -o " + flac + " " + wav));
    Bytes bytes = readtest::readFile(flac);
    if (c.truncate) {
        bytes.resize(bytes.size() * 6 / 10);
    } else {
        const Bytes junk = {0xFF, 0x00, 0x12, 0x34, 0x56};
        std::copy(junk.begin(), junk.end(), bytes.begin() + std::ptrdiff_t(bytes.size() / 2));
    }
    readtest::writeFile(flac, bytes);
    ASSERT_TRUE(run(std::string("flac -s -F") + kRawOut + " -o " + (dir / "exp.raw") + " " + flac));
    Bytes expected = readtest::readFile(dir / "exp.raw");
    ASSERT_FALSE(expected.empty());
    if (c.widen) {
        ASSERT_TRUE(run("sox -D -t raw -r 44100 -c 2 -e signed -b 16 -L " + (dir / "exp.raw")
                        + " -t raw -e signed -b 32 -L " + (dir / "wide.raw")));
        expected = readtest::readFile(dir / "wide.raw");
    }
    WAV reader;
    ASSERT_TRUE(reader.open(flac, c.widen));
    EXPECT_TRUE(sameBytes(readAll(reader, 4096), expected));
    EXPECT_TRUE(reader.atEnd);
}

INSTANTIATE_TEST_SUITE_P(Files, Damaged,
                         ::testing::Values(DamageCase{"truncated", true, false},
                                           DamageCase{"truncated_widened", true, true},
                                           DamageCase{"overwritten", false, false},
                                           DamageCase{"overwritten_widened", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Offset of the first audio frame: behind "fLaC" and the metadata blocks.
size_t firstFrameOffset(const Bytes& flac)
{
    size_t at = 4;
    for (;;) {
        const bool last = flac.at(at) & 0x80;
        at += 4 + ((size_t(flac.at(at + 1)) << 16) | (size_t(flac.at(at + 2)) << 8) | flac.at(at + 3));
        if (last) return at;
    }
}

TEST(FlacFrames, MonoFramesBehindStereoFramesEndTheAudio)
{
    // A stereo stream followed by the frames of a mono one: the stereo
    // audio is delivered, the first mono frame ends the decoding.
    readtest::TempDir dir;
    for (int ch : {1, 2}) {
        const std::string wav = noiseWav(dir, std::to_string(ch) + ".wav", "-b 16", 44100, ch, "0.5");
        ASSERT_TRUE(run("flac -s --no-md5-sum -o " + (dir / (std::to_string(ch) + ".flac")) + " " + wav));
    }
    Bytes spliced = readtest::readFile(dir / "2.flac");
    const Bytes mono = readtest::readFile(dir / "1.flac");
    spliced.insert(spliced.end(), mono.begin() + std::ptrdiff_t(firstFrameOffset(mono)), mono.end());
    readtest::writeFile(dir / "mixed.flac", spliced);
    ASSERT_TRUE(run(std::string("flac -s") + kRawOut + " -o " + (dir / "stereo.raw") + " " + (dir / "2.flac")));

    for (bool widen : {false, true}) {
        WAV reader;
        ASSERT_TRUE(reader.open(dir / "mixed.flac", widen));
        const Bytes got = readAll(reader, 8192);
        EXPECT_EQ(got.size(), readtest::readFile(dir / "stereo.raw").size() * (widen ? 2 : 1));
        EXPECT_TRUE(reader.atEnd);
    }
}

TEST(FlacFrames, StereoStreamInformationOnMonoFramesDeliversNothing)
{
    readtest::TempDir dir;
    const std::string wav = noiseWav(dir, "in.wav", "-b 16", 44100, 1, "0.3");
    ASSERT_TRUE(run("flac -s --no-md5-sum -o " + (dir / "in.flac") + " " + wav));
    Bytes bytes = readtest::readFile(dir / "in.flac");
    // Channels - 1 sits in bits 3-1 of byte 12 of the stream information,
    // which follows "fLaC" and the 4-byte block header.
    bytes.at(20) = uint8_t((bytes.at(20) & ~0x0E) | (1 << 1));
    readtest::writeFile(dir / "in.flac", bytes);
    WAV reader;
    ASSERT_TRUE(reader.open(dir / "in.flac", true));
    ASSERT_EQ(reader.format.channels(), 2u);
    EXPECT_TRUE(readAll(reader, 8192).empty());
    EXPECT_TRUE(reader.atEnd);
}

// ------------------------------------------------------------- metadata

struct CommentCase {
    const char* name;
    std::vector<std::string> tags;  // metaflac --set-tag values, in order
    std::string title;              // starting from the title "old"
    int32_t track;
};

class Comments : public ::testing::TestWithParam<CommentCase> {};

TEST_P(Comments, TitleAndTrack)
{
    static readtest::TempDir dir;
    static const std::string source = [] {
        const std::string path = dir / "src.flac";
        EXPECT_TRUE(run("sox -R -n -r 44100 -c 2 -b 16 " + path + " synth 0.05 whitenoise"));
        return path;
    }();
    const CommentCase& c = GetParam();
    const std::string file = dir / (std::string(c.name) + ".flac");
    std::string command = "cp " + source + " " + file + " && metaflac --remove-all-tags";
    for (const std::string& tag : c.tags) command += " '--set-tag=" + tag + "'";
    ASSERT_TRUE(run(command + " " + file));
    FlacDecodeResult result;
    result.title = "old";
    ASSERT_TRUE(decodeFlac(result, file, false));
    EXPECT_EQ(result.title, c.title);
    EXPECT_EQ(result.track, c.track);
}

INSTANTIATE_TEST_SUITE_P(
    Tags, Comments,
    ::testing::Values(CommentCase{"lower_case_names", {"title=Song", "TrackNumber=07/12"}, "Song", 7},
                      CommentCase{"blank_before_the_equals_sign", {"TITLE =X", "TRACKNUMBER =4"}, "old", 0},
                      CommentCase{"empty_value", {"TITLE="}, "", 0},
                      CommentCase{"last_title_wins", {"TITLE=first", "Title=second"}, "second", 0},
                      CommentCase{"value_not_trimmed", {"TITLE= a = b "}, " a = b ", 0},
                      CommentCase{"track_without_digits", {"TRACKNUMBER=x3"}, "old", 0},
                      CommentCase{"track_beyond_int32", {"TRACKNUMBER=99999999999"}, "old", 2147483647}),
    [](const auto& info) { return std::string(info.param.name); });

struct FormatCase {
    const char* name;
    std::string encode;  // flac options for raw input
    uint64_t word;
};

class StreamInfo : public ::testing::TestWithParam<FormatCase> {};

TEST_P(StreamInfo, FormatWord)
{
    const FormatCase& c = GetParam();
    readtest::TempDir dir;
    ASSERT_TRUE(run("head -c 4800 /dev/urandom | flac -s --force-raw-format --endian=little --sign=signed " + c.encode
                    + " -o " + (dir / "x.flac") + " -"));
    FlacDecodeResult result;
    ASSERT_TRUE(decodeFlac(result, dir / "x.flac", false));
    EXPECT_EQ(result.format.word, c.word) << std::hex << result.format.word;
}

INSTANTIATE_TEST_SUITE_P(
    Depths, StreamInfo,
    ::testing::Values(FormatCase{"s16_stereo_44k1", "--channels=2 --bps=16 --sample-rate=44100", 0x0A00000202},
                      FormatCase{"s24_stereo_96k", "--channels=2 --bps=24 --sample-rate=96000", 0x1400000402},
                      FormatCase{"s8_mono_48k", "--channels=1 --bps=8 --sample-rate=48000", 0x0C00000101},
                      FormatCase{"s32_6ch_192k", "--channels=6 --bps=32 --sample-rate=192000", 0x2400000808}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FlacOpen, FilesLibFlacCannotReadFail)
{
    readtest::TempDir dir;
    readtest::writeFile(dir / "junk.flac", Bytes{'f', 'L', 'a', 'C', 1, 2, 3, 4, 5, 6, 7, 8, 9});
    const std::string wav = noiseWav(dir, "in.wav", "-b 16", 44100, 2, "0.05");
    for (const std::string& file : {dir / "missing.flac", dir / "junk.flac", wav}) {
        SCOPED_TRACE(file);
        FlacDecodeResult result;
        EXPECT_FALSE(decodeFlac(result, file, false));
        WAV reader;
        EXPECT_FALSE(reader.open(file, false) && reader.type == FILE_FLAC);
    }
}

// ------------------------------------------------------------- memory

TEST(FlacMemory, DecodedAudioHeldStaysNearOneRequest)
{
    // 40 s of 24-bit stereo read a second at a time: the PCM held never
    // grows towards the file's 11.5 MB.
    readtest::TempDir dir;
    const std::string flac = dir / "long.flac";
    ASSERT_TRUE(run("sox -n -r 48000 -c 2 -b 24 " + flac + " synth 40 sine 440"));
    WAV reader;
    ASSERT_TRUE(reader.open(flac, false));
    const uint64_t second = 48000 * 6;
    uint64_t total = 0, held = 0;
    for (;;) {
        KALDO::Buffer block;
        reader.readFLAC(block, second);
        if (block.size() == 0) break;
        total += block.size();
        held = std::max<uint64_t>(held, reader.flac.pcm.capacity());
    }
    EXPECT_EQ(total, 40 * second);
    EXPECT_LE(held, 2 * second + 65536 * 8);
}


// Peak address space of a child process of its own while `body` runs, above
// what the child held when it started, in bytes; -1 when it cannot be
// measured. The child starts from the test process's memory, so what the
// test process freed or keeps does not count; large allocations always come
// from fresh mappings, so none hides in memory freed before.
int64_t peakGrowth(const std::function<void()>& body)
{
    const auto vmPeak = [] {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("VmPeak:", 0) == 0) return int64_t(std::stoll(line.substr(7))) * 1024;
        return int64_t(-1);
    };
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
        mallopt(M_MMAP_THRESHOLD, 128 * 1024);
        const int64_t before = vmPeak();
        body();
        const int64_t after = vmPeak();
        const int64_t growth = before < 0 || after < 0 ? -1 : after - before;
        const ssize_t written = write(fds[1], &growth, sizeof growth);
        _exit(written == sizeof growth ? 0 : 1);
    }
    close(fds[1]);
    int64_t growth = -1;
    if (child < 0 || read(fds[0], &growth, sizeof growth) != sizeof growth) growth = -1;
    close(fds[0]);
    if (child > 0) waitpid(child, nullptr, 0);
    return growth;
}

// FLAC metadata, one field per line: a block header, "fLaC" with a
// stream information block, and the little-endian numbers and text that
// the Vorbis comments hold.
constexpr uint8_t kPadding = 1, kApplication = 2, kSeekTable = 3, kComments = 4, kPicture = 6, kUnknown = 10;
constexpr uint32_t kLargestBlock = 0xFFFFFF;  // what a 24-bit length can declare

Bytes blockHeader(bool last, uint8_t type, uint32_t length)
{
    Bytes h = {uint8_t((last ? 0x80 : 0) | type)};
    bytebuild::putBE(h, length, 3);
    return h;
}

Bytes flacHead(bool last)
{
    Bytes f = {'f', 'L', 'a', 'C'};
    bytebuild::append(f, blockHeader(last, 0, 34));
    bytebuild::putBE(f, 4096, 2);  // min block size
    bytebuild::putBE(f, 4096, 2);  // max block size
    bytebuild::putBE(f, 0, 3);     // min frame size
    bytebuild::putBE(f, 0, 3);     // max frame size
    // 44.1 kHz, 2 channels, 16 bits, no total sample count.
    bytebuild::putBE(f, (uint64_t(44100) << 44) | (uint64_t(1) << 41) | (uint64_t(15) << 36), 8);
    f.insert(f.end(), 16, 0);  // MD5
    return f;
}

Bytes le32(uint64_t v)
{
    Bytes b;
    bytebuild::putLE(b, v, 4);
    return b;
}

Bytes be32(uint64_t v)
{
    Bytes b;
    bytebuild::putBE(b, v, 4);
    return b;
}

Bytes chars(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts) bytebuild::append(all, p);
    return all;
}

// A leading ID3v2.3 tag of one frame of `content`, which the tag walk
// skips; its size field holds `sizeBytes`, or the tag's true size.
Bytes id3Tag(const Bytes& content, Bytes sizeBytes = {})
{
    const size_t size = 10 + content.size();
    if (sizeBytes.empty())
        sizeBytes = {uint8_t(size >> 21 & 0x7F), uint8_t(size >> 14 & 0x7F), uint8_t(size >> 7 & 0x7F),
                     uint8_t(size & 0x7F)};
    Bytes t = chars("ID3");
    t.push_back(3);  // version
    t.push_back(0);  // revision
    t.push_back(0);  // flags
    bytebuild::append(t, sizeBytes);
    bytebuild::append(t, chars("PRIV"));
    bytebuild::append(t, be32(content.size()));
    bytebuild::putBE(t, 0, 2);  // frame flags
    bytebuild::append(t, content);
    return t;
}

// A file that declares more than it holds is refused before libFLAC reads
// the block, with one record and without the memory the declared length
// would take; a file whose blocks all fit opens, and the comments libFLAC
// hands over are the ones the walk passed.
TEST(FlacOpen, MetadataBlocksMustFitTheFile)
{
    const char* const pastFile = "FLAC metadata block past the end of the file";
    const char* const pastBlock = "FLAC Vorbis comment past the end of its block";
    // Fields a decoder reads before it would allocate the rest: an
    // application ID; a picture's fields up to its data size.
    const Bytes picture = cat({
        be32(3),                                       // front cover
        be32(9), chars("image/png"),                   // MIME type
        be32(0),                                       // no description
        Bytes(16, 0),                                  // width, height, depth, colours
        be32(kLargestBlock - 4 - 4 - 9 - 4 - 16 - 4),  // data: the rest of the block
    });
    // libFLAC finds a leading tag's end by the 7-bit groups of its size,
    // here 10 bytes in, where a stream that declares a huge seek table
    // stands; the tag walk counts the top bit too and ends 128 bytes later.
    Bytes hidden = cat({flacHead(false), blockHeader(true, kSeekTable, kLargestBlock)});
    hidden.resize(128, 0);
    const Bytes comment = chars("TITLE=Song");
    const Bytes songComments = cat({le32(6), chars("vendor"), le32(1), le32(comment.size()), comment});

    struct Row {
        const char* name;
        Bytes file;
        const char* record;           // nullptr: the file opens
        const char* title = nullptr;  // of a file that opens
    };
    const std::vector<Row> rows = {
        {"unknown block over-long", cat({flacHead(false), blockHeader(true, kUnknown, kLargestBlock), {0}}), pastFile},
        {"application block over-long",
         cat({flacHead(false), blockHeader(true, kApplication, kLargestBlock), chars("test")}), pastFile},
        {"picture over-long", cat({flacHead(false), blockHeader(true, kPicture, kLargestBlock), picture}), pastFile},
        {"vendor string over-long",
         cat({flacHead(false), blockHeader(true, kComments, kLargestBlock), le32(kLargestBlock - 8)}), pastFile},
        {"comment over-long",
         cat({flacHead(false), blockHeader(true, kComments, kLargestBlock), le32(0), le32(1),
              le32(kLargestBlock - 12)}),
         pastFile},
        {"seek table over-long",
         cat({flacHead(false), blockHeader(true, kSeekTable, kLargestBlock), Bytes(18, 0xFF)}), pastFile},
        {"stream information over-long", cat({chars("fLaC"), blockHeader(true, 0, kLargestBlock), Bytes(34, 0)}),
         pastFile},
        {"block one byte longer than the file", cat({flacHead(false), blockHeader(true, kPadding, 11), Bytes(10, 0)}),
         pastFile},
        {"no block marked last", flacHead(false), pastFile},
        {"block header cut by the end of the file", cat({flacHead(false), {0x81, 0}}), pastFile},
        {"over-long vendor string behind an ID3v2 tag",
         cat({id3Tag(Bytes(20, 'x')), flacHead(false), blockHeader(true, kComments, kLargestBlock),
              le32(kLargestBlock - 8)}),
         pastFile},
        {"vendor string longer than its block",
         cat({flacHead(false), blockHeader(true, kComments, 8), le32(kLargestBlock), le32(0)}), pastBlock},
        {"more comments than the block can hold",
         cat({flacHead(false), blockHeader(true, kComments, 8), le32(0), le32(100000)}), pastBlock},
        {"tag size with a top bit set", cat({id3Tag(hidden, {0, 0, 0, 0x8A}), flacHead(true)}),
         "ID3 size not syncsafe"},
        {"block ending at the file's end", cat({flacHead(false), blockHeader(true, kPadding, 10), Bytes(10, 0)}),
         nullptr, "tiny"},
        {"comments ending at the file's end",
         cat({flacHead(false), blockHeader(true, kComments, uint32_t(songComments.size())), songComments}),
         nullptr, "Song"},
        {"comments behind an ID3v2 tag",
         cat({id3Tag(Bytes(5, 'x')), flacHead(false),
              blockHeader(false, kComments, uint32_t(songComments.size())), songComments,
              blockHeader(true, kSeekTable, 18), Bytes(18, 0xFF)}),
         nullptr, "Song"},
    };
    readtest::TempDir dir;
    const std::string path = dir / "tiny.flac";
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        readtest::writeFile(path, r.file);
        const int64_t growth = peakGrowth([&] {
            WAV reader;
            reader.open(path, false);
        });
        ASSERT_GE(growth, 0) << "peak memory not measurable here";
        // The blocks declare up to 16 MiB (a seek table 22 MB once parsed);
        // opening needs far less.
        EXPECT_LT(growth, 1 << 20) << growth << " bytes more at the peak";

        opentest::Records records;
        WAV reader;
        const bool opened = reader.open(path, false);
        if (r.record != nullptr) {
            EXPECT_FALSE(opened);
            EXPECT_EQ(records.all(), std::vector<std::string>{r.record});
        } else {
            EXPECT_TRUE(opened);
            EXPECT_EQ(reader.format.sampleRate(), 44100u);
            EXPECT_EQ(reader.title, r.title);
        }
    }
}

}  // namespace
