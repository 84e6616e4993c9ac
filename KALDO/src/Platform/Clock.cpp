// Monotonic counter over clock_gettime(CLOCK_MONOTONIC).
#include "Platform/Clock.h"

#include <time.h>

namespace KALDO::Platform {

uint64_t performanceCounter()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);  // cannot fail for this clock id
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t performanceFrequency()
{
    return 1'000'000'000ULL;
}

}  // namespace KALDO::Platform
