// WAV::open over files written at test time by independent tools (sox, flac,
// ffmpeg, mutagen), read back to the values the tools were told to write.
// DSF and DSDIFF audio has no writer on the system: those files come from the
// byte builders, mutagen adds their tags, ffprobe checks the builders.
#include "open_support.h"

using namespace opentest;

namespace {

// Builds the format word the reader should report by setting channels, merging the sample code and
// setting the rate on a fresh StreamFormat; e.g. word(2, SAMPLE_PCM16, 44100) is what a sox 16-bit
// stereo 44100 file should open as.
uint64_t word(int channels, uint64_t sample, uint64_t rate) {
    KALDO::StreamFormat f;
    f.setChannels(channels);
    f.merge(sample);
    f.setSampleRate(rate);
    return f.word;
}

// Models the outFormat that open gives when asked to widen: integer PCM under 32 bits with one or
// two channels becomes 32-bit stereo at the same rate, e.g. 16-bit mono 48000 becomes PCM32 stereo
// 48000, while float, 32-bit or 6-channel 24-bit words come back unchanged.
uint64_t widened(uint64_t stored) {
    KALDO::StreamFormat f{stored};
    if (f.isIntegerPCM() && f.bitsPerSample() < 32 && f.channels() <= 2) {
        f.merge(KALDO::SAMPLE_PCM32);
        f.setChannels(2);
    }
    return f.word;
}

// Float maps to FLOAT32 whatever the bit count, since every float case uses 32 bits; any integer
// width other than 8, 16 or 24 maps to PCM32.
uint64_t sampleCode(int bits, bool isFloat) {
    if (isFloat)
        return KALDO::SAMPLE_FLOAT32;
    switch (bits) {
    case 8:
        return KALDO::SAMPLE_PCM8;
    case 16:
        return KALDO::SAMPLE_PCM16;
    case 24:
        return KALDO::SAMPLE_PCM24;
    default:
        return KALDO::SAMPLE_PCM32;
    }
}

// Single quotes make the shell pass a path as one argument, which matters for names with spaces
// such as "12 none.flac".
std::string q(const std::string& path) {
    return "'" + path + "'";
}

// A short sine written by sox; `encoding` as sox spells it ("" = signed).
std::string soxFile(const TempDir& dir, const std::string& name, int rate, int bits, int channels,
                    const std::string& encoding = "", bool comment = false) {
    const std::string out = dir / name;
    std::string cmd = "sox -n -r " + std::to_string(rate) + " -b " + std::to_string(bits) +
                      " -c " + std::to_string(channels);
    if (!encoding.empty())
        cmd += " -e " + encoding;
    // Without a comment requested, sox gets an empty one so the file carries no text of its own;
    // CommentOrNameBeforeComm asks for the comment to get a COMT chunk.
    if (!comment)
        cmd += " --comment ''";
    // EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
    // void; a failure still reports the command.
    EXPECT_TRUE(run(cmd + " " + q(out) + " synth 0.05 sine 440")) << cmd;
    return out;
}

bool python(const std::string& script) {
    // The script sits inside double quotes on the shell line, so the scripts below use only single
    // quotes for their string literals.
    const std::string cmd = std::string(TEST_PYTHON) + " -c \"" + script + "\"";
    return run(cmd);
}

struct PcmCase {
    const char* container;  // "wav", "aiff", "flac"
    int rate;
    int bits;
    int channels;
    const char* encoding;
};

class ToolPcm : public ::testing::TestWithParam<PcmCase> {};

TEST_P(ToolPcm, FormatAsWritten) {
    const PcmCase& c = GetParam();
    TempDir dir;
    const std::string ext = c.container;
    std::string path;
    // FLAC cases go through a sox WAV first and are encoded by the flac tool; the output is still
    // named "in.flac", so the expected title "in" holds for every container.
    if (ext == "flac") {
        const std::string wav = soxFile(dir, "in.wav", c.rate, c.bits, c.channels, c.encoding);
        path = dir / "in.flac";
        ASSERT_TRUE(run("flac -s -f -o " + q(path) + " " + q(wav)));
    } else {
        path = soxFile(dir, "in." + ext, c.rate, c.bits, c.channels, c.encoding);
    }
    const bool isFloat = std::string(c.encoding) == "float";
    const uint64_t expected = word(c.channels, sampleCode(c.bits, isFloat), c.rate);
    // Each file is opened twice: as stored, where outFormat must equal format, and widened, where
    // outFormat must equal widened(expected).
    for (bool widen : {false, true}) {
        SCOPED_TRACE(widen ? "widened" : "as stored");
        WAV wav;
        ASSERT_TRUE(wav.open(path, widen));
        EXPECT_EQ(wav.type, ext == "wav" ? FILE_WAV : ext == "aiff" ? FILE_AIFF : FILE_FLAC);
        EXPECT_EQ(wav.format.word, expected) << std::hex << wav.format.word;
        const uint64_t out = widen ? widened(expected) : expected;
        EXPECT_EQ(wav.outFormat.word, out) << std::hex << wav.outFormat.word;
        // The flag is set only when widening changed the word: wav 44100 16-bit stereo gives true,
        // wav 48000 float stereo gives false because the word stays the same.
        EXPECT_EQ(wav.pcm2ch32b, widen && out != expected);
        // The sox files carry no title, so the reader falls back to the file's stem.
        EXPECT_EQ(wav.title, "in");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sox, ToolPcm,
    ::testing::Values(PcmCase{"wav", 44100, 16, 2, ""}, PcmCase{"wav", 48000, 16, 1, ""},
                      PcmCase{"wav", 96000, 24, 2, ""}, PcmCase{"wav", 44100, 8, 2, "unsigned"},
                      PcmCase{"wav", 192000, 32, 2, ""}, PcmCase{"wav", 48000, 24, 6, ""},
                      PcmCase{"wav", 88200, 16, 4, ""}, PcmCase{"wav", 48000, 32, 2, "float"},
                      PcmCase{"wav", 44100, 32, 1, "float"}, PcmCase{"aiff", 44100, 16, 2, ""},
                      PcmCase{"aiff", 48000, 24, 2, ""}, PcmCase{"aiff", 96000, 32, 1, ""},
                      PcmCase{"aiff", 44100, 8, 1, ""}, PcmCase{"aiff", 176400, 16, 2, ""},
                      PcmCase{"flac", 44100, 16, 2, ""}, PcmCase{"flac", 96000, 24, 2, ""},
                      PcmCase{"flac", 48000, 16, 1, ""}, PcmCase{"flac", 44100, 8, 2, "unsigned"},
                      PcmCase{"flac", 48000, 24, 6, ""}, PcmCase{"flac", 44100, 32, 2, ""}),
    [](const ::testing::TestParamInfo<PcmCase>& info) {
        const PcmCase& c = info.param;
        // Names each case from its fields, e.g. {"wav", 48000, 32, 2, "float"} becomes
        // "wav_48000_32f_2".
        return std::string(c.container) + "_" + std::to_string(c.rate) + "_" +
               std::to_string(c.bits) + (std::string(c.encoding) == "float" ? "f" : "") + "_" +
               std::to_string(c.channels);
    });

TEST(ToolWav, FfmpegFloatIsExtensibleFloat) {
    TempDir dir;
    const std::string in = soxFile(dir, "in.wav", 48000, 16, 2);
    const std::string out = dir / "float.wav";
    ASSERT_TRUE(run("ffmpeg -v error -y -i " + q(in) + " -c:a pcm_f32le " + q(out)));
    // Bytes 20 and 21 are the fmt chunk's format tag (12 bytes of RIFF header plus 8 of chunk
    // header); FE FF is the little-endian WAVE_FORMAT_EXTENSIBLE tag, so this checks the float
    // arrives through the extensible path.
    ASSERT_EQ(readFile(out).substr(20, 2), std::string("\xFE\xFF", 2));
    WAV wav;
    ASSERT_TRUE(wav.open(out, true));
    EXPECT_EQ(wav.format.word, word(2, KALDO::SAMPLE_FLOAT32, 48000));
    // Float is not integer PCM, so widening leaves the word alone and the flag stays false.
    EXPECT_FALSE(wav.pcm2ch32b);
}

TEST(ToolWav, FfmpegAlawRefused) {
    TempDir dir;
    const std::string in = soxFile(dir, "in.wav", 8000, 16, 1);
    const std::string out = dir / "alaw.wav";
    ASSERT_TRUE(run("ffmpeg -v error -y -i " + q(in) + " -c:a pcm_alaw " + q(out)));
    // Records collects the reader's messages; exactly one refusal message is expected, with
    // nothing else logged.
    Records records;
    WAV wav;
    EXPECT_FALSE(wav.open(out, false));
    EXPECT_EQ(records.all(), std::vector<std::string>{"Not a WAVEfmt format"});
}

TEST(ToolWav, FfmpegRiffInfoTitle) {
    TempDir dir;
    const std::string in = soxFile(dir, "in.wav", 44100, 16, 2);
    const std::string out = dir / "info.wav";
    ASSERT_TRUE(run("ffmpeg -v error -y -i " + q(in) +
                    " -fflags +bitexact -metadata title=Song -metadata track=7 " + q(out)));
    WAV wav;
    ASSERT_TRUE(wav.open(out, false));
    EXPECT_EQ(wav.title, "Song");
    // ffmpeg writes the track as IPRT, which is not a track entry.
    EXPECT_EQ(wav.track, 0);
    EXPECT_EQ(wav.format.word, word(2, KALDO::SAMPLE_PCM16, 44100));
}

TEST(ToolWav, MutagenLeadingTags) {
    TempDir dir;
    for (int version : {3, 4}) {
        SCOPED_TRACE(version);
        const std::string path = soxFile(dir, "lead" + std::to_string(version) + ".wav", 44100, 16, 2);
        // Version 3 writes the title as Latin-1 (encoding 0) and version 4 as UTF-8 (encoding 3);
        // the same ID3() save puts the tag ahead of the WAV data.
        ASSERT_TRUE(python("from mutagen.id3 import ID3, TIT2, TRCK; t = ID3(); "
                           "t.add(TIT2(encoding=" + std::string(version == 3 ? "0" : "3") +
                           ", text='Song')); t.add(TRCK(encoding=0, text='6/10')); t.save('" +
                           path + "', v2_version=" + std::to_string(version) + ")"));
        WAV wav;
        ASSERT_TRUE(wav.open(path, false));
        EXPECT_EQ(wav.type, FILE_WAV);
        // The title keeps a trailing NUL, five bytes in all; comparing hex makes that byte visible
        // on failure.
        EXPECT_EQ(hex(wav.title), hex(std::string("Song\0", 5)));
        // The track text "6/10" yields the number before the slash.
        EXPECT_EQ(wav.track, 6);
    }
}

TEST(ToolAiff, CommentOrNameBeforeComm) {
    TempDir dir;
    const std::string soxAiff = soxFile(dir, "comt.aiff", 44100, 16, 2, "", true);
    // Offset 12 is the first chunk after the FORM header, so the comment chunk (COMT from sox,
    // NAME from ffmpeg) comes before COMM, and the reader must skip it to find the format.
    ASSERT_EQ(readFile(soxAiff).substr(12, 4), "COMT");
    const std::string ffAiff = dir / "name.aiff";
    ASSERT_TRUE(run("ffmpeg -v error -y -i " + q(soxAiff) + " -metadata title=Song " + q(ffAiff)));
    ASSERT_EQ(readFile(ffAiff).substr(12, 4), "NAME");
    for (const std::string& path : {soxAiff, ffAiff}) {
        SCOPED_TRACE(path);
        WAV wav;
        ASSERT_TRUE(wav.open(path, false));
        EXPECT_EQ(wav.type, FILE_AIFF);
        EXPECT_EQ(wav.format.word, word(2, KALDO::SAMPLE_PCM16, 44100));
    }
}

// mutagen writes ID3v2.4 unless told otherwise; only v2.3 counts inside AIFF,
// DSF and DSDIFF.
TEST(ToolTags, MutagenId3InsideContainers) {
    // An empty bytes field means sox writes an AIFF file; otherwise the builders' DSF or DSDIFF
    // bytes are written as given.
    struct Row {
        const char* name;
        const char* module;
        std::string bytes;
    };
    TempDir dir;
    const std::vector<Row> rows = {
        {"a.aiff", "mutagen.aiff.AIFF", ""},
        {"d.dsf", "mutagen.dsf.DSF", dsfFile(2, 2822400, 4096 * 8, 4096, std::string(8192, '\x69'))},
        {"d.dff", "mutagen.dsdiff.DSDIFF",
         dffForm(dffHead(2822400, 2) + dffChunk("DSD ", std::string(64, '\x69')))},
    };
    for (const Row& r : rows) {
        for (int version : {3, 4}) {
            SCOPED_TRACE(std::string(r.name) + " v2." + std::to_string(version));
            std::string name = "v";
            name += std::to_string(version);
            name += r.name;
            // Names are prefixed by version, e.g. "v3d.dsf" and "v4d.dsf", so each version gets
            // its own file.
            const std::string path = r.bytes.empty() ? soxFile(dir, name, 44100, 16, 2)
                                                     : dir.write(name, r.bytes);
            ASSERT_TRUE(python("import mutagen.aiff, mutagen.dsf, mutagen.dsdiff; "
                               "from mutagen.id3 import TIT2, TRCK; f = " + std::string(r.module) +
                               "('" + path + "'); f.add_tags(); "
                               "f.tags.add(TIT2(encoding=0, text='Song')); "
                               "f.tags.add(TRCK(encoding=0, text='4/9')); f.save(v2_version=" +
                               std::to_string(version) + ")"));
            WAV wav;
            ASSERT_TRUE(wav.open(path, false));
            const std::string stem = std::filesystem::path(name).stem().string();
            // A v2.4 tag is ignored in these containers, so the title falls back to the stem, e.g.
            // "v4d", and the track stays 0.
            EXPECT_EQ(wav.title, version == 3 ? "Song" : stem);
            EXPECT_EQ(wav.track, version == 3 ? 4 : 0);
        }
    }
}

TEST(ToolTags, FlacVorbisComments) {
    struct Row {
        const char* file;
        std::string tags;
        std::string title;
        int32_t track;
    };
    // Key case does not matter, a repeated TITLE keeps the last value, and with no TRACKNUMBER the
    // track comes from leading digits in the title or, with no title, in the stem: "12 none" gives
    // 12, "08 Digits" gives 8.
    const std::vector<Row> rows = {
        {"a.flac", "-T TITLE=Song -T TRACKNUMBER=07/12", "Song", 7},
        {"b.flac", "-T title=lower -T TrackNumber=3", "lower", 3},
        {"c.flac", "-T TITLE=First -T TITLE=Second", "Second", 0},
        {"12 none.flac", "", "12 none", 12},
        {"d.flac", "-T 'TITLE=08 Digits'", "08 Digits", 8},
    };
    TempDir dir;
    const std::string in = soxFile(dir, "in.wav", 44100, 16, 2);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.file);
        const std::string path = dir / r.file;
        // The tags are pasted unquoted, so row d quotes its own value to keep the space inside one
        // argument.
        ASSERT_TRUE(run("flac -s -f " + r.tags + " -o " + q(path) + " " + q(in)));
        WAV wav;
        ASSERT_TRUE(wav.open(path, false));
        EXPECT_EQ(wav.title, r.title);
        EXPECT_EQ(wav.track, r.track);
    }
}

// mutagen stores UTF-8 text as UTF-16 with a byte-order mark in a v2.3 tag;
// AIFF reads it (mark included), DSF and DSDIFF do not.
TEST(ToolTags, MutagenUtf16Title) {
    TempDir dir;
    // AIFF keeps the UTF-8 form with its EF BB BF mark; for DSF the title falls back to the stem
    // "u" of "u.dsf".
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"mutagen.aiff.AIFF", "\xEF\xBB\xBFSong"},
        {"mutagen.dsf.DSF", "u"},
    };
    for (const auto& [module, title] : rows) {
        SCOPED_TRACE(module);
        const std::string path = module == "mutagen.aiff.AIFF"
            ? soxFile(dir, "u.aiff", 44100, 16, 2)
            : dir.write("u.dsf", dsfFile(2, 2822400, 4096 * 8, 4096, std::string(8192, '\x69')));
        ASSERT_TRUE(python("import mutagen.aiff, mutagen.dsf; from mutagen.id3 import TIT2; f = " +
                           module + "('" + path + "'); f.add_tags(); "
                           "f.tags.add(TIT2(encoding=1, text='Song')); f.save(v2_version=3)"));
        WAV wav;
        ASSERT_TRUE(wav.open(path, false));
        EXPECT_EQ(hex(wav.title), hex(title));
    }
}

// FLAC's own tags replace what a leading ID3v2 tag gave, even when empty.
TEST(ToolTags, FlacBehindLeadingId3) {
    TempDir dir;
    const std::string in = soxFile(dir, "in.wav", 44100, 16, 2);
    const std::string path = dir / "tagged.flac";
    ASSERT_TRUE(run("flac -s -f -o " + q(path) + " " + q(in)));
    ASSERT_TRUE(python("from mutagen.id3 import ID3, TIT2, TRCK; t = ID3(); "
                       "t.add(TIT2(encoding=0, text='Id3')); t.add(TRCK(encoding=0, text='5')); "
                       "t.save('" + path + "', v2_version=3)"));
    // Checks that mutagen put the ID3 tag at the front of the FLAC file, so the open really has to
    // pass over it.
    ASSERT_EQ(readFile(path).substr(0, 3), "ID3");
    WAV wav;
    ASSERT_TRUE(wav.open(path, false));
    EXPECT_EQ(wav.type, FILE_FLAC);
    // The stem "tagged" and track 0 show that the ID3 "Id3" and "5" were dropped once the FLAC's
    // own, empty, tags were read.
    EXPECT_EQ(wav.title, "tagged");
    EXPECT_EQ(wav.track, 0);
    EXPECT_EQ(wav.format.word, word(2, KALDO::SAMPLE_PCM16, 44100));
}

TEST(ToolTags, FfmpegMp4Title) {
    TempDir dir;
    const std::string path = dir / "t.m4a";
    ASSERT_TRUE(run("ffmpeg -v error -y -f lavfi -i sine=f=440:d=0.05 -ac 2 -c:a alac "
                    "-metadata title=Song -metadata track=5/12 " + q(path)));
    WAV wav;
    ::testing::internal::CaptureStdout();
    const bool ok = wav.open(path, false);
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ok);
    // Open succeeds for ALAC in MP4 without a known type or format word, yet still returns the
    // title, and the track 5 taken from "5/12".
    EXPECT_EQ(wav.type, FILE_NONE);
    EXPECT_EQ(wav.format.word, 0u);
    EXPECT_EQ(wav.title, "Song");
    EXPECT_EQ(wav.track, 5);
}

// The DSD builders write what an independent reader takes for DSD.
TEST(ToolDsd, BuildersAgreeWithFfprobe) {
    TempDir dir;
    const std::string dsf =
        dir.write("b.dsf", dsfFile(2, 2822400, 4096 * 8, 4096, std::string(8192, '\x69')));
    const std::string dff =
        dir.write("b.dff", dffForm(dffHead(5644800, 2) + dffChunk("DSD ", std::string(64, '\x69'))));
    const std::string out = dir / "probe.txt";
    const std::string probe =
        "ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of csv=p=0 ";
    // The subshell sends both probes into one file, the second appended, so a single string
    // comparison covers both builders.
    ASSERT_TRUE(run("(" + probe + q(dsf) + " > " + q(out) + " && " + probe + q(dff) + " >> " +
                    q(out) + ")"));
    // ffprobe gives the DSD rates divided by 8: 2822400 / 8 = 352800 for the DSF, stored LSB first
    // and planar, and 5644800 / 8 = 705600 for the DSDIFF, stored MSB first.
    EXPECT_EQ(readFile(out), "dsd_lsbf_planar,352800,2\ndsd_msbf,705600,2\n");
    WAV wav;
    ASSERT_TRUE(wav.open(dsf, false));
    EXPECT_EQ(wav.format.sampleRate(), 2822400u);
    WAV wav2;
    ASSERT_TRUE(wav2.open(dff, false));
    EXPECT_EQ(wav2.format.sampleRate(), 5644800u);
}

}  // namespace
