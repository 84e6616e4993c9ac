// Sample loops of the PCM readers: left-justifying 8/16/24-bit samples into
// two 32-bit channels, and turning big-endian samples little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

// Widens `frames` frames of `channels` (1 or 2) little-endian samples of
// `width` bytes (1 to 3) into two little-endian int32 per frame at `out`
// (frames * 8 bytes), each sample in the top bits, mono put in both
// channels. unsignedBytes: 8-bit samples are offset binary (RIFF).
void widenTo2ch32(const uint8_t* in, size_t frames, unsigned width, unsigned channels, bool unsignedBytes,
                  uint8_t* out);

// Reverses the bytes of each whole `width`-byte sample of `bytes` in place.
void reverseSampleBytes(uint8_t* bytes, size_t size, unsigned width);
