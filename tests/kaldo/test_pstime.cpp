// Wrap-around order of PsTime and the counter conversion of the clock.
#include "Network/PsTime.h"

#include <gtest/gtest.h>

using KALDO::PsTime;

namespace {

// MAX has every bit set and HALF is 2^63, the distance at which the wrap-around order flips.
constexpr PsTime MAX = ~PsTime{0};
constexpr PsTime HALF = PsTime{1} << 63;

// One pair of times with the expected results of isAtOrAfter(&a, &b) and isSameTime(&a, &b).
struct OrderCase {
    const char* name;
    PsTime a;
    PsTime b;
    bool atOrAfter;
    bool same;
};
// Lets gtest print a failing parameter as its case name.
void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class WrapOrder : public testing::TestWithParam<OrderCase> {};

TEST_P(WrapOrder, AtOrAfterAndSame)
{
    const OrderCase& c = GetParam();
    EXPECT_EQ(KALDO::isAtOrAfter(&c.a, &c.b), c.atOrAfter);
    EXPECT_EQ(KALDO::isSameTime(&c.a, &c.b), c.same);
}

// The table fixes the rule. When a − b modulo 2^64 is below 2^63, a is at or after b, and when it
// is above, a is before b. At exactly 2^63 the numerically smaller value counts as the later one,
// so 5 is after HALF + 5. Only identical values are the same time.
const OrderCase ORDER_CASES[] = {
    {"Equal", 12345, 12345, true, true},
    {"ZeroEqual", 0, 0, true, true},
    {"Later", 2, 1, true, false},
    {"Earlier", 1, 2, false, false},
    {"OneAfterMaxAcrossWrap", 1, MAX, true, false},
    {"MaxBeforeOneAcrossWrap", MAX, 1, false, false},
    {"SmallerIsAfterAtExactlyHalf", 0, HALF, true, false},
    {"LargerIsBeforeAtExactlyHalf", HALF, 0, false, false},
    {"JustUnderHalfAheadIsAfter", HALF - 1, 0, true, false},
    {"JustUnderHalfBehindIsBefore", 0, HALF - 1, false, false},
    {"HalfPlusOneWrapsToBefore", HALF + 1, 0, false, false},
    {"HalfAwayFromOddValue", 5, HALF + 5, true, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, WrapOrder, testing::ValuesIn(ORDER_CASES),
                         [](const testing::TestParamInfo<OrderCase>& i) { return i.param.name; });

TEST(PsTimeClock, CounterConversion)
{
    EXPECT_EQ(KALDO::psFromCounter(0, 1'000'000'000), 1U);  // a counter at 0 never reads as "none"
    // Each tick is 10^12 / frequency picoseconds. At 10^9 Hz that is 1000 ps, so 7 ticks give
    // 7000, and at 10^7 Hz it is 100,000 ps, so 3 ticks give 300,000.
    EXPECT_EQ(KALDO::psFromCounter(7, 1'000'000'000), 7000U);
    EXPECT_EQ(KALDO::psFromCounter(3, 10'000'000), 300'000U);
    // 10^12 / 3 drops its remainder: the unit is 333,333,333,333 ps.
    EXPECT_EQ(KALDO::psFromCounter(3, 3), 999'999'999'999U);
    // The product wraps modulo 2^64.
    EXPECT_EQ(KALDO::psFromCounter(MAX, 1'000'000'000), MAX * 1000);
}

TEST(PsTimeClock, NowIsNeverZeroAndDoesNotGoBack)
{
    // Reads the clock 1000 times in a row; each ASSERT stops the test at the first bad read.
    PsTime previous = KALDO::nowPs();
    for (int i = 0; i < 1000; ++i) {
        const PsTime now = KALDO::nowPs();
        ASSERT_NE(now, 0U);
        ASSERT_TRUE(KALDO::isAtOrAfter(&now, &previous));
        ASSERT_EQ(now % 1000, 0U);  // nanosecond counter: whole units of 1000 ps
        previous = now;
    }
}

TEST(PsTimeClock, ComputedTimesHaveBitZeroSet)
{
    // Each computed time has bit zero set, so none reads as zero. 1000 + 0 gives 1001, MAX + 1
    // wraps to 0 and reads 1, and 2·10^12 − 1000 = 1,999,999,999,000 reads ...001.
    EXPECT_EQ(KALDO::deadlineAfter(1000, 0), 1001U);
    EXPECT_EQ(KALDO::deadlineAfter(MAX, 1), 1U);  // wraps to 0, marked
    EXPECT_EQ(KALDO::remainingUntil(5000, 5000), 1U);
    EXPECT_EQ(KALDO::remainingUntil(2'000'000'000'000, 1000), 1'999'999'999'001U);
}

}  // namespace
