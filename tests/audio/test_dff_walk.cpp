// The DSDIFF chunk walker: form bytes → open result, channels, rate, title,
// and the number of walks a skipping callback needs to reach the end.
#include "open_support.h"

using namespace opentest;

namespace {

struct DffCase {
    const char* name;
    std::string form;  // the whole file
    bool ok;
    uint32_t channels;
    uint32_t rate;
    std::string title;
    int scans;  // walks until the end of the form; 0: a walk fails
};

void PrintTo(const DffCase& c, std::ostream* os) {
    *os << c.name;
}

const std::string kHead = dffHead(2822400, 2);
const std::string kSound = dffChunk("DSD ", std::string(16, '\x69'));
std::string id3Chunk(const std::string& title) {
    return dffChunk("ID3 ", id3Tag(id3Frame("TIT2", 0, title)));
}
// A form whose declared size differs from what it holds.
std::string formOfSize(uint64_t size, const std::string& chunks) {
    return B().id("FRM8").u64be(size).id("DSD ").raw(chunks);
}
std::string withProp(const std::string& subChunks) {
    return dffChunk("FVER", B().u32be(0x01050000)) + dffChunk("PROP", B().id("SND ").raw(subChunks));
}

// A form whose trailing "ID3 " chunk (12 bytes of header) holds the picture
// tag, cut `n` bytes into that chunk.
std::string cutInTag(size_t n) {
    const std::string chunk = dffChunk("ID3 ", kPictureTag);
    return cutInto(dffForm(kHead + kSound + chunk), chunk, n);
}

std::vector<DffCase> cases() {
    const std::string fs = dffChunk("FS  ", B().u32be(2822400));
    const std::string chnl = dffChunk("CHNL", B().u16be(2).id("SLFT").id("SRGT"));
    return {
        {"TagBehindSound", dffForm(kHead + kSound + id3Chunk("Behind")), true, 2, 2822400, "Behind",
         2},
        {"TagInFront", dffForm(id3Chunk("Front") + kHead + kSound), true, 2, 2822400, "Front", 2},
        {"NoSoundData", dffForm(kHead), true, 2, 2822400, "x", 1},
        {"SoundOfSizeZero", dffForm(kHead + dffChunk("DSD ", "") + id3Chunk("Z")), true, 2, 2822400,
         "Z", 1},
        {"TwoSoundChunks", dffForm(kHead + kSound + kSound), true, 2, 2822400, "x", 3},
        {"Dst", dffForm(kHead + dffChunk("DST ", std::string(20, '\1')) + id3Chunk("Dst")), true, 2,
         2822400, "Dst", 1},
        {"UnknownPropSubChunk",
         dffForm(withProp(dffChunk("XYZW", "abc") + fs + chnl) + kSound), true, 2, 2822400, "x", 2},
        {"SkippedChunks",
         dffForm(kHead + dffChunk("COMT", "c") + dffChunk("DIIN", "") + dffChunk("MANF", "mmmm") +
                 dffChunk("ABCD", "q") + kSound),
         true, 2, 2822400, "x", 2},
        {"SixChannelsDsd128", dffForm(dffHead(5644800, 6) + kSound), true, 6, 5644800, "x", 2},
        {"FormSixBytesTooLarge", formOfSize(4 + kHead.size() + kSound.size() + 6, kHead + kSound),
         true, 2, 2822400, "x", 2},
        {"FiveStrayBytesInForm", dffForm(kHead + kSound + "12345"), false, 0, 0, "", 0},
        {"TwoStrayBytesAtFileEnd", dffForm(kHead + kSound + "12"), true, 2, 2822400, "x", 2},
        {"TwoStrayBytesBeforeMoreFile", dffForm(kHead + kSound + "12") + "0123456789", false, 0, 0,
         "", 0},
        {"PropWithTwoStrayBytes", dffForm(withProp(fs + chnl + "zz") + kSound), false, 0, 0, "", 0},
        {"HeaderStraddlesFormEnd",
         formOfSize(32, dffChunk("FVER", B().u32be(0)) + B().id("COMT").u64be(~0ULL - 27).str()),
         false, 0, 0, "", 0},
        {"ChunkLargerThanForm", dffForm(kHead + B().id("COMT").u64be(100).zeros(4).str()), false, 0,
         0, "", 0},
        {"SoundLargerThanFile", formOfSize(4 + kHead.size() + 12 + 5000,
                                           kHead + B().id("DSD ").u64be(5000).zeros(8).str()),
         true, 2, 2822400, "x", 2},
        {"FverBelow4", dffForm(dffChunk("FVER", "ab") + kHead + kSound), false, 0, 0, "", 0},
        {"PropBelow4", dffForm(dffChunk("PROP", "ab") + kSound), false, 0, 0, "", 0},
        {"FsBelow4", dffForm(withProp(dffChunk("FS  ", "ab") + chnl) + kSound), false, 0, 0, "", 0},
        {"ChnlBelow2", dffForm(withProp(fs + dffChunk("CHNL", "a")) + kSound), false, 0, 0, "", 0},
        {"SubChunkLargerThanProp",
         dffForm(withProp(fs + chnl + B().id("CMPR").u64be(50).zeros(4).str()) + kSound), false, 0, 0,
         "", 0},
        {"Id3ChunkBelow3", dffForm(kHead + kSound + dffChunk("ID3 ", "ID")), false, 0, 0, "", 0},
        {"Id3ChunkWithoutMagicSkipped", dffForm(kHead + kSound + dffChunk("ID3 ", "XYZ3456789")),
         true, 2, 2822400, "x", 2},
        {"Id3ChunkTooShortForHeader", dffForm(kHead + kSound + dffChunk("ID3 ", "ID3\3\0")), false, 0,
         0, "", 0},
        {"Id3TagLargerThanChunk",
         dffForm(kHead + kSound +
                 dffChunk("ID3 ", B().raw("ID3").u8(3).u8(0).u8(0).syncsafe(200).raw(
                                      id3Frame("TIT2", 0, "T")))),
         false, 0, 0, "", 0},
        {"Id3V4Skipped",
         dffForm(kHead + kSound + dffChunk("ID3 ", id3Tag(id3Frame("TIT2", 0, "Four", 4), 4))), true,
         2, 2822400, "x", 2},
        {"Id3MalformedFrame",
         dffForm(kHead + kSound +
                 dffChunk("ID3 ", id3Tag(B().id("TIT2").u32be(40).u16be(0).u8(0).raw("x")))),
         false, 0, 0, "", 0},
        {"Id3TagSizeZero", dffForm(kHead + kSound + dffChunk("ID3 ", id3Tag(""))), true, 2, 2822400,
         "x", 2},
        {"Id3TagWithPaddingInsideChunk",
         dffForm(kHead + kSound + dffChunk("ID3 ", id3Tag(id3Frame("TIT2", 0, "Pad") + std::string(30, '\0')))),
         true, 2, 2822400, "Pad", 2},
        {"FileEndsWhereHeaderWouldBegin", formOfSize(4 + kHead.size() + kSound.size() + 100,
                                                      kHead + kSound),
         true, 2, 2822400, "x", 2},
        // The end of the file cuts the trailing tag short: the sound data is
        // whole, the walk ends at the cut with what was read before it.
        {"CutInTagChunkSize", cutInTag(8), true, 2, 2822400, "x", 2},
        {"CutInTagHeader", cutInTag(12 + 5), true, 2, 2822400, "x", 2},
        {"CutInTitleFrameHeader", cutInTag(12 + kTitleFrameAt + 6), true, 2, 2822400, "x", 2},
        {"CutInTitleText", cutInTag(12 + kTitleFrameAt + 13), true, 2, 2822400, "x", 2},
        {"CutInPictureFrame", cutInTag(12 + kPictureFrameAt + 10 + 100), true, 2, 2822400, "Song", 2},
    };
}

class DffTable : public ::testing::TestWithParam<DffCase> {};

// Puts a WAV in the state WAV::open leaves before its walks.
void startWalk(WAV& wav, const std::string& path) {
    wav.stream.open(path, std::ios::binary);
    wav.stream.seekg(0, std::ios::end);
    wav.fileSize = static_cast<uint64_t>(wav.stream.tellg());
    wav.stream.seekg(4);
    wav.formLeft = wav.readU64BE() - 4;
    wav.stream.seekg(16);
}

TEST_P(DffTable, Walks) {
    const DffCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.write("x.dff", c.form);
    {
        WAV wav;
        ASSERT_EQ(wav.open(path, true), c.ok);
        if (c.ok) {
            EXPECT_EQ(wav.type, FILE_DFF);
            EXPECT_EQ(wav.format.channels(), c.channels);
            EXPECT_EQ(wav.format.sampleRate(), c.rate);
            EXPECT_TRUE(wav.format.isDSD());
            EXPECT_FALSE(wav.pcm2ch32b);
            EXPECT_EQ(hex(wav.title), hex(c.title));
        }
    }
    WAV wav;
    startWalk(wav, path);
    bool done = false;
    int scans = 0;
    // Every walk either fails, ends, or consumes at least a chunk header, so
    // the form's own size bounds the number of walks.
    while (!done && scans <= static_cast<int>(c.form.size())) {
        ++scans;
        if (!wav.scanDFF(dffSkipCallback(wav, done))) {
            scans = 0;
            break;
        }
    }
    EXPECT_EQ(scans, c.scans);
}

INSTANTIATE_TEST_SUITE_P(Forms, DffTable, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<DffCase>& info) {
                             return std::string(info.param.name);
                         });

// A reading callback sees exactly the sound bytes, in pieces, with both
// counters lowered by what it consumed; the next walk then resumes inside the
// sound data. Behind a leading tag the form is walked from its own header.
TEST(DffWalk, CallbackResumesInsideTheSoundData) {
    std::string sound;
    for (int i = 0; i < 40; ++i)
        sound += static_cast<char>(i);
    const std::string tag = id3Tag(id3Frame("TIT2", 0, "Lead"));
    const std::string file = tag + dffForm(kHead + dffChunk("DSD ", sound) + id3Chunk("Behind"));
    TempDir dir;
    WAV wav;
    ASSERT_TRUE(wav.open(dir.write("x.dff", file), false));
    EXPECT_EQ(wav.title, "Behind");

    std::string seen;
    int ends = 0;
    DffCallback take = [&](std::istream& in, uint64_t& count) {
        if (count == 0) {
            ++ends;
            return true;
        }
        const uint64_t n = std::min<uint64_t>(count, 16);
        std::string piece(n, '\0');
        in.read(piece.data(), static_cast<std::streamsize>(n));
        seen += piece;
        count -= n;
        return true;
    };
    const uint64_t formLeftAtStart = wav.formLeft;
    ASSERT_TRUE(wav.scanDFF(take));
    EXPECT_EQ(seen.size(), 16u);
    EXPECT_EQ(wav.dsdLeft, 24u);
    EXPECT_EQ(wav.formLeft, formLeftAtStart - kHead.size() - 12 - 16);
    ASSERT_TRUE(wav.scanDFF(take));
    ASSERT_TRUE(wav.scanDFF(take));
    EXPECT_EQ(seen, sound);
    EXPECT_EQ(ends, 0);
    ASSERT_TRUE(wav.scanDFF(take));
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(wav.formLeft, 0u);
    // The form has ended: every further walk goes straight to the end step.
    ASSERT_TRUE(wav.scanDFF(take));
    EXPECT_EQ(ends, 2);
}

TEST(DffWalk, CallbackFailureFailsTheWalk) {
    TempDir dir;
    WAV wav;
    ASSERT_TRUE(wav.open(dir.write("x.dff", dffForm(kHead + kSound)), false));
    const uint64_t formLeft = wav.formLeft;
    DffCallback refuse = [](std::istream&, uint64_t&) { return false; };
    EXPECT_FALSE(wav.scanDFF(refuse));
    EXPECT_EQ(wav.dsdLeft, 16u);
    EXPECT_EQ(wav.formLeft, formLeft - kHead.size() - 12);
}

}  // namespace
