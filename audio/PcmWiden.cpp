// Widening loops: SSE2 kernels for 8- and 16-bit samples (every x86-64 CPU
// has SSE2), an SSSE3 byte-shuffle kernel for 24-bit samples chosen at run
// time, and plain loops for the rest of a block and for other CPUs.
#include "PcmWiden.h"

#if defined(__x86_64__) && defined(__SSE2__)
#include <immintrin.h>
#define PCM_WIDEN_X86 1
#endif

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

// Samples [from, count) one at a time; mono samples go into both channels.
template <unsigned Width>
void widenTail(const uint8_t* in, size_t from, size_t count, bool mono, uint8_t flip, uint8_t* out)
{
    for (size_t i = from; i < count; ++i) {
        uint8_t* o = out + i * (mono ? 8 : 4);
        widenOne<Width>(in + i * Width, flip, o);
        if (mono) widenOne<Width>(in + i * Width, flip, o + 4);
    }
}

#ifdef PCM_WIDEN_X86

inline void store(uint8_t* out, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v); }
inline __m128i load(const uint8_t* in) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(in)); }

// Four 32-bit values, each stored once (stereo) or twice (mono).
inline uint8_t* put(uint8_t* out, __m128i v, bool mono)
{
    if (!mono) {
        store(out, v);
        return out + 16;
    }
    store(out, _mm_unpacklo_epi32(v, v));
    store(out + 16, _mm_unpackhi_epi32(v, v));
    return out + 32;
}

// 16 samples per step; returns how many samples were done.
size_t widen8Sse2(const uint8_t* in, size_t count, bool mono, uint8_t flip, uint8_t* out)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i flips = _mm_set1_epi8(static_cast<char>(flip));
    size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m128i x = _mm_xor_si128(load(in + i), flips);
        const __m128i lo = _mm_unpacklo_epi8(zero, x);
        const __m128i hi = _mm_unpackhi_epi8(zero, x);
        out = put(out, _mm_unpacklo_epi16(zero, lo), mono);
        out = put(out, _mm_unpackhi_epi16(zero, lo), mono);
        out = put(out, _mm_unpacklo_epi16(zero, hi), mono);
        out = put(out, _mm_unpackhi_epi16(zero, hi), mono);
    }
    return i;
}

// 8 samples per step.
size_t widen16Sse2(const uint8_t* in, size_t count, bool mono, uint8_t* out)
{
    const __m128i zero = _mm_setzero_si128();
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i x = load(in + 2 * i);
        out = put(out, _mm_unpacklo_epi16(zero, x), mono);
        out = put(out, _mm_unpackhi_epi16(zero, x), mono);
    }
    return i;
}

// 4 samples per step; the 16-byte load reads 4 bytes past them, so the
// loop stops 2 samples early.
__attribute__((target("ssse3"))) size_t widen24Ssse3(const uint8_t* in, size_t count, bool mono, uint8_t* out)
{
    const __m128i spread = _mm_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11);
    const __m128i twiceLo = _mm_setr_epi8(-1, 0, 1, 2, -1, 0, 1, 2, -1, 3, 4, 5, -1, 3, 4, 5);
    const __m128i twiceHi = _mm_setr_epi8(-1, 6, 7, 8, -1, 6, 7, 8, -1, 9, 10, 11, -1, 9, 10, 11);
    size_t i = 0;
    for (; i + 6 <= count; i += 4) {
        const __m128i x = load(in + 3 * i);
        if (mono) {
            store(out, _mm_shuffle_epi8(x, twiceLo));
            store(out + 16, _mm_shuffle_epi8(x, twiceHi));
            out += 32;
        } else {
            store(out, _mm_shuffle_epi8(x, spread));
            out += 16;
        }
    }
    return i;
}

bool haveSsse3()
{
    static const bool have = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("ssse3") != 0;
    }();
    return have;
}

#endif

template <unsigned Width>
void widen(const uint8_t* in, size_t count, bool mono, uint8_t flip, uint8_t* out)
{
    size_t done = 0;
#ifdef PCM_WIDEN_X86
    if constexpr (Width == 1) done = widen8Sse2(in, count, mono, flip, out);
    else if constexpr (Width == 2) done = widen16Sse2(in, count, mono, out);
    else if (haveSsse3()) done = widen24Ssse3(in, count, mono, out);
#endif
    widenTail<Width>(in, done, count, mono, flip, out);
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
    const bool mono = channels == 1;
    const size_t count = mono ? frames : 2 * frames;
    switch (width) {
    case 1: widen<1>(in, count, mono, flip, out); break;
    case 2: widen<2>(in, count, mono, flip, out); break;
    case 3: widen<3>(in, count, mono, flip, out); break;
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
