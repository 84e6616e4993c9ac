// Picosecond clock over the platform's monotonic counter.
#include "Network/PsTime.h"

#include "Platform/Clock.h"

namespace KALDO {

namespace {

constexpr uint64_t HALF_RANGE = 1ULL << 63;

// -1, 0 or +1: a before, equal to, or after b. A distance of exactly 2^63
// puts the larger number before the smaller one.
int wrapOrder(PsTime a, PsTime b)
{
    if (a == b)
        return 0;
    if (a > b)
        return a - b <= HALF_RANGE - 1 ? 1 : -1;
    return b - a <= HALF_RANGE - 1 ? -1 : 1;
}

}  // namespace

PsTime psFromCounter(uint64_t counter, uint64_t frequency)
{
    const uint64_t unit = frequency == 0 ? 0 : PS_PER_SECOND / frequency;
    const PsTime t = unit * counter;
    return t == 0 ? 1 : t;
}

PsTime nowPs()
{
    return psFromCounter(Platform::performanceCounter(), Platform::performanceFrequency());
}

bool isAtOrAfter(const PsTime* a, const PsTime* b)
{
    return wrapOrder(*a, *b) >= 0;
}

bool isSameTime(const PsTime* a, const PsTime* b)
{
    return wrapOrder(*a, *b) == 0;
}

}  // namespace KALDO
