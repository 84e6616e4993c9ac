// Picosecond time base: the clock, the wrap-around order and the helpers for
// deadlines and remaining times.
//
// Timeouts and deadlines are passed as a pointer to a PsTime that is never
// null. 0 means "do not wait" for a timeout and "none" for a deadline; every
// value computed from the clock has bit 0 set so it never reads as 0.
#pragma once

#include <cstdint>

namespace KALDO {

using PsTime = uint64_t;

constexpr PsTime PS_PER_MICROSECOND = 1'000'000ULL;
constexpr PsTime PS_PER_MILLISECOND = 1'000'000'000ULL;
constexpr PsTime PS_PER_SECOND = 1'000'000'000'000ULL;

// Current reading of the high-resolution counter in picoseconds; never 0.
PsTime nowPs();

// The conversion nowPs applies to a counter value c at frequency f.
PsTime psFromCounter(uint64_t counter, uint64_t frequency);

// *a at or after *b in the wrap-around order.
bool isAtOrAfter(const PsTime* a, const PsTime* b);
bool isSameTime(const PsTime* a, const PsTime* b);

// now + timeout, marked as computed.
inline PsTime deadlineAfter(PsTime now, PsTime timeout) { return (now + timeout) | 1U; }
// deadline - now, marked as computed. Only meaningful while the deadline has
// not passed: test isAtOrAfter(now, deadline) first, or this wraps to ~2^64.
inline PsTime remainingUntil(PsTime deadline, PsTime now) { return (deadline - now) | 1U; }

}  // namespace KALDO
