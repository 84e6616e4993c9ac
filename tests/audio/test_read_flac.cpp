// FLAC: the decoded blocks against the flac tool's own decoding, the
// Vorbis comments and stream information, damaged and inconsistent
// streams, and the memory a long file keeps while it is read.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "FlacDecodeResult.h"
#include "byte_builder.h"
#include "read_helpers.h"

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

// A stream information block, then a block that declares the largest size
// a block header can hold (16 MiB - 1) and holds only `body`.
Bytes tinyFlacDeclaring(uint8_t blockType, const Bytes& body)
{
    Bytes f = {'f', 'L', 'a', 'C', 0x00, 0x00, 0x00, 34};
    bytebuild::putBE(f, 4096, 2);  // min block size
    bytebuild::putBE(f, 4096, 2);  // max block size
    bytebuild::putBE(f, 0, 3);     // min frame size
    bytebuild::putBE(f, 0, 3);     // max frame size
    // 44.1 kHz, 2 channels, 16 bits, no total sample count.
    bytebuild::putBE(f, (uint64_t(44100) << 44) | (uint64_t(1) << 41) | (uint64_t(15) << 36), 8);
    f.insert(f.end(), 16, 0);                // MD5
    f.push_back(uint8_t(0x80 | blockType));  // the last metadata block
    bytebuild::putBE(f, 0xFFFFFF, 3);
    bytebuild::append(f, body);
    return f;
}

TEST(FlacMemory, TinyFileDeclaringAHugeBlockAllocatesLittle)
{
    // Each block holds the fields a decoder reads before it would allocate
    // the rest: an application ID; a picture's fields up to its data size.
    Bytes picture;
    bytebuild::putBE(picture, 3, 4);  // front cover
    bytebuild::putBE(picture, 9, 4);
    for (char c : std::string("image/png")) picture.push_back(uint8_t(c));
    picture.insert(picture.end(), 4 + 16, 0);  // no description; width, height, depth, colours
    bytebuild::putBE(picture, 0xFFFFFF - 4 - 4 - 9 - 4 - 16 - 4, 4);
    struct Row {
        const char* name;
        uint8_t type;
        Bytes body;
        size_t fileSize;
    };
    const std::vector<Row> rows = {
        {"unknown type", 10, {0}, 47},
        {"application", 2, {'t', 'e', 's', 't'}, 50},
        {"picture", 6, picture, 87},
    };
    readtest::TempDir dir;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const Bytes file = tinyFlacDeclaring(r.type, r.body);
        ASSERT_EQ(file.size(), r.fileSize);
        readtest::writeFile(dir / "tiny.flac", file);
        const int64_t growth = peakGrowth([&] {
            WAV reader;
            reader.open(dir / "tiny.flac", false);
        });
        ASSERT_GE(growth, 0) << "peak memory not measurable here";
        // The block itself would take 16 MiB; the decoder needs far less.
        EXPECT_LT(growth, 2 << 20) << growth << " bytes more at the peak";
    }
}

}  // namespace
