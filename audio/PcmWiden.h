// Sample loops of the PCM readers: left-justifying 8/16/24-bit samples into
// two 32-bit channels, and turning big-endian samples little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

// Widens `samples` little-endian samples of `width` bytes (1 to 3), of
// `channels` (1 or 2) interleaved, into little-endian int32 at `out`, each
// sample in the top bits: one value per stereo sample (samples * 4 bytes),
// two per mono sample, which goes into both channels (samples * 8 bytes).
// unsignedBytes: 8-bit samples are offset binary (RIFF).
void widenTo2ch32(const uint8_t* in, size_t samples, unsigned width, unsigned channels, bool unsignedBytes,
                  uint8_t* out);

// Reverses the bytes of each whole `width`-byte sample of `bytes` in place.
void reverseSampleBytes(uint8_t* bytes, size_t size, unsigned width);
