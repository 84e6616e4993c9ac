// The tag walks, one block of rows per walk: tag bytes in a minimal container
// → open result, title bytes and track.
#include "open_support.h"

#include <algorithm>

#include "TagText.h"
#include "read_helpers.h"

using namespace opentest;

namespace {

struct TagCase {
    const char* name;
    const char* file;
    std::string bytes;
    bool ok;
    std::string title;
    int32_t track;
};

// gtest prints a parameter through this overload in failure messages; printing only the row name
// keeps the long byte strings of the file out of the output.
void PrintTo(const TagCase& c, std::ostream* os) {
    *os << c.name;
}

// An SSND chunk with offset 0, block size 0 and 4 zero bytes, which is one frame of the 16-bit
// stereo that comm44k(2, 16) declares.
const std::string kSsnd = aiffChunk("SSND", B().u32be(0).u32be(0).zeros(4));
// COMM and the sound chunk come first, so any chunk given here, the ID3 one included, stands
// behind the audio.
std::string aiffWith(const std::string& chunks) {
    return aiffFile(comm44k(2, 16) + kSsnd + chunks);
}
std::string aiffId3(const std::string& tag) {
    return aiffWith(aiffChunk("ID3 ", tag));
}
// The 4 zero bytes of the data chunk come before the given chunks, so LIST and ID3 chunks are met
// only behind the audio.
std::string wavWith(const std::string& chunks) {
    return wavFile(1, 2, 44100, 4, 16, riffChunk("data", std::string(4, '\0')) + chunks);
}
// A LIST chunk whose form type is INFO, holding the given subchunks as they are.
std::string info(const std::string& entries) {
    return riffChunk("LIST", B().id("INFO").raw(entries));
}
std::string dsfWith(const std::string& tag) {
    return dsfFile(2, 2822400, 64, 16, std::string(32, '\x69'), tag);
}
// The ftyp box holds brand "M4A " and a zero word, and moov follows it at the top level.
std::string mp4With(const std::string& moov) {
    return mp4Box("ftyp", B().id("M4A ").u32be(0)) + mp4Box("moov", moov);
}
// The udta, meta and ilst path. Meta starts with a 4-byte word that is 0 here;
// Mp4MetaVersionNotZeroSkipped shows that a nonzero word makes the walk pass the meta box by.
std::string ilst(const std::string& items) {
    return mp4Box("udta", mp4Box("meta", B().u32be(0).raw(mp4Box("ilst", items))));
}
// Each item wraps its value in a data box whose first two words are 1 and 0; Mp4DataBoxTooSmall
// and Mp4ValueLargerThanItem break exactly this layout.
std::string item(const char* type, const std::string& value) {
    return mp4Box(type, mp4Box("data", B().u32be(1).u32be(0).raw(value)));
}
// Optional BOM FF FE, each unit little-endian, then a zero unit. For example, u"Song" with the BOM
// gives 2 + 8 + 2 = 12 bytes.
std::string utf16le(const std::u16string& text, bool bom = true) {
    B b;
    if (bom)
        b.u8(0xFF).u8(0xFE);
    for (char16_t u : text)
        b.u16le(u);
    return b.u16le(0);
}

// The picture tag as a trailing AIFF ID3 chunk, with the file cut n bytes into that chunk. The
// rows add 8 to their offsets for the chunk header.
std::string aiffCut(size_t n) {
    const std::string chunk = aiffChunk("ID3 ", kPictureTag);
    return cutInto(aiffWith(chunk), chunk, n);
}

// Rows with ok false stop after the open result. A title equal to the file name without its
// extension ("x", "07 x") is what rows expect when no tag gives one. The tit2 bytes come out as
// kSongNul in the leading-tag and MP4 rows, but as "Song" in the AIFF, DSF and INFO rows.
std::vector<TagCase> cases() {
    const std::string tit2 = id3Frame("TIT2", 0, kSongNul);
    return {
        // Leading ID3v2 tag (title bytes kept as stored).
        {"LeadingTrackSlash", "x.wav", id3Tag(id3Frame("TRCK", 0, "3/12")) + wavWith(""), true, "x",
         3},
        {"LeadingTrackLeadingZero", "x.wav", id3Tag(id3Frame("TRCK", 3, "03")) + wavWith(""), true,
         "x", 3},
        {"LeadingUtf16Ignored", "x.wav", id3Tag(id3Frame("TIT2", 1, utf16le(u"Song"))) + wavWith(""),
         true, "x", 0},
        {"LeadingSizeZeroFrameThenTitle", "x.wav",
         id3Tag(B().id("TPE1").u32be(0).u16be(0).raw(tit2)) + wavWith(""), true, kSongNul, 0},
        {"LeadingTagOverridenByContainer", "x.wav",
         id3Tag(tit2) + wavWith(info(riffChunk("INAM", "Inner"))), true, "Inner", 0},

        // Embedded ID3v2.3 in AIFF.
        {"AiffTitle", "x.aiff", aiffId3(id3Tag(tit2)), true, "Song", 0},
        {"AiffTitleBeforeCommAndSsnd", "x.aiff",
         aiffFile(aiffChunk("ID3 ", id3Tag(tit2)) + comm44k(2, 16) + kSsnd), true, "Song", 0},
        {"AiffPadding1000", "x.aiff",
         aiffId3(id3Tag(tit2 + std::string(1000, '\0')) + aiffChunk("ANNO", "after")), true, "Song",
         0},
        {"AiffFrameLargerThanTag", "x.aiff",
         aiffId3(id3Tag(B().id("TIT2").u32be(50).u16be(0).u8(0).raw("Song"))), false, "", 0},
        {"AiffFrameFourBytesPastTag", "x.aiff",
         aiffId3(id3Tag(B().id("TIT2").u32be(10).u16be(0).u8(0).raw("Song0"))), false, "", 0},
        {"AiffFrameExactlyFillsTag", "x.aiff",
         aiffId3(id3Tag(B().id("TIT2").u32be(5).u16be(0).u8(0).raw("Song"))), true, "Song", 0},
        {"AiffStrayBytesAfterFrames", "x.aiff", aiffId3(id3Tag(tit2 + "TI")), false, "", 0},
        {"AiffSizeZeroFrameTakesEncodingByte", "x.aiff",
         aiffId3(id3Tag(B().id("TPE1").u32be(0).u16be(0).u8(0).raw(tit2))), true, "Song", 0},
        {"AiffUtf16TitleKeepsBom", "x.aiff", aiffId3(id3Tag(id3Frame("TIT2", 1, utf16le(u"Song")))),
         true, "\xEF\xBB\xBFSong", 0},
        {"AiffUtf16SurrogatePair", "x.aiff",
         aiffId3(id3Tag(id3Frame("TIT2", 1, utf16le(u"\U0001F3B5", false)))), true,
         "\xF0\x9F\x8E\xB5", 0},
        {"AiffUtf16TrackStoppedByBom", "x.aiff",
         aiffId3(id3Tag(id3Frame("TRCK", 1, utf16le(u"4")))), true, "x", 0},
        {"AiffV4TagIgnored", "x.aiff", aiffId3(id3Tag(id3Frame("TIT2", 0, "Vier", 4), 4)), true, "x",
         0},
        {"AiffOddChunkBeforeTag", "x.aiff",
         aiffWith(aiffChunk("ANNO", "odd") + aiffChunk("ID3 ", id3Tag(tit2))), true, "Song", 0},
        {"AiffTrack", "x.aiff", aiffId3(id3Tag(id3Frame("TRCK", 0, "11/12"))), true, "x", 11},

        // A trailing AIFF tag that the end of the file cuts short (8 bytes of
        // chunk header in front of the tag): the audio is whole, the file
        // opens with what was read before the cut.
        {"AiffCutInTagChunkHeader", "x.aiff", aiffCut(6), true, "x", 0},
        {"AiffCutInTagHeader", "x.aiff", aiffCut(8 + 6), true, "x", 0},
        {"AiffCutInTitleFrameHeader", "x.aiff", aiffCut(8 + kTitleFrameAt + 5), true, "x", 0},
        {"AiffCutInTitleText", "x.aiff", aiffCut(8 + kTitleFrameAt + 13), true, "x", 0},
        {"AiffCutInPictureFrameHeader", "x.aiff", aiffCut(8 + kPictureFrameAt + 4), true, "Song", 4},
        {"AiffCutInPicture", "x.aiff", aiffCut(8 + kPictureFrameAt + 10 + 1500), true, "Song", 4},
        {"AiffCutOneByteShortOfTagEnd", "x.aiff", aiffCut(8 + kPictureTag.size() - 1), true, "Song",
         4},

        // DSF tag where a chunk header would stand.
        {"DsfTitleAndTrack", "x.dsf",
         dsfWith(id3Tag(tit2 + id3Frame("TRCK", 0, std::string("9\0", 2)))), true, "Song", 9},
        {"DsfPaddingOfAnyLength", "x.dsf", dsfWith(id3Tag(tit2 + std::string(37, '\0'))), true,
         "Song", 0},
        {"DsfOversizeFrameSkipsRest", "x.dsf",
         dsfWith(id3Tag(tit2 + B().id("TRCK").u32be(90).u16be(0).u8(0).raw("4").str())), true,
         "Song", 0},
        {"DsfSizeZeroFrameHasNoEncodingByte", "x.dsf",
         dsfWith(id3Tag(B().id("TPE1").u32be(0).u16be(0).raw(tit2))), true, "Song", 0},
        {"DsfTagSizeBelow2Fails", "x.dsf", dsfWith(B().raw("ID3").u8(3).u8(0).u8(0).syncsafe(1).zeros(2)),
         false, "", 0},
        {"DsfV4TagIgnored", "x.dsf", dsfWith(id3Tag(id3Frame("TIT2", 0, "Vier", 4), 4)), true, "x",
         0},
        {"DsfTagLargerThanFile", "x.dsf",
         dsfWith(B().raw("ID3").u8(3).u8(0).u8(0).syncsafe(900).raw(tit2)), true, "Song", 0},

        // RIFF LIST/INFO.
        {"InfoTitle", "x.wav", wavWith(info(riffChunk("INAM", kSongNul))), true, "Song", 0},
        {"InfoEmptyTitleKeepsLeadingTitle", "x.wav",
         id3Tag(tit2) + wavWith(info(riffChunk("INAM", std::string()) + riffChunk("ITRK", B().u16le(4)))),
         true, kSongNul, 4},
        {"InfoEmptyListThenNext", "x.wav",
         wavWith(info("") + info(riffChunk("INAM", "Two"))), true, "Two", 0},
        {"InfoOddTitleThenTrack", "x.wav",
         wavWith(info(riffChunk("INAM", kSongNul) + riffChunk("ITRK", B().u16le(7)))), true, "Song",
         7},
        {"InfoTrackTextIsTwoBytesLE", "x.wav", wavWith(info(riffChunk("ITRK", std::string("7\0", 2)))),
         true, "x", 55},
        {"InfoTrackOtherLengthIgnored", "x.wav", wavWith(info(riffChunk("ITRK", "7"))), true, "x", 0},
        {"InfoUnusedEntriesPassed", "x.wav",
         wavWith(info(riffChunk("IART", "Artist") + riffChunk("IXYZ", "zz") +
                      riffChunk("ISBJ", std::string()) + riffChunk("INAM", "After"))),
         true, "After", 0},
        {"InfoEntryLargerThanList", "x.wav",
         wavWith(riffChunk("LIST", B().id("INFO").id("INAM").u32le(40).raw("abc")) +
                 info(riffChunk("INAM", "Next"))),
         true, "Next", 0},
        {"InfoInOddChunkAfterData", "x.wav",
         wavFile(1, 2, 44100, 4, 16,
                 riffChunk("data", std::string(3, '\0')) + info(riffChunk("INAM", "Padded"))),
         true, "Padded", 0},
        {"OtherListTypeSkipped", "x.wav",
         wavWith(riffChunk("LIST", B().id("adtl").raw(riffChunk("INAM", "no")))), true, "x", 0},
        {"LowerCaseId3ChunkSkipped", "07 x.wav",
         wavWith(riffChunk("id3 ", id3Tag(tit2))), true, "07 x", 7},
        {"ListSmallerThan4", "x.wav", wavWith(riffChunk("LIST", "ab") + info(riffChunk("INAM", "Ok"))),
         true, "Ok", 0},

        // MP4 item list.
        {"Mp4TitleRawAndTrack", "x.m4a",
         mp4With(ilst(item("\xA9nam", kSongNul) + item("trkn", B().u32be(5).u16be(12).u16be(0)))),
         true, kSongNul, 5},
        {"Mp4ThroughTrakMdia", "x.m4a",
         mp4With(mp4Box("trak", mp4Box("mdia", mp4Box("minf", mp4Box("stbl", "")))) +
                 ilst(item("trkn", B().u32be(8)))),
         true, "", 8},
        {"Mp4MetaVersionNotZeroSkipped", "x.m4a",
         mp4With(mp4Box("udta", mp4Box("meta", B().u32be(1).raw(mp4Box("ilst", item("trkn", B().u32be(8))))))),
         true, "", 0},
        {"Mp4DataBoxTooSmall", "x.m4a",
         mp4With(ilst(mp4Box("trkn", B().u32be(8).id("data").u32be(0).u32be(0)) +
                      item("\xA9nam", "T"))),
         true, "T", 0},
        {"Mp4ValueLargerThanItem", "x.m4a",
         mp4With(ilst(mp4Box("\xA9nam", B().u32be(100).id("data").u32be(1).u32be(0).raw("Long")) +
                      item("trkn", B().u32be(2)))),
         true, "", 2},
        {"Mp4TrackShorterThan4", "x.m4a", mp4With(ilst(item("trkn", B().u16be(5)))), true, "", 0},
        {"Mp4TopBox64BitSize", "x.m4a",
         mp4Box("ftyp", B().id("M4A ")) + B().u32be(1).id("free").u64be(24).u64be(0).str() +
             mp4Box("moov", ilst(item("trkn", B().u32be(3)))),
         true, "", 3},
        {"Mp4TopBox64BitSizeBelow16Ends", "x.m4a",
         mp4Box("ftyp", B().id("M4A ")) + B().u32be(1).id("free").u64be(8).str() +
             mp4Box("moov", ilst(item("trkn", B().u32be(3)))),
         true, "", 0},
        {"Mp4TopBox64BitSizeHugeEnds", "x.m4a",
         mp4Box("ftyp", B().id("M4A ")) + B().u32be(1).id("free").u64be(~0ULL - 7).str() +
             mp4Box("moov", ilst(item("trkn", B().u32be(3)))),
         true, "", 0},
        {"Mp4InnerBoxLargerThanParentEndsLevel", "x.m4a",
         mp4With(mp4Box("udta", B().u32be(400).id("meta").str()) + ilst(item("trkn", B().u32be(6)))),
         true, "", 6},
        {"Mp4FtypBelow8Ends", "x.m4a", B().u32be(4).id("ftyp").raw(mp4Box("moov", ilst(item("trkn", B().u32be(6))))),
         true, "", 0},
    };
}

class TagTable : public ::testing::TestWithParam<TagCase> {};

TEST_P(TagTable, Reads) {
    // Each row gets its own directory and WAV, so no state carries over from an earlier row.
    const TagCase& c = GetParam();
    TempDir dir;
    WAV wav;
    ::testing::internal::CaptureStdout();  // the MP4 walk's "unk" lines
    // dir.write stores the bytes under the row's file name and yields the path. The name matters
    // because rows fall back to it for the title and track.
    const bool ok = wav.open(dir.write(c.file, c.bytes), false);
    ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(ok, c.ok);
    // A failed open leaves nothing to check, so the title and track are compared only for files
    // that open.
    if (!ok)
        return;
    // Comparing hex strings makes a mismatch show every byte, NULs, BOMs and UTF-8 sequences
    // included.
    EXPECT_EQ(hex(wav.title), hex(c.title));
    EXPECT_EQ(wav.track, c.track);
}

// gtest needs each generated name to be non-empty, unique and made only of letters, digits and
// underscores, so every row name keeps to that.
INSTANTIATE_TEST_SUITE_P(Walks, TagTable, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<TagCase>& info) {
                             return std::string(info.param.name);
                         });

// A folder upload opens every file of the folder before it sends any, and
// one file that does not open ends it: files whose trailing tag the end of
// the file cuts short open beside the others and deliver all their audio.
TEST(CutTags, FilesInAFolderOpenAndDeliverTheirAudio) {
    // 400 bytes of running values, so a lost, doubled or shifted byte in the delivered audio fails
    // the comparison.
    std::string pcm, dsd;
    for (int i = 0; i < 400; ++i) {
        pcm += static_cast<char>(i * 7);
        dsd += static_cast<char>(i * 13);
    }
    // The tag chunk is kept apart so that cutInto can cut the file at an offset counted from that
    // chunk's start.
    const std::string aiffTag = aiffChunk("ID3 ", kPictureTag);
    const std::string aiff =
        aiffFile(comm44k(2, 16) + aiffChunk("SSND", B().u32be(0).u32be(0).raw(pcm)) + aiffTag);
    const std::string dffTag = dffChunk("ID3 ", kPictureTag);
    const std::string dff = dffForm(dffHead(2822400, 2) + dffChunk("DSD ", dsd) + dffTag);
    // whole points at the uncut file to compare audio against, or is nullptr for the WAV, which
    // has no cut. title is the tag's title where the cut leaves the title frame whole, otherwise
    // the file name without its extension.
    struct File {
        const char* name;
        std::string bytes;
        const std::string* whole;
        const char* title;
    };
    // The names start with a to i, so the sorted directory listing lines up with this vector index
    // by index.
    const std::vector<File> files = {
        {"a-whole.aiff", aiff, &aiff, "Song"},
        {"b-cut-in-chunk-header.aiff", cutInto(aiff, aiffTag, 5), &aiff, "b-cut-in-chunk-header"},
        {"c-cut-in-title.aiff", cutInto(aiff, aiffTag, 8 + kTitleFrameAt + 12), &aiff, "c-cut-in-title"},
        {"d-cut-in-picture.aiff", cutInto(aiff, aiffTag, 8 + kPictureFrameAt + 700), &aiff, "Song"},
        {"e-whole.dff", dff, &dff, "Song"},
        {"f-cut-in-chunk-header.dff", cutInto(dff, dffTag, 9), &dff, "f-cut-in-chunk-header"},
        {"g-cut-in-tag-header.dff", cutInto(dff, dffTag, 12 + 7), &dff, "g-cut-in-tag-header"},
        {"h-cut-in-picture.dff", cutInto(dff, dffTag, 12 + kPictureFrameAt + 2000), &dff, "Song"},
        {"i-plain.wav", wavWith(""), nullptr, "i-plain"},
    };
    // The reference copies live in a second directory, so the listing of dir holds exactly the
    // nine files under test.
    TempDir dir, wholeDir;
    for (const File& f : files)
        dir.write(f.name, f.bytes);
    const std::string aiffWhole = wholeDir.write("a.aiff", aiff);
    const std::string dffWhole = wholeDir.write("d.dff", dff);

    // directory_iterator gives no order, hence the sort. The count check stops files[i] from
    // pairing with a foreign path.
    std::vector<std::string> paths;
    for (const auto& entry : std::filesystem::directory_iterator(dir / ""))
        paths.push_back(entry.path().string());
    std::sort(paths.begin(), paths.end());
    ASSERT_EQ(paths.size(), files.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        const File& f = files[i];
        SCOPED_TRACE(f.name);
        WAV wav;
        ASSERT_TRUE(wav.open(paths[i], false)) << "the upload would end here";
        EXPECT_EQ(wav.title, f.title);
        // Every file whose tag title survives also gets track 4 from that tag, and every file that
        // falls back to its name gets 0.
        EXPECT_EQ(wav.track, std::string(f.title) == "Song" ? 4 : 0);
        if (f.whole == nullptr)
            continue;
        // The cut file and its reference are each read through their own packer, set up from their
        // own format, with 64-byte requests, so both go through the same delivery path.
        WAV::ReadRese packer;
        packer.init(wav.format);
        const readtest::Bytes audio = readtest::readAll(wav, 64, &packer);
        WAV reference;
        ASSERT_TRUE(reference.open(f.whole == &aiff ? aiffWhole : dffWhole, false));
        WAV::ReadRese referencePacker;
        referencePacker.init(reference.format);
        // Without this check, two reads that deliver nothing would compare equal.
        EXPECT_FALSE(audio.empty());
        EXPECT_EQ(audio, readtest::readAll(reference, 64, &referencePacker));
    }
}

// The box walk reports what it does not know inside "moov", with the payload
// size, one line each.
TEST(Mp4Walk, UnknownBoxesInsideMoovAreListed) {
    TempDir dir;
    // The hdlr box carries 25 payload bytes, and the ilst box is empty.
    const std::string meta = mp4Box(
        "meta", B().u32be(0).raw(mp4Box("hdlr", std::string(25, '\0'))).raw(mp4Box("ilst", "")));
    // mdat stands behind moov at the top level, so it must not show up in the captured lines.
    const std::string file = mp4With(mp4Box("mvhd", std::string(100, '\0')) + mp4Box("udta", meta)) +
                             mp4Box("mdat", std::string(10, '\0'));
    WAV wav;
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(wav.open(dir.write("x.m4a", file), false));
    // Only boxes the walk does not know are listed, with their payload size excluding the 8-byte
    // header: mvhd 100 and hdlr 25. The udta, meta and ilst boxes it descends into produce no
    // line.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "unk mvhd 100\nunk hdlr 25\n");
    // The file opens but leaves the type at FILE_NONE and a zero format word, since it holds no
    // audio the reader handles.
    EXPECT_EQ(wav.type, FILE_NONE);
    EXPECT_EQ(wav.format.word, 0u);
}

// Nested containers deeper than any real file are not followed, so a file of
// nothing but nested boxes cannot exhaust the stack.
TEST(Mp4Walk, DeepNestingEnds) {
    // The track item whose value, 4, would show up as the track if the walk ever reached it.
    const std::string inner = mp4Box("trkn", mp4Box("data", B().u32be(1).u32be(0).u32be(4)));
    const int depth = 20000;
    B nested;
    // Each trak box declares 8 bytes for its own header and for every header nested inside it,
    // plus the item. The outermost box is 8 × 20000 + inner.size() bytes and the innermost is 8 +
    // inner.size(), so every box exactly encloses the ones within it.
    for (int i = 0; i < depth; ++i)
        nested.u32be(8 * (depth - i) + inner.size()).id("trak");
    nested.raw(inner);
    TempDir dir;
    WAV wav;
    EXPECT_TRUE(wav.open(dir.write("x.m4a", mp4With(nested)), false));
    // Track 0 shows the walk stopped at its depth limit rather than reaching the item, and the
    // open still succeeds.
    EXPECT_EQ(wav.track, 0);
}

// A kept text is cut at 64 KiB, and the walk still goes on behind it.
TEST(TagText, LongTitleIsCut) {
    TempDir dir;
    // 200000 bytes is well past the 65536-byte cut, so both the cut and the walk going on to the
    // ITRK behind it are tested.
    const std::string longTitle(200000, 'a');
    WAV wav;
    ASSERT_TRUE(wav.open(dir.write("x.wav", wavWith(info(riffChunk("INAM", longTitle) +
                                                         riffChunk("ITRK", B().u16le(4))))),
                         false));
    EXPECT_EQ(wav.title, std::string(64 * 1024, 'a'));
    EXPECT_EQ(wav.track, 4);
}

TEST(TagText, TrackNumbers) {
    // Leading blanks and '+' are passed over, and digits stop at the first non-digit, an embedded
    // NUL included. Text that does not start with a number gives 0. Values out of the int32 range
    // clamp to INT32_MAX or INT32_MIN.
    const std::vector<std::pair<std::string, int32_t>> rows = {
        {"3/12", 3},          {"03", 3},           {" \t+7x", 7},     {"-4", -4},
        {"", 0},              {"x1", 0},           {"/5", 0},         {std::string("8\0009", 3), 8},
        {"99999999999", INT32_MAX}, {"-99999999999", INT32_MIN}, {"2147483647", INT32_MAX},
    };
    for (const auto& [text, track] : rows)
        EXPECT_EQ(parseTrackNumber(text), track) << text;
}

TEST(TagText, Utf16ToUtf8) {
    // Surrogate pairs join into one four-byte sequence. A surrogate standing alone and a NUL unit
    // are dropped, and a BOM is kept as EF BB BF.
    const std::vector<std::pair<std::u16string, std::string>> rows = {
        {u"A", "A"},
        {u"\u00E9", "\xC3\xA9"},
        {u"\u20AC", "\xE2\x82\xAC"},
        {u"\U0001F3B5", "\xF0\x9F\x8E\xB5"},
        {std::u16string(1, u'\xD83C') + u"x", "x"},  // high surrogate alone
        {std::u16string(1, u'\xDF35') + u"y", "y"},  // low surrogate alone
        {std::u16string(u"a\0b", 3), "ab"},
        {u"\uFEFF", "\xEF\xBB\xBF"},
    };
    for (const auto& [units, utf8] : rows)
        EXPECT_EQ(hex(utf16ToUtf8(units)), hex(utf8));
}

}  // namespace
