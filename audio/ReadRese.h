// The DSD bit packer: turns 1-bit samples of every channel into 32-bit words,
// one word per channel in turn, the earliest sample in bit 31, each word
// written little-endian. One packer serves a whole upload, so a word begun
// at the end of one file is completed by the next.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Buffer.h"
#include "StreamFormat.h"
#include "WAV.h"

struct WAV::ReadRese {
    KALDO::StreamFormat format;
    int32_t channels;
    // One shift register per channel; the pending samples are the low
    // `bits` bits, the latest in bit 0.
    uint64_t acc[32];
    int32_t bits;

    static constexpr int32_t kMaxChannels = 32;

    void init(const KALDO::StreamFormat& format);

    // The byte with its bit order reversed (DSF stores the earliest sample
    // in bit 0).
    static uint8_t reverseBits(uint8_t byte);

    // k (1 to 8) samples per channel: channel j takes the top k bits of
    // bytes[j]. When 32 samples are pending, writes one word group
    // (4 * channels bytes) at out and returns true.
    bool push(const uint8_t* bytes, int k, uint8_t* out);

    // `frames` whole bytes per channel; byte n of channel j is
    // src[n * frameStep + j * channelStep]. lsbFirst: the earliest sample is
    // in bit 0 of each byte (DSF), else in bit 7 (DSDIFF). Writes the word
    // groups at out and returns how many; the same words as `frames` pushes.
    size_t pushBytes(const uint8_t* src, size_t frames, size_t frameStep, size_t channelStep, bool lsbFirst,
                     uint8_t* out);

    // Replaces out with the pending samples as one last word group, padded
    // with silence, or empties it when nothing is pending.
    void flush(KALDO::Buffer& out) const;
};
