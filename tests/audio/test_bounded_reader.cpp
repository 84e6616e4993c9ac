// The bounded reader every walk uses: reads that do not fit fail and stay
// failed, skips only go forward and never past the file, a child section never
// outgrows its parent, and text reads allocate only what the file holds.
#include <sstream>

#include "BoundedReader.h"
#include "open_support.h"

using namespace opentest;

namespace {

std::istringstream stream(const std::string& bytes) {
    return std::istringstream(bytes, std::ios::in | std::ios::binary);
}

TEST(BoundedReader, NumbersInBothByteOrders) {
    auto in = stream(B().u16le(0x1234).u16be(0x1234).u32le(0xA1B2C3D4).u32be(0xA1B2C3D4)
                         .u64le(0x0102030405060708).u64be(0x0102030405060708).u8(0xEE));
    BoundedReader r(in, 0, 100, 33);
    EXPECT_EQ(r.u16le(), 0x1234);
    EXPECT_EQ(r.u16be(), 0x1234);
    EXPECT_EQ(r.u32le(), 0xA1B2C3D4u);
    EXPECT_EQ(r.u32be(), 0xA1B2C3D4u);
    EXPECT_EQ(r.u64le(), 0x0102030405060708u);
    EXPECT_EQ(r.u64be(), 0x0102030405060708u);
    EXPECT_EQ(r.u8(), 0xEE);
    EXPECT_FALSE(r.failed());
}

TEST(BoundedReader, ReadPastTheSectionFailsAndStaysFailed) {
    auto in = stream("abcdefgh");
    Records records;
    BoundedReader r(in, 0, 3, 8);
    EXPECT_EQ(r.u32le(), 0u);  // 4 bytes do not fit in 3
    EXPECT_TRUE(r.failed());
    EXPECT_EQ(r.u8(), 0u);      // would fit, but the reader stays failed
    EXPECT_EQ(r.position(), 0u);
    // One record for the run of failed reads.
    EXPECT_EQ(records.all(), std::vector<std::string>{"Read error"});
}

TEST(BoundedReader, ReadPastTheFileFails) {
    auto in = stream("abc");
    BoundedReader r(in, 0, 1000, 3);
    char buf[4];
    EXPECT_FALSE(r.read(buf, 4));
    EXPECT_TRUE(r.failed());
}

TEST(BoundedReader, SkipsGoForwardAndStopAtTheEnds) {
    const std::string bytes(100, 'x');
    struct Row {
        const char* name;
        uint64_t limit;
        uint64_t skip;
        bool ok;
        uint64_t position;  // of the reader afterwards
    };
    const std::vector<Row> rows = {
        {"inside", 50, 20, true, 30},
        {"to the section end", 50, 50, true, 60},
        {"beyond the section", 50, 51, false, 60},
        {"beyond the file", 500, 200, false, 210},
        {"2^63", UINT64_MAX, 1ULL << 63, false, 10 + (1ULL << 63)},
        {"2^64 - 1", UINT64_MAX, UINT64_MAX, false, UINT64_MAX},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto in = stream(bytes);
        in.seekg(10);
        BoundedReader r(in, 10, row.limit, bytes.size());
        EXPECT_EQ(r.skip(row.skip), row.ok);
        EXPECT_EQ(r.position(), row.position);
        // The stream never moved backwards and never past the file's end.
        in.clear();
        const auto at = static_cast<uint64_t>(in.tellg());
        EXPECT_GE(at, 10u);
        EXPECT_LE(at, bytes.size());
    }
}

TEST(BoundedReader, SkipStreamNeverSeeksBeyondTheFile) {
    for (uint64_t n : std::vector<uint64_t>{0, 90, 91, 1ULL << 63, UINT64_MAX}) {
        SCOPED_TRACE(n);
        auto in = stream(std::string(100, 'x'));
        const bool ok = BoundedReader::skipStream(in, 10, n, 100);
        EXPECT_EQ(ok, n <= 90);
        EXPECT_EQ(in.fail(), n > 90);
        in.clear();
        EXPECT_EQ(static_cast<uint64_t>(in.tellg()), n <= 90 ? 10 + n : 100);
    }
}

TEST(BoundedReader, ChildSectionIsCutToItsParent) {
    auto in = stream("0123456789");
    BoundedReader parent(in, 0, 6, 10);
    parent.skip(2);
    BoundedReader child = parent.sub(100);
    EXPECT_EQ(child.left(), 4u);
    EXPECT_EQ(child.u8(), '2');
    // The parent goes on at the child's declared end, whatever it read.
    EXPECT_TRUE(parent.skipTo(child.end()));
    EXPECT_EQ(parent.position(), 6u);
    EXPECT_EQ(parent.left(), 0u);
    EXPECT_FALSE(parent.skipTo(3));  // backwards
    EXPECT_TRUE(parent.failed());
}

TEST(BoundedReader, TextAllocatesOnlyWhatTheFileHolds) {
    auto in = stream("abcdef");
    BoundedReader r(in, 0, UINT64_MAX, 6);
    std::string out;
    EXPECT_FALSE(r.text(1ULL << 40, out));
    EXPECT_LE(out.capacity(), 64u);
    EXPECT_TRUE(out.empty());

    auto in2 = stream(std::string(70000, 'q') + "Z");
    BoundedReader r2(in2, 0, 70001, 70001);
    EXPECT_TRUE(r2.text(70000, out));
    EXPECT_EQ(out.size(), BoundedReader::kMaxKeptText);
    EXPECT_EQ(r2.u8(), 'Z');  // the rest of the text was skipped, not lost
}

}  // namespace
