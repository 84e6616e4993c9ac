// How much of a caller's request a reader serves: whole frames (PCM) or
// whole word groups (DSD), and never more than a Buffer's 32-bit logical
// length can describe.
#pragma once

#include <cstdint>

// Largest block a reader makes in one call; the upload worker asks for one
// second of audio, far below this.
constexpr uint64_t kMaxBlockBytes = uint64_t(1) << 30;

// `bytes` cut to the cap and down to a whole number of `unit`s (unit > 0).
inline uint64_t wholeUnits(uint64_t bytes, uint64_t unit)
{
    if (bytes > kMaxBlockBytes) bytes = kMaxBlockBytes;
    return bytes - bytes % unit;
}
