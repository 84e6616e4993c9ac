// The high-resolution performance counter: the monotonic clock in
// nanoseconds.
#pragma once

#include <cstdint>

namespace KALDO::Platform {

uint64_t performanceCounter();
// Counts per second of performanceCounter.
uint64_t performanceFrequency();

}  // namespace KALDO::Platform
