// Buffer length rules and fieldToString.
#include "Buffer.h"

#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <vector>

using KALDO::Buffer;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes content(const Buffer& b)
{
    return Bytes(b.data(), b.data() + b.size());
}

Bytes storage(const Buffer& b)
{
    return Bytes(b.data(), b.data() + b.storageSize());
}

// 100 bytes of storage holding 0..99, with logical length 10.
Buffer countedHundredCutToTen()
{
    Buffer b;
    b.resize(100);
    // Writing 0..99 before the cut gives the spare bytes 10..99 known values, so a later regrow
    // shows whether they come back unchanged or as zeros.
    std::iota(b.data(), b.data() + 100, uint8_t{0});
    b.resize(10);
    return b;
}

// Half-open range: iotaBytes(4, 10) gives 4 through 9, and from >= to gives an empty vector.
Bytes iotaBytes(uint8_t from, uint8_t to)
{
    Bytes out;
    for (int v = from; v < to; ++v)
        out.push_back(static_cast<uint8_t>(v));
    return out;
}

// run acts on a fresh Buffer, and the expected values then describe the result. Length is 0
// wherever the content fills all of the storage, and the content size where it is shorter, as with
// 10 inside 100.
struct LengthCase {
    const char* name;
    std::function<void(Buffer&)> run;
    Bytes content;
    uint64_t storageSize;
    uint32_t length;
};
// gtest finds this overload by argument-dependent lookup, so failure messages print the case name
// instead of the raw bytes of the std::function member.
void PrintTo(const LengthCase& c, std::ostream* os) { *os << c.name; }

const Bytes MARK{0xA1, 0xA2, 0xA3};

class BufferLengthRules : public testing::TestWithParam<LengthCase> {};

TEST_P(BufferLengthRules, ContentStorageAndLength)
{
    const LengthCase& c = GetParam();
    Buffer b;
    c.run(b);
    EXPECT_EQ(content(b), c.content);
    EXPECT_EQ(b.size(), c.content.size());
    EXPECT_EQ(b.view().size, c.content.size());
    EXPECT_EQ(b.storageSize(), c.storageSize);
    EXPECT_EQ(b.length(), c.length);
}

const LengthCase LENGTH_CASES[] = {
    {"NewBufferIsEmpty", [](Buffer&) {}, {}, 0, 0},
    {"GrowGivesZeros", [](Buffer& b) { b.resize(100); }, Bytes(100, 0), 100, 0},
    {"ShrinkKeepsVector", [](Buffer& b) { b = countedHundredCutToTen(); }, iotaBytes(0, 10), 100, 10},
    {"RegrowReturnsOldSpareBytes",
     [](Buffer& b) {
         b = countedHundredCutToTen();
         // Regrowing to 100 stays inside the kept storage, so bytes 10..99 come back as they were
         // written, not zeroed. Length drops back to 0 because the content again fills the
         // storage.
         b.resize(100);
     },
     iotaBytes(0, 100), 100, 0},
    {"GrowPastVectorAddsZeros",
     [](Buffer& b) {
         b = countedHundredCutToTen();
         // Only the two bytes past the old 100-byte storage are new, and they are zero-filled;
         // 0..99 survive.
         b.resize(102);
     },
     [] {
         Bytes v = iotaBytes(0, 100);
         v.push_back(0);
         v.push_back(0);
         return v;
     }(),
     102, 0},
    {"ResizeToVectorSizeStoresZeroLength",
     [](Buffer& b) {
         b.resize(8);
         // Resizing to the size the storage already has records length 0, not 8.
         b.resize(8);
     },
     Bytes(8, 0), 8, 0},
    {"ResizeZeroReleases",
     [](Buffer& b) {
         b = countedHundredCutToTen();
         // resize(0) drops the spare bytes too, leaving storageSize 0 rather than 100.
         b.resize(0);
     },
     {}, 0, 0},
    {"NormalizeCutsVector",
     [](Buffer& b) {
         b = countedHundredCutToTen();
         // normalize cuts the storage down to the 10 content bytes and clears the stored length.
         b.normalize();
     },
     iotaBytes(0, 10), 10, 0},
    {"FillTouchesOnlyContent",
     [](Buffer& b) {
         b = countedHundredCutToTen();
         b.fill(0xEE);
         // fill writes 0xEE over the ten content bytes only; the regrow then shows 10..99
         // untouched.
         b.resize(100);
     },
     [] {
         Bytes v = iotaBytes(0, 100);
         std::fill(v.begin(), v.begin() + 10, 0xEE);
         return v;
     }(),
     100, 0},
    {"FillOnEmptyStaysEmpty", [](Buffer& b) { b.fill(7); }, {}, 0, 0},
    {"InsertAtFrontDropsSpareBytes",
     [](Buffer& b) {
         b = countedHundredCutToTen();
         // Inserting reallocates to exactly 3 + 10 = 13 bytes, so the 90 spare bytes are gone and
         // length is 0.
         b.insert(b.begin(), MARK.data(), MARK.data() + MARK.size());
     },
     [] {
         Bytes v = MARK;
         Bytes tail = iotaBytes(0, 10);
         v.insert(v.end(), tail.begin(), tail.end());
         return v;
     }(),
     13, 0},
    {"InsertAtContentEndAppends",
     [](Buffer& b) {
         b = countedHundredCutToTen();
         // end() is position 10, the content end, not the storage end at 100, so the mark follows
         // byte 9.
         b.insert(b.end(), MARK.data(), MARK.data() + MARK.size());
     },
     [] {
         Bytes v = iotaBytes(0, 10);
         v.insert(v.end(), MARK.begin(), MARK.end());
         return v;
     }(),
     13, 0},
    {"InsertIntoEmpty",
     [](Buffer& b) { b.insert(b.begin(), MARK.data(), MARK.data() + MARK.size()); }, MARK, 3, 0},
    {"InsertNothingIntoEmpty",
     [](Buffer& b) {
         const uint8_t* none = nullptr;
         // An empty null range inserts nothing and allocates nothing: storage stays at 0.
         b.insert(b.begin(), none, none);
     },
     {}, 0, 0},
    {"InsertOwnBytes",
     [](Buffer& b) {
         b = countedHundredCutToTen();
         // The source [5, 9) lies inside this buffer. The expected 0,1,5,6,7,8,2,... needs the
         // source bytes read as they were before the insert shifts them.
         b.insert(b.begin() + 2, b.data() + 5, b.data() + 9);
     },
     Bytes{0, 1, 5, 6, 7, 8, 2, 3, 4, 5, 6, 7, 8, 9}, 14, 0},
    {"EraseFrontFour",
     [](Buffer& b) {
         b = countedHundredCutToTen();
         b.erase(b.begin(), b.begin() + 4);
     },
     iotaBytes(4, 10), 6, 0},
    {"EraseMiddle",
     [](Buffer& b) {
         b = countedHundredCutToTen();
         // Erasing [3, 5) removes 3 and 4, and, as with the other erase case, leaves storage equal
         // to the content.
         b.erase(b.begin() + 3, b.begin() + 5);
     },
     Bytes{0, 1, 2, 5, 6, 7, 8, 9}, 8, 0},
    {"SelfSwapChangesNothing",
     [](Buffer& b) {
         b = countedHundredCutToTen();
         // Swapping with itself must keep both the 100-byte storage and the stored length 10.
         b.swap(b);
     },
     iotaBytes(0, 10), 100, 10},
};

INSTANTIATE_TEST_SUITE_P(Cases, BufferLengthRules, testing::ValuesIn(LENGTH_CASES),
                         [](const testing::TestParamInfo<LengthCase>& i) { return i.param.name; });

TEST(Buffer, ReturnedPositions)
{
    Buffer b = countedHundredCutToTen();
    auto at = b.erase(b.begin(), b.begin() + 4);
    EXPECT_EQ(at, b.begin());
    // insert returns the position of its first inserted byte, here index 2 holding 0xA1, just as
    // erase above returned where its range began.
    at = b.insert(b.begin() + 2, MARK.data(), MARK.data() + MARK.size());
    EXPECT_EQ(at - b.begin(), 2);
    EXPECT_EQ(*at, 0xA1);
}

TEST(Buffer, ClearAndResizeZeroReleaseStorage)
{
    Buffer b = countedHundredCutToTen();
    b.clear();
    EXPECT_EQ(b.capacity(), 0U);
    EXPECT_EQ(b.size(), 0U);
    b = countedHundredCutToTen();
    b.resize(0);
    EXPECT_EQ(b.capacity(), 0U);
}

TEST(Buffer, CuttingTheLengthKeepsTheAllocation)
{
    Buffer b;
    b.resize(16384);
    const uint8_t* before = b.data();
    b.resize(100);
    // Shrinking to 100 and growing back within the 16384 bytes kept must reuse the allocation, so
    // data() does not move.
    b.resize(16384);
    EXPECT_EQ(b.data(), before);
}

TEST(Buffer, SwapExchangesStorageAndLengths)
{
    Buffer a = countedHundredCutToTen();
    Buffer b;
    b.insert(b.begin(), MARK.data(), MARK.data() + MARK.size());
    a.swap(b);
    EXPECT_EQ(content(a), MARK);
    // Lengths travel with the storage: a gets the 3-byte insert result with length 0, and b gets
    // the 100-byte storage with length 10.
    EXPECT_EQ(a.length(), 0U);
    EXPECT_EQ(content(b), iotaBytes(0, 10));
    EXPECT_EQ(b.length(), 10U);
    EXPECT_EQ(storage(b).size(), 100U);
}

TEST(BufferDeathTest, PositionsPastTheContentAreRefused)
{
    Buffer b = countedHundredCutToTen();
    // Position 11 lies inside the 100-byte storage but past the 10-byte content, so it is refused.
    // The erase ranges are refused because one ends past the content and the other runs backwards.
    EXPECT_DEATH(b.insert(b.begin() + 11, MARK.data(), MARK.data() + 1), "insert position");
    EXPECT_DEATH(b.erase(b.begin() + 5, b.begin() + 20), "erase range");
    EXPECT_DEATH(b.erase(b.begin() + 5, b.begin() + 4), "erase range");
}

struct FieldCase {
    const char* name;
    std::string bytes;
    std::string expected;
};
void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.name; }

class FieldToString : public testing::TestWithParam<FieldCase> {};

TEST_P(FieldToString, LastByteChoosesTheRule)
{
    const FieldCase& c = GetParam();
    const char* first = c.bytes.data();
    // The cases show the rule. When the last byte is NUL, the result ends at the first NUL, so
    // "a\0c\0" gives "a". Otherwise the whole range is kept, inner NULs included.
    EXPECT_EQ(KALDO::fieldToString(first, first + c.bytes.size()), c.expected);
}

using namespace std::string_literals;
// The s suffix keeps every NUL byte in these strings. For example, "ab\0\0"s has size 4, whereas
// converting the plain literal would give "ab".
const FieldCase FIELD_CASES[] = {
    {"Empty", ""s, ""s},
    {"TrailingNuls", "ab\0\0"s, "ab"s},
    {"NoNul", "abcd"s, "abcd"s},
    {"InnerNulKept", "a\0cd"s, "a\0cd"s},
    {"NulOnly", "\0"s, ""s},
    {"FirstNulEndsCString", "a\0c\0"s, "a"s},
};

INSTANTIATE_TEST_SUITE_P(Cases, FieldToString, testing::ValuesIn(FIELD_CASES),
                         [](const testing::TestParamInfo<FieldCase>& i) { return i.param.name; });

}  // namespace
