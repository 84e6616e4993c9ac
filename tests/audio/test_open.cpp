// WAV::open over files built byte by byte: one row per header field, refusal
// and edge case, checking the result, the type, both format words, the
// widening flag, the title, the track and the severity-3 records.
#include <sys/stat.h>

#include "open_support.h"

using namespace opentest;
using namespace KALDO;

namespace {

// Expected format words are ORs of a channel, a sample and a rate flag. W16 is what a 16-bit
// stereo file opens as. WIDE is the outFormat the widened 16-bit stereo rows expect: the same
// channels and rate with SAMPLE_PCM32.
constexpr uint64_t W16 = CHANNELS_2 | SAMPLE_PCM16 | R44;
constexpr uint64_t WIDE = CHANNELS_2 | SAMPLE_PCM32 | R44;
// The word expected for two-channel DSD files at 2822400, whether DSF or DSDIFF.
constexpr uint64_t DSD_2CH = CHANNELS_2 | FORMAT_DSD_WORD32 | DSD64;

// A data chunk of n bytes of 0x11, so sample bytes are easy to tell from header bytes.
std::string pcmData(size_t n) {
    return riffChunk("data", std::string(n, '\x11'));
}
// Format tag 1, 2 channels, 44100, block align 4, 16 bits, in the argument order the rows below
// use. The default data chunk of 8 bytes holds two frames of 4 bytes.
std::string wav16(const std::string& chunks = pcmData(8)) {
    return wavFile(1, 2, 44100, 4, 16, chunks);
}
// WAVE_FORMAT_EXTENSIBLE tail: cbSize, valid bits, channel mask, SubFormat.
std::string extensible(uint8_t subFormat, uint16_t validBits) {
    // cbSize 22 announces the 22 bytes that follow it: 2 of valid bits, 4 of mask, then a 16-byte
    // SubFormat. Its first byte is subFormat, then a zero byte, then 14 fixed bytes. That is 2 + 2
    // + 4 + 1 + 1 + 14 = 24 bytes in all.
    return B()
        .u16le(22)
        .u16le(validBits)
        .u32le(3)
        .u8(subFormat)
        .u8(0)
        .raw(std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14));
}

// One block of 0x69 bytes per channel, so dsf(2, 4096) carries 8192 data bytes. The third argument
// of 64 is the sample count, which DsfZeroSamplesKeepsItsTitle sets to 0.
std::string dsf(uint32_t channels, uint32_t block, uint32_t bits = 1) {
    return dsfFile(channels, 2822400, 64, block, std::string(size_t{block} * channels, '\x69'),
                   "", bits);
}

// An ilst item holding a data box: two 32-bit words, 1 then 0, then the value bytes.
std::string mp4Item(const char* type, const std::string& value) {
    return mp4Box(type, mp4Box("data", B().u32be(1).u32be(0).raw(value)));
}
// Only ftyp and moov/udta/meta; meta begins with a zero 32-bit version-and-flags word before hdlr
// and ilst. With no sound boxes, the Mp4 row expects type FILE_NONE and checks only the title and
// track.
std::string mp4File(const std::string& ilst) {
    const std::string meta =
        mp4Box("meta", B().u32be(0).raw(mp4Box("hdlr", std::string(25, '\0'))).raw(mp4Box("ilst", ilst)));
    return mp4Box("ftyp", B().id("M4A ").u32be(0).id("isom")) +
           mp4Box("moov", mp4Box("udta", meta));
}

struct OpenCase {
    // Also the gtest parameter name once spaces are removed, so "Wav24From BlockAlign6" runs as
    // Wav24FromBlockAlign6.
    const char* name;
    std::string bytes;
    std::string file;  // the name the fixture is written under
    // Passed as open's second argument; the widened rows expect pcm2ch32b and a 32-bit outFormat.
    bool widen;
    // open's expected result; on false, only the records are checked.
    bool ok;
    int type;
    // The expected format word of the file as it stands, before any widening.
    uint64_t format;
    uint64_t outFormat;  // checked for WAV, AIFF and FLAC
    // Expected widening flag. It stays false for 24-bit six-channel, 32-bit and float files even
    // when widening is asked for.
    bool pcm2ch32b;
    std::string title;
    int32_t track;
    std::vector<std::string> records;  // "PATH" stands for the fixture's path
};

// Lets gtest print a failing row by its name instead of dumping the whole byte string.
void PrintTo(const OpenCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<OpenCase> cases() {
    // Built with an explicit length of 5 so the trailing NUL is part of the title; a plain literal
    // would stop at it.
    const std::string tit2 = id3Frame("TIT2", 0, std::string("Song\0", 5));
    // The title-and-track rows pin these rules. Stem "05 - Song" gives track 5; a title "123 Go"
    // gives 12 even under the name "09 x.wav"; a one-byte title "3" gives 0; and TRCK "3/12" gives
    // 3 over the title's "07".
    return {
        {"EmptyFile", "", "e.wav", false, false, 0, 0, 0, false, "", 0, {"Read error"}},
        {"ThreeByteFile", "RIF", "e.wav", false, false, 0, 0, 0, false, "", 0, {"Read error"}},
        {"OggMagic", B().id("OggS").zeros(40), "x.ogg", false, false, 0, 0, 0, false, "", 0,
         {"Not a RIFF format PATH"}},

        // RIFF/WAVE header fields.
        {"Wav16Stereo", wav16(), "song.wav", false, true, FILE_WAV, W16, W16, false, "song", 0, {}},
        {"Wav16StereoWidened", wav16(), "song.wav", true, true, FILE_WAV, W16, WIDE, true, "song",
         0, {}},
        {"Wav16MonoWidened", wavFile(1, 1, 44100, 2, 16, pcmData(8)), "m.wav", true, true,
         FILE_WAV, CHANNELS_1 | SAMPLE_PCM16 | R44, WIDE, true, "m", 0, {}},
        {"Wav8Widened", wavFile(1, 2, 48000, 2, 8, pcmData(8)), "m.wav", true, true, FILE_WAV,
         CHANNELS_2 | SAMPLE_PCM8 | R48, CHANNELS_2 | SAMPLE_PCM32 | R48, true, "m",
         0, {}},
        {"Wav24From BlockAlign6", wavFile(1, 2, 96000, 6, 24, pcmData(12)), "a.wav", false, true,
         FILE_WAV, CHANNELS_2 | SAMPLE_PCM24 | R96, CHANNELS_2 | SAMPLE_PCM24 | R96,
         false, "a", 0, {}},
        {"Wav32Int", wavFile(1, 2, 44100, 8, 32, pcmData(16)), "a.wav", true, true, FILE_WAV,
         CHANNELS_2 | SAMPLE_PCM32 | R44, CHANNELS_2 | SAMPLE_PCM32 | R44, false,
         "a", 0, {}},
        {"Wav24SixChannelsNotWidened", wavFile(1, 6, 48000, 18, 24, pcmData(36)), "a.wav", true,
         true, FILE_WAV, CHANNELS_6 | SAMPLE_PCM24 | R48,
         CHANNELS_6 | SAMPLE_PCM24 | R48, false, "a", 0, {}},
        {"FloatTag3BlockAlign8", wavFile(3, 2, 44100, 8, 32, pcmData(16)), "f.wav", true, true,
         FILE_WAV, CHANNELS_2 | SAMPLE_FLOAT32 | R44,
         CHANNELS_2 | SAMPLE_FLOAT32 | R44, false, "f", 0, {}},
        {"FloatTag3BlockAlign16Refused", wavFile(3, 2, 44100, 16, 64, pcmData(16)), "f.wav",
         false, false, 0, 0, 0, false, "", 0, {"Unsupported format"}},
        {"FloatTag3BlockAlign4Refused", wavFile(3, 2, 44100, 4, 16, pcmData(16)), "f.wav", false,
         false, 0, 0, 0, false, "", 0, {"Unsupported format"}},
        {"ExtensiblePcm24", wavFile(0xFFFE, 2, 48000, 6, 24, pcmData(12), extensible(1, 24)),
         "x.wav", false, true, FILE_WAV, CHANNELS_2 | SAMPLE_PCM24 | R48,
         CHANNELS_2 | SAMPLE_PCM24 | R48, false, "x", 0, {}},
        {"ExtensibleFloat", wavFile(0xFFFE, 2, 48000, 8, 32, pcmData(16), extensible(3, 32)),
         "x.wav", false, true, FILE_WAV, CHANNELS_2 | SAMPLE_FLOAT32 | R48,
         CHANNELS_2 | SAMPLE_FLOAT32 | R48, false, "x", 0, {}},
        {"ExtensibleAlawRefused", wavFile(0xFFFE, 2, 48000, 2, 8, pcmData(16), extensible(6, 8)),
         "x.wav", false, false, 0, 0, 0, false, "", 0, {"Not a WAVEfmt format"}},
        {"ExtensibleWithoutExtensionRefused", wavFile(0xFFFE, 2, 48000, 4, 16, pcmData(16)),
         "x.wav", false, false, 0, 0, 0, false, "", 0, {"Not a WAVEfmt format"}},
        {"AlawTagRefused", wavFile(6, 2, 8000, 2, 8, pcmData(16)), "x.wav", false, false, 0, 0, 0,
         false, "", 0, {"Not a WAVEfmt format"}},
        {"ThreeChannelsRefused", wavFile(1, 3, 44100, 6, 16, pcmData(12)), "x.wav", false, false,
         0, 0, 0, false, "", 0, {"Unsupported format"}},
        {"Rate22050Refused", wavFile(1, 2, 22050, 4, 16, pcmData(8)), "x.wav", false, false, 0, 0,
         0, false, "", 0, {"Unsupported format"}},
        {"ZeroChannelsRefused", wavFile(1, 0, 44100, 4, 16, pcmData(8)), "x.wav", false, false, 0,
         0, 0, false, "", 0, {"Unsupported format"}},
        {"FmtOf18Bytes",
         wavFile(1, 2, 44100, 4, 16, riffChunk("LIST", B().id("INFO").raw(riffChunk("INAM", "Eighteen")))
                     + pcmData(8), B().u16le(0)),
         "x.wav", false, true, FILE_WAV, W16, W16, false, "Eighteen", 0, {}},
        {"FmtShorterThan16", B().id("RIFF").u32le(30).id("WAVE").id("fmt ").u32le(14).zeros(14),
         "x.wav", false, false, 0, 0, 0, false, "", 0, {"Length of WAVEfmt must be 16\n"}},
        {"FmtNotFirst", B().id("RIFF").u32le(60).id("WAVE").raw(riffChunk("JUNK", "ab")).raw(wav16().substr(12)),
         "x.wav", false, false, 0, 0, 0, false, "", 0, {"Not a WAVEfmt format"}},
        {"TruncatedInsideFmt", wav16().substr(0, 30), "x.wav", false, false, 0, 0, 0, false, "", 0,
         {"Read error"}},
        {"TruncatedAtFmtSize", B().id("RIFF").u32le(30).id("WAVE").id("fmt ").u8(16), "x.wav",
         false, false, 0, 0, 0, false, "", 0, {"Read error", "Length of WAVEfmt must be 16\n"}},
        {"TruncatedAfterRiffHeader", wav16().substr(0, 12), "x.wav", false, false, 0, 0, 0, false,
         "", 0, {"Read error"}},

        // Title and track closing steps.
        {"TrackFromStem", wav16(), "05 - Song.wav", false, true, FILE_WAV, W16, W16, false,
         "05 - Song", 5, {}},
        {"StemDropsLastExtensionOnly", wav16(), "a.b.wav", false, true, FILE_WAV, W16, W16, false,
         "a.b", 0, {}},
        {"OneByteTitleGivesNoTrack", id3Tag(id3Frame("TIT2", 0, "3")) + wav16(), "x.wav", false,
         true, FILE_WAV, W16, W16, false, "3", 0, {}},
        {"TitleDigitsWin", id3Tag(id3Frame("TIT2", 0, "123 Go")) + wav16(), "09 x.wav", false, true,
         FILE_WAV, W16, W16, false, "123 Go", 12, {}},
        {"TagTrackWinsOverDigits",
         id3Tag(id3Frame("TIT2", 0, "07 Go") + id3Frame("TRCK", 0, "3/12")) + wav16(), "09.wav",
         false, true, FILE_WAV, W16, W16, false, "07 Go", 3, {}},

        // Leading ID3v2 tag.
        {"LeadingV3TitleKeepsNul", id3Tag(tit2) + wav16(), "x.wav", false, true, FILE_WAV, W16,
         W16, false, std::string("Song\0", 5), 0, {}},
        {"LeadingV4SyncsafeFrames", id3Tag(id3Frame("TIT2", 3, "Vier", 4), 4) + wav16(), "x.wav",
         false, true, FILE_WAV, W16, W16, false, "Vier", 0, {}},
        {"LeadingV2Refused", id3Tag(tit2, 2) + wav16(), "x.wav", false, false, 0, 0, 0, false, "",
         0, {"ID3v2.3 4?? / anotherunsupport"}},
        {"LeadingExtendedHeaderRefused", id3Tag(tit2, 3, 0x40) + wav16(), "x.wav", false, false, 0,
         0, 0, false, "", 0, {"ID3 ext hed unsupport"}},
        {"LeadingPadding", id3Tag(tit2 + std::string(1024, '\0')) + wav16(), "x.wav", false, true,
         FILE_WAV, W16, W16, false, std::string("Song\0", 5), 0, {"ID3v2.TAG errtr 1"}},
        {"LeadingOversizeFrame", id3Tag(B().id("TIT2").u32be(100).u16be(0).u8(0).raw("ab")) + wav16(),
         "x.wav", false, true, FILE_WAV, W16, W16, false, "x", 0, {"ID3v2.TAG errtr 2"}},
        {"LeadingBadFrameId", id3Tag(B().raw("T\xC9T2").u32be(3).u16be(0).u8(0).raw("ab")) + wav16(),
         "x.wav", false, true, FILE_WAV, W16, W16, false, "x", 0, {"ID3v2.TAG errtr 3"}},
        {"LeadingTagHeaderCut", B().raw("ID3").u8(3).u8(0).u8(0).u8(0), "x.wav", false, false, 0,
         0, 0, false, "", 0, {"Read error"}},
        {"LeadingTagThenNothing", id3Tag(tit2), "x.wav", false, false, 0, 0, 0, false, "", 0,
         {"Not a RIFF format PATH"}},
        {"LeadingTagThenStaleMagic", id3Tag(tit2) + "RIF", "x.wav", false, false, 0, 0, 0, false,
         "", 0, {"Not a RIFF format PATH"}},
        {"LeadingTagLargerThanFile", B().raw("ID3").u8(3).u8(0).u8(0).syncsafe(5000).raw(tit2),
         "x.wav", false, false, 0, 0, 0, false, "", 0, {"Not a RIFF format PATH"}},

        // DSF.
        {"DsfStereo", dsf(2, 4096), "d.dsf", true, true, FILE_DSF, DSD_2CH, 0, false, "d", 0, {}},
        {"DsfBitsPerSample8Opens", dsf(2, 4096, 8), "d.dsf", false, true, FILE_DSF, DSD_2CH, 0,
         false, "d", 0, {"bit must be 1\n"}},
        {"DsfHeaderSizeNot28", B().id("DSD ").u64le(30).zeros(100), "d.dsf", false, false, 0, 0, 0,
         false, "", 0, {"chsize must be 28\n"}},
        {"DsfTruncatedAtHeaderSize", B().id("DSD ").raw("abc"), "d.dsf", false, false, 0, 0, 0,
         false, "", 0, {"Read error", "chsize must be 28\n"}},
        {"DsfTruncatedAtFmtSize", B().id("DSD ").u64le(28).u64le(0).u64le(0).id("fmt ").u32le(52),
         "d.dsf", false, false, 0, 0, 0, false, "", 0, {"Read error", "cfsize must be 52\n"}},
        {"DsfFmtSizeNot52", B().id("DSD ").u64le(28).u64le(0).u64le(0).id("fmt ").u64le(50).zeros(60),
         "d.dsf", false, false, 0, 0, 0, false, "", 0, {"cfsize must be 52\n"}},
        {"DsfFmtIdWrong", B().id("DSD ").u64le(28).u64le(0).u64le(0).id("fmx ").u64le(52).zeros(60),
         "d.dsf", false, false, 0, 0, 0, false, "", 0, {"Not a WAVEfmt format"}},
        {"DsfZeroChannels", dsf(0, 4096), "d.dsf", false, false, 0, 0, 0, false, "", 0,
         {"Unsupported format"}},
        {"DsfThreeChannels", dsf(3, 16), "d.dsf", false, false, 0, 0, 0, false, "", 0,
         {"Unsupported format"}},
        {"DsfThirtyThreeChannels", dsf(33, 16), "d.dsf", false, false, 0, 0, 0, false, "", 0,
         {"Unsupported format"}},
        {"DsfBlockSizeZero", dsf(2, 0), "d.dsf", false, false, 0, 0, 0, false, "", 0,
         {"Unsupported format"}},
        {"DsfBlockOverOneMiB", dsfFile(1, 2822400, 64, 0x100001, ""), "d.dsf", false, false, 0, 0,
         0, false, "", 0, {"Unsupported format"}},
        // A file shorter than one block group opens: it has the columns it
        // holds, or with 0 samples nothing but its title.
        {"DsfBlockGroupLargerThanFile", dsfFile(16, 2822400, 64, 0x100000, ""), "d.dsf", false,
         true, FILE_DSF, CHANNELS_16 | FORMAT_DSD_WORD32 | DSD64, 0, false, "d", 0, {}},
        {"DsfZeroSamplesKeepsItsTitle", dsfFile(2, 2822400, 0, 4096, "", id3Tag(tit2)), "d.dsf",
         false, true, FILE_DSF, DSD_2CH, 0, false, "Song", 0, {}},
        {"DsfCutInsideItsFirstBlockGroup",
         dsfFile(2, 2822400, 4096 * 8, 4096, std::string(8192, '\x69')).substr(0, 92 + 4096 + 904),
         "d.dsf", false, true, FILE_DSF, DSD_2CH, 0, false, "d", 0, {}},
        {"DsfRateNotDsd", dsfFile(2, 2822401, 64, 16, std::string(32, '\0')), "d.dsf", false, false,
         0, 0, 0, false, "", 0, {"Unsupported format"}},

        // DSDIFF.
        {"DffStereoWithTagBehindSound",
         dffForm(dffHead(2822400, 2) + dffChunk("DSD ", std::string(16, '\x69')) +
                 dffChunk("ID3 ", id3Tag(id3Frame("TIT2", 0, std::string("Song\0", 5))))),
         "d.dff", true, true, FILE_DFF, DSD_2CH, 0, false, "Song", 0, {}},
        {"DffFormSizeBelow4", B().id("FRM8").u64be(2).id("DSD "), "d.dff", false, false, 0, 0, 0,
         false, "", 0, {"FRM8 size must be 4 or more"}},
        {"DffWithoutChannelsRefused", dffForm(dffChunk("DSD ", std::string(16, '\x69'))), "d.dff",
         false, false, 0, 0, 0, false, "", 0, {"Unsupported format"}},

        // AIFF.
        {"Aiff16Stereo", aiffFile(comm44k(2, 16) + aiffChunk("SSND", B().u32be(0).u32be(0).zeros(8))),
         "a.aiff", true, true, FILE_AIFF, W16, WIDE, true, "a", 0, {}},
        {"Aiff32", aiffFile(comm44k(2, 32) + aiffChunk("SSND", B().u32be(0).u32be(0).zeros(8))),
         "a.aiff", true, true, FILE_AIFF, CHANNELS_2 | SAMPLE_PCM32 | R44,
         CHANNELS_2 | SAMPLE_PCM32 | R44, false, "a", 0, {}},
        {"AiffCommentBeforeComm",
         aiffFile(aiffChunk("COMT", B().u16be(0)) + aiffChunk("NAME", "odd") + comm44k(1, 8) +
                  aiffChunk("SSND", B().u32be(0).u32be(0).zeros(8))),
         "a.aiff", false, true, FILE_AIFF, CHANNELS_1 | SAMPLE_PCM8 | R44,
         CHANNELS_1 | SAMPLE_PCM8 | R44, false, "a", 0, {}},
        {"AiffC", aiffFile(comm44k(2, 16), "AIFC"), "a.aiff", false, false, 0, 0, 0, false, "", 0,
         {"aiff CckID error"}},
        {"AiffTruncatedAtFormType", B().id("FORM").u32be(4).raw("AI"), "a.aiff", false, false, 0,
         0, 0, false, "", 0, {"Read error", "aiff CckID error"}},
        {"AiffWithoutComm", aiffFile(aiffChunk("SSND", B().u32be(0).u32be(0))), "a.aiff", false,
         false, 0, 0, 0, false, "", 0, {"aiff CckID error"}},
        {"AiffCommShorterThan18", aiffFile(aiffChunk("COMM", B().u16be(2).u32be(0))), "a.aiff",
         false, false, 0, 0, 0, false, "", 0, {"aiff CckID error"}},
        {"AiffExponent7FFF", aiffFile(comm(2, 0, 16, 0x7FFF, 0xAC44000000000000ULL)), "a.aiff",
         false, false, 0, 0, 0, false, "", 0, {"Unsupported format"}},
        {"AiffRateBeyond32Bits", aiffFile(comm(2, 0, 16, 0x401F + 1, 0x8000000000000000ULL)),
         "a.aiff", false, false, 0, 0, 0, false, "", 0, {"Unsupported format"}},
        {"AiffTwelveBits", aiffFile(comm44k(2, 12)), "a.aiff", false, false, 0, 0, 0, false, "", 0,
         {"Unsupported format"}},

        // MP4: tags only.
        {"Mp4TitleAndTrack",
         mp4File(mp4Item("\xA9nam", "Song") + mp4Item("trkn", B().u32be(5).u16be(12).u16be(0))),
         "m.m4a", true, true, FILE_NONE, 0, 0, true, "Song", 5, {}},
    };
}

class OpenTable : public ::testing::TestWithParam<OpenCase> {};

// For each row: write the bytes under the row's file name, open, and compare the result, the
// records, and on success every field.
TEST_P(OpenTable, Opens) {
    const OpenCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.write(c.file, c.bytes);
    // Made before open, so records.all() holds every message the call writes.
    Records records;
    WAV wav;
    // A wrong result stops the row at once; the fields of an open that should have failed are not
    // worth comparing.
    ASSERT_EQ(wav.open(path, c.widen), c.ok);

    std::vector<std::string> expected;
    // Copied by value so the row stays unchanged. Only the first "PATH" is replaced with the
    // fixture's real path, which differs per run.
    for (std::string r : c.records) {
        const size_t at = r.find("PATH");
        if (at != std::string::npos)
            r.replace(at, 4, path);
        expected.push_back(r);
    }
    // Compared in order and count: TruncatedAtFmtSize must give "Read error" and then the length
    // message, exactly those two.
    EXPECT_EQ(records.all(), expected);
    if (!c.ok)
        return;
    EXPECT_EQ(wav.type, c.type);
    EXPECT_EQ(wav.format.word, c.format) << std::hex << wav.format.word;
    // DSF and DSDIFF rows give 0 as outFormat and the MP4 row has type FILE_NONE, so outFormat is
    // left unchecked for them.
    if (c.type == FILE_WAV || c.type == FILE_AIFF || c.type == FILE_FLAC) {
        EXPECT_EQ(wav.outFormat.word, c.outFormat) << std::hex << wav.outFormat.word;
    }
    EXPECT_EQ(wav.pcm2ch32b, c.pcm2ch32b);
    EXPECT_EQ(hex(wav.title), hex(c.title));
    EXPECT_EQ(wav.track, c.track);
    // A successful open of a readable type must leave the stream usable for its reader. MP4 is
    // exempt because only its tags are read.
    if (c.type != FILE_NONE) {
        EXPECT_FALSE(wav.stream.fail());
    }
}

INSTANTIATE_TEST_SUITE_P(Bytes, OpenTable, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<OpenCase>& info) {
                             std::string name = info.param.name;
                             // gtest refuses spaces in names; this is the only change made to a
                             // row name.
                             std::erase(name, ' ');
                             return name;
                         });

// Where each type leaves the stream for its reader.
TEST(OpenPosition, EachTypeLeavesTheStreamWhereItsReaderStarts) {
    TempDir dir;
    struct Row {
        const char* file;
        std::string bytes;
        uint64_t position;
    };
    const std::string tag = id3Tag(id3Frame("TIT2", 0, "t"));
    // The positions are byte sums. For a WAV, 12 of RIFF header + 8 of fmt header + 16 of fmt body
    // = 36. An 18-byte fmt body gives 38, and a 17-byte one also gives 38 because RIFF pads odd
    // chunks by one byte. A DSF is 28 + 52 = 80, a DSDIFF 4 + 8 + 4 = 16 past its form header, and
    // an AIFF 12. A leading tag shifts each position by its size.
    const std::vector<Row> rows = {
        {"plain.wav", wav16(), 36},
        {"fmt18.wav", wavFile(1, 2, 44100, 4, 16, pcmData(8), B().u16le(0)), 38},
        {"odd-fmt.wav", wavFile(1, 2, 44100, 4, 16, pcmData(8), B().u8(0)), 38},
        {"tagged.wav", tag + wav16(), tag.size() + 36},
        {"d.dsf", dsf(2, 16), 80},
        {"tagged.dsf", tag + dsf(2, 16), tag.size() + 80},
        {"d.dff", dffForm(dffHead(2822400, 2) + dffChunk("DSD ", std::string(8, '\x69'))), 16},
        {"tagged.dff",
         tag + dffForm(dffHead(2822400, 2) + dffChunk("DSD ", std::string(8, '\x69'))),
         tag.size() + 16},
        {"a.aiff", aiffFile(comm44k(2, 16) + aiffChunk("SSND", B().u32be(0).u32be(0))), 12},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.file);
        WAV wav;
        ASSERT_TRUE(wav.open(dir.write(r.file, r.bytes), false));
        EXPECT_EQ(static_cast<uint64_t>(wav.stream.tellg()), r.position);
    }
}

TEST(OpenPosition, DsfFieldsForTheReader) {
    TempDir dir;
    WAV wav;
    ASSERT_TRUE(wav.open(dir.write("d.dsf", dsfFile(2, 2822400, 1000, 16, std::string(32, '\0'))),
                         false));
    // The sample count given to dsfFile, 1000, carried over as the bits still to deliver.
    EXPECT_EQ(wav.dsfBitsLeft, 1000u);
    EXPECT_EQ(wav.dsfBlock, 16);
    EXPECT_EQ(wav.dsfChannels, 2);
    // Block size times channels: 16 × 2 = 32 bytes, one block per channel.
    EXPECT_EQ(wav.blockBuf.size(), 32u);
    // Both counters start at 0, so no block has been loaded yet when reading begins.
    EXPECT_EQ(wav.blockLeft, 0u);
    EXPECT_EQ(wav.dsfDataLeft, 0u);

    // Every file of an upload is open at once: a small file that declares
    // a block group larger than itself holds no more than its own size.
    const std::string tiny = dsfFile(16, 2822400, 64, 0x100000, "");
    WAV small;
    ASSERT_TRUE(small.open(dir.write("tiny.dsf", tiny), false));
    EXPECT_EQ(small.blockBuf.size(), tiny.size());
}

TEST(OpenPosition, DffCountersPutBackForTheReader) {
    TempDir dir;
    const std::string tag = id3Tag(id3Frame("TIT2", 0, "t"));
    const std::string form =
        dffForm(dffHead(2822400, 2) + dffChunk("DSD ", std::string(8, '\x69')));
    WAV wav;
    ASSERT_TRUE(wav.open(dir.write("d.dff", tag + form), false));
    // The form's own 16 bytes of id, size and type are not counted, so formLeft is what follows
    // them. The leading tag is not part of the form at all.
    EXPECT_EQ(wav.formLeft, form.size() - 16);
    EXPECT_EQ(wav.chunkLeft64, 0u);
    EXPECT_EQ(wav.dsdLeft, 0u);
    uint8_t first[4] = {};
    // Even behind a tag, the next bytes are the first chunk inside the form.
    wav.stream.read(reinterpret_cast<char*>(first), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(first), 4), "FVER");
}

// Things that are not regular files fail at once instead of blocking.
TEST(OpenRefusal, NotARegularFile) {
    TempDir dir;
    const std::string fifo = dir / "pipe.wav";
    // Opening a FIFO for reading would wait for a writer; the test expects an immediate failure
    // instead.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "folder.wav");
    // A FIFO, a directory and a missing path must each give exactly one "file open error" record.
    for (const std::string& p : {fifo, dir / "folder.wav", dir / "missing.wav"}) {
        SCOPED_TRACE(p);
        Records records;
        WAV wav;
        EXPECT_FALSE(wav.open(p, false));
        EXPECT_EQ(records.all(), std::vector<std::string>{"file open error"});
    }
}

// One WAV per file is the rule, but a second open must still not carry the
// first file's title or track into the second.
TEST(OpenRefusal, SecondOpenResetsTitleAndTrack) {
    TempDir dir;
    WAV wav;
    // The stem "07 first" gives track 7, so a value left behind by this open would show in the
    // second.
    ASSERT_TRUE(wav.open(dir.write("07 first.wav", wav16()), false));
    EXPECT_EQ(wav.track, 7);
    ASSERT_TRUE(wav.open(dir.write("second.wav", wav16()), false));
    // Title and track come from "second" alone: no digits, so track 0.
    EXPECT_EQ(wav.title, "second");
    EXPECT_EQ(wav.track, 0);
}

}  // namespace
