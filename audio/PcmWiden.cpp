// Widening loops: AVX2 kernels for 8-, 16- and 24-bit samples where the
// processor has AVX2 (VectorKernels.h), and the plain loop for the rest of a
// block and for other processors.
#include "PcmWiden.h"

#include "VectorKernels.h"

#if defined(__x86_64__)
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

#define AVX2 __attribute__((target("avx2")))

AVX2 inline void store(uint8_t* out, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v); }
AVX2 inline __m128i load(const uint8_t* in) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(in)); }

// Samples zero-extended into 32-bit lanes (stereo: one value each) or into
// 64-bit lanes (mono: the value in both halves, so in both channels), moved
// to the top of their 32 bits.
template <int Shift>
AVX2 inline __m256i stereoValues(__m256i x)
{
    return _mm256_slli_epi32(x, Shift);
}
template <int Shift>
AVX2 inline __m256i monoValues(__m256i x)
{
    return _mm256_or_si256(_mm256_slli_epi64(x, Shift), _mm256_slli_epi64(x, 32 + Shift));
}

// 16 samples per step; each returns how many samples it did.
AVX2 size_t widen8Avx2(const uint8_t* in, size_t count, bool mono, uint8_t flip, uint8_t* out)
{
    const __m128i flips = _mm_set1_epi8(static_cast<char>(flip));
    size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m128i x = _mm_xor_si128(load(in + i), flips);
        if (mono) {
            store(out, monoValues<24>(_mm256_cvtepu8_epi64(x)));
            store(out + 32, monoValues<24>(_mm256_cvtepu8_epi64(_mm_srli_si128(x, 4))));
            store(out + 64, monoValues<24>(_mm256_cvtepu8_epi64(_mm_srli_si128(x, 8))));
            store(out + 96, monoValues<24>(_mm256_cvtepu8_epi64(_mm_srli_si128(x, 12))));
            out += 128;
        } else {
            store(out, stereoValues<24>(_mm256_cvtepu8_epi32(x)));
            store(out + 32, stereoValues<24>(_mm256_cvtepu8_epi32(_mm_srli_si128(x, 8))));
            out += 64;
        }
    }
    return i;
}

// 8 samples per step.
AVX2 size_t widen16Avx2(const uint8_t* in, size_t count, bool mono, uint8_t* out)
{
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i x = load(in + 2 * i);
        if (mono) {
            store(out, monoValues<16>(_mm256_cvtepu16_epi64(x)));
            store(out + 32, monoValues<16>(_mm256_cvtepu16_epi64(_mm_srli_si128(x, 8))));
            out += 64;
        } else {
            store(out, stereoValues<16>(_mm256_cvtepu16_epi32(x)));
            out += 32;
        }
    }
    return i;
}

// 8 samples per step, from two 16-byte loads of 4 samples each; the second
// load reads 4 bytes past the 8 samples, so the loop stops 2 samples early.
AVX2 size_t widen24Avx2(const uint8_t* in, size_t count, bool mono, uint8_t* out)
{
    // Per 128-bit lane: 4 samples into 4 values, or 2 samples into 2 pairs.
    const __m256i spread = _mm256_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11,  //
                                            -1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11);
    const __m256i twice = _mm256_setr_epi8(-1, 0, 1, 2, -1, 0, 1, 2, -1, 3, 4, 5, -1, 3, 4, 5,  //
                                           -1, 6, 7, 8, -1, 6, 7, 8, -1, 9, 10, 11, -1, 9, 10, 11);
    size_t i = 0;
    for (; i + 10 <= count; i += 8) {
        const __m128i first = load(in + 3 * i);
        const __m128i second = load(in + 3 * i + 12);
        if (mono) {
            store(out, _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(first), twice));
            store(out + 32, _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(second), twice));
            out += 64;
        } else {
            const __m256i both = _mm256_inserti128_si256(_mm256_castsi128_si256(first), second, 1);
            store(out, _mm256_shuffle_epi8(both, spread));
            out += 32;
        }
    }
    return i;
}

#endif

template <unsigned Width>
void widen(const uint8_t* in, size_t count, bool mono, uint8_t flip, uint8_t* out)
{
    size_t done = 0;
#ifdef PCM_WIDEN_X86
    if (useVectorKernels()) {
        if constexpr (Width == 1) done = widen8Avx2(in, count, mono, flip, out);
        else if constexpr (Width == 2) done = widen16Avx2(in, count, mono, out);
        else done = widen24Avx2(in, count, mono, out);
    }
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

void widenTo2ch32(const uint8_t* in, size_t count, unsigned width, unsigned channels, bool unsignedBytes,
                  uint8_t* out)
{
    const uint8_t flip = unsignedBytes ? 0x80 : 0x00;
    const bool mono = channels == 1;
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
