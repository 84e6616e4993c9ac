// Straight loops over contiguous samples, one per width and channel layout,
// so the compiler can vectorise them.
#include "PcmWiden.h"

namespace {

inline void store32(uint8_t* out, uint8_t b1, uint8_t b2, uint8_t b3)
{
    out[0] = 0;
    out[1] = b1;
    out[2] = b2;
    out[3] = b3;
}

// Sample i of `in` (Width bytes) becomes bytes 4 - Width .. 3 of a 32-bit
// little-endian value; the low bytes are zero.
template <unsigned Width>
inline void widenOne(const uint8_t* in, uint8_t flip, uint8_t* out)
{
    if constexpr (Width == 1) store32(out, 0, 0, static_cast<uint8_t>(in[0] ^ flip));
    else if constexpr (Width == 2) store32(out, 0, in[0], in[1]);
    else store32(out, in[0], in[1], in[2]);
}

template <unsigned Width>
void widenStereo(const uint8_t* in, size_t frames, uint8_t flip, uint8_t* out)
{
    for (size_t i = 0; i < 2 * frames; ++i) widenOne<Width>(in + i * Width, flip, out + i * 4);
}

template <unsigned Width>
void widenMono(const uint8_t* in, size_t frames, uint8_t flip, uint8_t* out)
{
    for (size_t i = 0; i < frames; ++i) {
        widenOne<Width>(in + i * Width, flip, out + i * 8);
        widenOne<Width>(in + i * Width, flip, out + i * 8 + 4);
    }
}

template <unsigned Width>
void widen(const uint8_t* in, size_t frames, unsigned channels, uint8_t flip, uint8_t* out)
{
    if (channels == 1) widenMono<Width>(in, frames, flip, out);
    else widenStereo<Width>(in, frames, flip, out);
}

template <unsigned Width>
void reverseEach(uint8_t* bytes, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        uint8_t* s = bytes + i * Width;
        for (unsigned a = 0, b = Width - 1; a < b; ++a, --b) {
            const uint8_t t = s[a];
            s[a] = s[b];
            s[b] = t;
        }
    }
}

}  // namespace

void widenTo2ch32(const uint8_t* in, size_t frames, unsigned width, unsigned channels, bool unsignedBytes,
                  uint8_t* out)
{
    const uint8_t flip = unsignedBytes ? 0x80 : 0x00;
    switch (width) {
    case 1: widen<1>(in, frames, channels, flip, out); break;
    case 2: widen<2>(in, frames, channels, flip, out); break;
    case 3: widen<3>(in, frames, channels, flip, out); break;
    default: break;
    }
}

void reverseSampleBytes(uint8_t* bytes, size_t size, unsigned width)
{
    switch (width) {
    case 2: reverseEach<2>(bytes, size / 2); break;
    case 3: reverseEach<3>(bytes, size / 3); break;
    case 4: reverseEach<4>(bytes, size / 4); break;
    default: break;
    }
}
