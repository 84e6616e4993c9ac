// What the readers deliver for files made by the independent tools (sox,
// flac, ffmpeg, mutagen) and by the DSD builders, against the descriptions
// recorded in delivered_bytes.txt: every delivered byte, block size, result,
// title, track, format word and record, with and without widening and at
// several request sizes. A change of the readers that alters any of them
// shows here, file by file.
//
// The recorded lines name the digest of each input file; where a tool of
// another version writes other bytes, the row is skipped, not failed.
// AUDIO_RECORD_DELIVERED=1 writes the file anew from the build under test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "delivered_digest.h"
#include "dsd_builder.h"
#include "read_helpers.h"

namespace {

// Resolved from __FILE__, so the table sits next to this source file; SetUpTestSuite reads it and
// TearDownTestSuite rewrites it through this same path.
const std::filesystem::path kRecorded = std::filesystem::path(__FILE__).parent_path() / "delivered_bytes.txt";

// Noise reaches every sample value; -R makes sox repeat it exactly.
std::string sox(const std::string& format, int rate, int channels, const std::string& out)
{
    // With format "-e signed -b 16", rate 44100, 2 channels and out "x.wav" this gives "sox -R -n
    // -r 44100 -c 2 -e signed -b 16 --comment '' x.wav synth 0.3 whitenoise vol 0.9": the format
    // options sit after -n, so they describe the output file, and sox picks the container from the
    // out name's extension.
    return "sox -R -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) + " " + format
           + " --comment '' " + out + " synth 0.3 whitenoise vol 0.9";
}

std::string python(const std::string& script)
{
    // The script is wrapped in double quotes for the shell, so every script passed here may quote
    // only with single quotes.
    return std::string(TEST_PYTHON) + " -c \"" + script + "\"";
}

std::string mutagenTags(const std::string& module, const std::string& file, const std::string& frames,
                        int version = 3)
{
    // All three mutagen modules are imported, so module may name any of their classes. The frames
    // statements are spliced in front of " f.save(...)", so they must end with ';'. The version
    // goes to v2_version and defaults to ID3v2.3.
    return python("import mutagen.aiff, mutagen.dsf, mutagen.dsdiff; from mutagen.id3 import TIT2, TRCK, APIC; f = "
                  + module + "('" + file + "'); f.add_tags(); " + frames + " f.save(v2_version="
                  + std::to_string(version) + ")");
}

std::string leadingTag(const std::string& file, int version)
{
    // Writes a tag with TIT2 'Lead' and TRCK '6/10' into the named file through ID3.save, which
    // puts it at the file's start. Text encoding 0 (Latin-1) is used for v2.3 and 3 (UTF-8) for
    // v2.4, since v2.3 has no UTF-8 encoding.
    return python("from mutagen.id3 import ID3, TIT2, TRCK; t = ID3(); t.add(TIT2(encoding=" + std::string(version == 3 ? "0" : "3")
                  + ", text='Lead')); t.add(TRCK(encoding=0, text='6/10')); t.save('" + file
                  + "', v2_version=" + std::to_string(version) + ")");
}

// Each statement ends with ';' so the string can go straight into mutagenTags' frames argument.
const char* const kTitleTrack = "f.tags.add(TIT2(encoding=0, text='Song')); f.tags.add(TRCK(encoding=0, text='4/9'));";

struct Made {
    // The file's name in the fixture folder; with '.' turned into '_' it is also the test's
    // parameter name.
    const char* name;
    std::string command;  // run in the fixture folder; empty for the DSD builders
};

// The order is load-bearing: later commands copy or convert earlier outputs. For example
// w_ffmpeg_f32.wav is made from w_s16_stereo.wav, f_lead4.flac from f_picture.flac, and
// d_tagged.dsf from the builder's d_stereo.dsf. SetUpTestSuite runs them in this order.
std::vector<Made> madeFiles()
{
    // A new entry needs a row in delivered_bytes.txt, or its test fails. An entry whose command
    // reads another file must come after that file's entry.
    return {
        {"w_u8_mono.wav", sox("-e unsigned -b 8", 8000, 1, "w_u8_mono.wav")},
        {"w_u8_stereo.wav", sox("-e unsigned -b 8", 44100, 2, "w_u8_stereo.wav")},
        {"w_s16_stereo.wav", sox("-e signed -b 16", 44100, 2, "w_s16_stereo.wav")},
        {"w_s16_mono.wav", sox("-e signed -b 16", 48000, 1, "w_s16_mono.wav")},
        {"w_s24_stereo.wav", sox("-e signed -b 24", 96000, 2, "w_s24_stereo.wav")},
        {"w_s24_mono.wav", sox("-e signed -b 24", 192000, 1, "w_s24_mono.wav")},
        {"w_s32_stereo.wav", sox("-e signed -b 32", 44100, 2, "w_s32_stereo.wav")},
        {"w_f32_stereo.wav", sox("-e float -b 32", 48000, 2, "w_f32_stereo.wav")},
        {"w_s16_6ch.wav", sox("-e signed -b 16", 48000, 6, "w_s16_6ch.wav")},
        {"w_s24_4ch.wav", sox("-e signed -b 24", 88200, 4, "w_s24_4ch.wav")},
        {"w_plain24.wav", sox("-t wavpcm -e signed -b 24", 44100, 2, "w_plain24.wav")},
        {"w_ffmpeg_f32.wav", "ffmpeg -v error -y -i w_s16_stereo.wav -c:a pcm_f32le w_ffmpeg_f32.wav"},
        {"w_ffmpeg_s24.wav", "ffmpeg -v error -y -i w_s24_stereo.wav -c:a pcm_s24le w_ffmpeg_s24.wav"},
        {"w_ffmpeg_info.wav", "ffmpeg -v error -y -i w_s16_stereo.wav -fflags +bitexact -metadata title=Song "
                              "-metadata track=7 w_ffmpeg_info.wav"},
        {"w_lead3.wav", "cp w_s16_stereo.wav w_lead3.wav && " + leadingTag("w_lead3.wav", 3)},
        {"w_lead4.wav", "cp w_s16_mono.wav w_lead4.wav && " + leadingTag("w_lead4.wav", 4)},
        {"a_s8_mono.aiff", sox("-e signed -b 8", 44100, 1, "a_s8_mono.aiff")},
        {"a_s16_stereo.aiff", sox("-e signed -b 16", 44100, 2, "a_s16_stereo.aiff")},
        {"a_s16_mono.aiff", sox("-e signed -b 16", 44100, 1, "a_s16_mono.aiff")},
        {"a_s16_22k.aiff", sox("-e signed -b 16", 22050, 1, "a_s16_22k.aiff")},
        {"a_s24_stereo.aiff", sox("-e signed -b 24", 48000, 2, "a_s24_stereo.aiff")},
        {"a_s24_mono.aiff", sox("-e signed -b 24", 96000, 1, "a_s24_mono.aiff")},
        {"a_s32_stereo.aiff", sox("-e signed -b 32", 44100, 2, "a_s32_stereo.aiff")},
        {"a_s16_6ch.aiff", sox("-e signed -b 16", 48000, 6, "a_s16_6ch.aiff")},
        {"a_comt.aiff", "sox -R -n -r 44100 -c 2 -b 16 a_comt.aiff synth 0.3 whitenoise vol 0.9"},
        {"a_ffmpeg_name.aiff", "ffmpeg -v error -y -i a_s16_stereo.aiff -fflags +bitexact -metadata title=Song "
                               "a_ffmpeg_name.aiff"},
        {"a_tagged.aiff", "cp a_s24_stereo.aiff a_tagged.aiff && "
                              + mutagenTags("mutagen.aiff.AIFF", "a_tagged.aiff", kTitleTrack)},
        {"a_utf16.aiff", "cp a_s16_stereo.aiff a_utf16.aiff && "
                             + mutagenTags("mutagen.aiff.AIFF", "a_utf16.aiff",
                                           "f.tags.add(TIT2(encoding=1, text='Song'));")},
        {"a_v24.aiff", "cp a_s16_stereo.aiff a_v24.aiff && "
                           + mutagenTags("mutagen.aiff.AIFF", "a_v24.aiff", kTitleTrack, 4)},
        {"a_picture.aiff", "cp a_s16_mono.aiff a_picture.aiff && "
                               + mutagenTags("mutagen.aiff.AIFF", "a_picture.aiff",
                                             "f.tags.add(TIT2(encoding=0, text='Pic')); f.tags.add(APIC(encoding=0, "
                                             "mime='image/png', type=3, desc='', data=bytes(range(256))*300));")},
        {"f_s8_stereo.flac", "flac -s -f -o f_s8_stereo.flac w_u8_stereo.wav"},
        {"f_s16_stereo.flac", "flac -s -f -T TITLE=Song -T TRACKNUMBER=07/12 -o f_s16_stereo.flac w_s16_stereo.wav"},
        {"f_s16_mono.flac", "flac -s -f -o f_s16_mono.flac w_s16_mono.wav"},
        {"f_s24_stereo.flac", "flac -s -f -o f_s24_stereo.flac w_s24_stereo.wav"},
        {"f_s24_mono.flac", "flac -s -f -o f_s24_mono.flac w_s24_mono.wav"},
        {"f_s32_stereo.flac", "flac -s -f -o f_s32_stereo.flac w_s32_stereo.wav"},
        {"f_s16_6ch.flac", "flac -s -f -o f_s16_6ch.flac w_s16_6ch.wav"},
        {"f_sox.flac", sox("-e signed -b 24", 48000, 2, "f_sox.flac")},
        {"f_piped.flac", "sox w_s16_stereo.wav -t raw - | flac -s --force-raw-format --endian=little --sign=signed "
                         "--channels=2 --bps=16 --sample-rate=44100 -c - > f_piped.flac"},
        {"f_lead3.flac", "cp f_s16_mono.flac f_lead3.flac && " + leadingTag("f_lead3.flac", 3)},
        {"f_picture.flac", "head -c 3000 /dev/zero > cover.png && flac -s -f -T TITLE=Pic "
                           "'--picture=3|image/png|cover|16x16x24|cover.png' -o f_picture.flac w_s16_stereo.wav"},
        {"f_bare.flac", "flac -s -f --no-padding --no-seektable -T TITLE=Bare -o f_bare.flac w_s16_mono.wav"},
        {"f_lead4.flac", "cp f_picture.flac f_lead4.flac && " + leadingTag("f_lead4.flac", 4)},
        {"m_alac.m4a", "ffmpeg -v error -y -f lavfi -i sine=f=440:d=0.05 -ac 2 -c:a alac -fflags +bitexact "
                       "-metadata title=Song -metadata track=5/12 m_alac.m4a"},
        {"d_stereo.dsf", ""},
        {"d_mono.dsf", ""},
        {"d_six.dsf", ""},
        {"d_tagged.dsf", "cp d_stereo.dsf d_tagged.dsf && " + mutagenTags("mutagen.dsf.DSF", "d_tagged.dsf", kTitleTrack)},
        {"d_stereo.dff", ""},
        {"d_four.dff", ""},
        {"d_tagged.dff", "cp d_stereo.dff d_tagged.dff && "
                             + mutagenTags("mutagen.dsdiff.DSDIFF", "d_tagged.dff", kTitleTrack)},
        {"d_lead3.dff", "cp d_four.dff d_lead3.dff && " + leadingTag("d_lead3.dff", 3)},
    };
}

// The DSD files, which no tool on the system writes; fixed seeds.
void buildDsd(const readtest::TempDir& dir)
{
    using dsdtest::randomBits;
    // Each builder call has its own seed, so the five files differ from one another but are the
    // same on every run. buildDsd runs before the commands because d_tagged.dsf, d_tagged.dff and
    // d_lead3.dff copy its files.
    readtest::writeFile(dir / "d_stereo.dsf", dsdtest::buildDsf(randomBits(2, 3 * 4096 * 8 + 8 * 100 + 5, 1)));
    readtest::writeFile(dir / "d_mono.dsf", dsdtest::buildDsf(randomBits(1, 2 * 4096 * 8 + 3, 2)));
    readtest::writeFile(dir / "d_six.dsf", dsdtest::buildDsf(randomBits(6, 5000, 3), {.block = 256}));
    readtest::writeFile(dir / "d_stereo.dff", dsdtest::buildDff(randomBits(2, 8 * 70001, 4)));
    readtest::writeFile(dir / "d_four.dff", dsdtest::buildDff(randomBits(4, 8 * 3001, 5), {.tag = true}));
}

// name -> (input digest, description)
using Recorded = std::map<std::string, std::pair<std::string, std::string>>;

// Missing file: the stream fails, getline returns false at once, and the map comes back empty, so
// every test then fails on its missing row.
Recorded readRecorded()
{
    Recorded rows;
    std::ifstream in(kRecorded);
    std::string line;
    while (std::getline(in, line)) {
        // If a is npos, a + 1 wraps to 0 and the second find also finds no tab, so the check below
        // still skips the line.
        const size_t a = line.find('\t'), b = line.find('\t', a + 1);
        if (a == std::string::npos || b == std::string::npos) continue;
        // The description is everything after the second tab, further tabs included. A description
        // holding a newline would be split, and its tail dropped, when read back. A repeated name
        // keeps its last line.
        rows[line.substr(0, a)] = {line.substr(a + 1, b - a - 1), line.substr(b + 1)};
    }
    return rows;
}

// The four static members are shared by every parameter of the suite: SetUpTestSuite fills them
// once before the first test, each test adds its fresh row, and TearDownTestSuite writes the rows
// out.
class Delivered : public ::testing::TestWithParam<Made> {
protected:
    static void SetUpTestSuite()
    {
        // Kept on the heap so the one folder outlives each test and is released only in
        // TearDownTestSuite.
        dir = new readtest::TempDir;
        buildDsd(*dir);
        for (const Made& m : madeFiles())
            if (!m.command.empty()) made[m.name] = readtest::run("cd " + (*dir / "") + " && " + m.command);
        recorded = readRecorded();
    }
    static void TearDownTestSuite()
    {
        // Rewrites only when AUDIO_RECORD_DELIVERED is set. The rows come out sorted by name
        // because fresh is a std::map. Only files whose test ran are in fresh, so recording under
        // a test filter writes just those rows.
        if (std::getenv("AUDIO_RECORD_DELIVERED") != nullptr) {
            std::ofstream out(kRecorded, std::ios::trunc);
            for (const auto& [name, row] : fresh) out << name << '\t' << row.first << '\t' << row.second << '\n';
        }
        delete dir;
        dir = nullptr;
    }

    static readtest::TempDir* dir;
    // File name to whether its command succeeded.
    static std::map<std::string, bool> made;
    static Recorded recorded;
    // Rows measured in this run, written out only in recording mode.
    static Recorded fresh;
};

// Out-of-class definitions the non-inline static members need to link.
readtest::TempDir* Delivered::dir = nullptr;
std::map<std::string, bool> Delivered::made;
Recorded Delivered::recorded;
Recorded Delivered::fresh;

TEST_P(Delivered, AsRecorded)
{
    const Made& m = GetParam();
    if (!m.command.empty()) {
        // Only asked for files with a command; operator[] would otherwise insert false for a
        // builder file.
        ASSERT_TRUE(made[m.name]) << m.command;
    }
    const std::string path = *dir / m.name;
    const readtest::Bytes bytes = readtest::readFile(path);
    ASSERT_FALSE(bytes.empty());
    // The first 16 characters of the SHA-256 text; they stand for the input bytes when the row is
    // compared.
    const std::string input = digesttest::Sha256::of(bytes.data(), bytes.size()).substr(0, 16);
    // The description names the file by its path; the folder differs per run.
    const std::string description = digesttest::describe(path);
    // Stored before the recording check so that a recording run captures every file.
    fresh[m.name] = {input, description};
    if (std::getenv("AUDIO_RECORD_DELIVERED") != nullptr) return;

    const auto row = recorded.find(m.name);
    // A missing row is a failure, not a skip, so a file newly added to madeFiles needs one
    // recording run.
    ASSERT_NE(row, recorded.end()) << m.name << " is not in " << kRecorded;
    // A different digest means the input bytes changed, so the recorded description says nothing
    // about them.
    if (row->second.first != input) {
        GTEST_SKIP() << "the tool wrote other bytes than when the row was recorded (another version?)";
    }
    EXPECT_EQ(description, row->second.second);
}

INSTANTIATE_TEST_SUITE_P(Files, Delivered, ::testing::ValuesIn(madeFiles()), [](const auto& info) {
    // Parameter names may hold only letters, digits and '_': "w_u8_mono.wav" becomes
    // "w_u8_mono_wav". Two file names differing only in '.' against '_' would clash.
    std::string name = info.param.name;
    for (char& c : name)
        if (c == '.') c = '_';
    return name;
});

}  // namespace
