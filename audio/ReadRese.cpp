// Bit packing for DSD: 64-bit registers per channel, and a bulk path that
// takes four bytes per channel at a time, which always yields exactly one
// word whatever number of samples is pending. Mono and stereo, by far the
// common cases, have an AVX2 kernel where the processor has AVX2
// (VectorKernels.h); the plain loop does the rest.
#include "ReadRese.h"

#include <array>

#include "VectorKernels.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define DSD_PACK_X86 1
#endif

namespace {

constexpr std::array<uint8_t, 256> makeReversal()
{
    std::array<uint8_t, 256> table{};
    for (unsigned v = 0; v < 256; ++v) {
        unsigned r = 0;
        for (unsigned bit = 0; bit < 8; ++bit)
            if (v & (1u << bit)) r |= 0x80u >> bit;
        table[v] = static_cast<uint8_t>(r);
    }
    return table;
}

constexpr std::array<uint8_t, 256> kReversed = makeReversal();

inline void store32le(uint8_t* out, uint32_t v)
{
    out[0] = static_cast<uint8_t>(v);
    out[1] = static_cast<uint8_t>(v >> 8);
    out[2] = static_cast<uint8_t>(v >> 16);
    out[3] = static_cast<uint8_t>(v >> 24);
}

// Reverses the bit order inside each of the four bytes.
inline uint32_t reverseBitsInBytes(uint32_t x)
{
    x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
    x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
    return ((x >> 4) & 0x0F0F0F0Fu) | ((x & 0x0F0F0F0Fu) << 4);
}

// Four consecutive bytes of one channel as 32 samples, the earliest on top.
template <bool LsbFirst, bool Contiguous>
inline uint32_t gather4(const uint8_t* s, size_t step)
{
    if constexpr (Contiguous) step = 1;
    const uint32_t x = (uint32_t(s[0]) << 24) | (uint32_t(s[step]) << 16) | (uint32_t(s[2 * step]) << 8)
                       | uint32_t(s[3 * step]);
    if constexpr (LsbFirst) return reverseBitsInBytes(x);
    return x;
}

#ifdef DSD_PACK_X86

#define AVX2 __attribute__((target("avx2")))

AVX2 inline __m256i load(const uint8_t* in) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in)); }
AVX2 inline void store(uint8_t* out, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v); }

// Eight words of one channel in the eight lanes, from their 32 samples each.
struct WordLanes {
    __m256i last;   // the previous eight words; lane 7 is the one before these
    __m128i left;   // shift of the previous word: 32 - pending
    __m128i right;  // shift of this word: pending

    AVX2 WordLanes(uint64_t acc, unsigned pending)
        : last(_mm256_set_epi32(static_cast<int>(static_cast<uint32_t>(acc)), 0, 0, 0, 0, 0, 0, 0)),
          left(_mm_cvtsi32_si128(static_cast<int>(32 - pending))),
          right(_mm_cvtsi32_si128(static_cast<int>(pending)))
    {
    }

    // Each packed word: the pending samples of the word before, then the
    // first 32 - pending samples of this one (a shift by 32 gives 0).
    AVX2 __m256i next(__m256i words)
    {
        // [last7, w0 .. w6]: across the two 128-bit halves.
        const __m256i crossed = _mm256_permute2x128_si256(last, words, 0x21);
        const __m256i before = _mm256_alignr_epi8(words, crossed, 12);
        last = words;
        return _mm256_or_si256(_mm256_sll_epi32(before, left), _mm256_srl_epi32(words, right));
    }

    // The register as the plain loop would have left it.
    AVX2 uint64_t acc() const
    {
        const __m128i high = _mm256_extracti128_si256(last, 1);
        const auto w7 = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_shuffle_epi32(high, 0xFF)));
        const auto w6 = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_shuffle_epi32(high, 0xAA)));
        return (uint64_t(w6) << 32) | w7;
    }
};

// Bytes to 32-sample words, earliest on top: bit order reversed in each byte
// (DSF), then the four bytes of each lane reversed.
AVX2 inline __m256i toWords(__m256i bytes, bool lsbFirst)
{
    if (lsbFirst) {
        const __m256i nibble = _mm256_set1_epi8(0x0F);
        const __m256i reversedHigh = _mm256_setr_epi8(
            0x00, char(0x80), 0x40, char(0xC0), 0x20, char(0xA0), 0x60, char(0xE0), 0x10, char(0x90), 0x50,
            char(0xD0), 0x30, char(0xB0), 0x70, char(0xF0), 0x00, char(0x80), 0x40, char(0xC0), 0x20, char(0xA0), 0x60,
            char(0xE0), 0x10, char(0x90), 0x50, char(0xD0), 0x30, char(0xB0), 0x70, char(0xF0));
        const __m256i reversedLow = _mm256_setr_epi8(0x0, 0x8, 0x4, 0xC, 0x2, 0xA, 0x6, 0xE, 0x1, 0x9, 0x5, 0xD, 0x3,
                                                     0xB, 0x7, 0xF, 0x0, 0x8, 0x4, 0xC, 0x2, 0xA, 0x6, 0xE, 0x1, 0x9,
                                                     0x5, 0xD, 0x3, 0xB, 0x7, 0xF);
        bytes = _mm256_or_si256(_mm256_shuffle_epi8(reversedHigh, _mm256_and_si256(bytes, nibble)),
                                _mm256_shuffle_epi8(reversedLow, _mm256_and_si256(_mm256_srli_epi16(bytes, 4), nibble)));
    }
    const __m256i swap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7, 6, 5, 4,
                                          11, 10, 9, 8, 15, 14, 13, 12);
    return _mm256_shuffle_epi8(bytes, swap);
}

// Packs the first words of each channel, eight at a time; returns how many
// words per channel were written. Mono: the channel's bytes are contiguous.
// Stereo: contiguous per channel `channelStep` apart (DSF), or interleaved
// (DSDIFF, frameStep 2).
AVX2 size_t packAvx2(uint64_t* acc, int channels, unsigned pending, const uint8_t* src, size_t quads,
                     size_t frameStep, size_t channelStep, bool lsbFirst, uint8_t* out)
{
    size_t q = 0;
    if (channels == 1) {
        WordLanes lanes(acc[0], pending);
        for (; q + 8 <= quads; q += 8) store(out + 4 * q, lanes.next(toWords(load(src + 4 * q), lsbFirst)));
        acc[0] = lanes.acc();
        return q;
    }
    WordLanes left(acc[0], pending), right(acc[1], pending);
    // DSDIFF frames L R L R ...: per 128-bit half, each channel's bytes of
    // two words, in word order.
    const __m256i split = _mm256_setr_epi8(6, 4, 2, 0, 14, 12, 10, 8, 7, 5, 3, 1, 15, 13, 11, 9, 6, 4, 2, 0, 14, 12,
                                           10, 8, 7, 5, 3, 1, 15, 13, 11, 9);
    for (; q + 8 <= quads; q += 8) {
        __m256i l, r;
        if (frameStep == 1) {
            l = toWords(load(src + 4 * q), lsbFirst);
            r = toWords(load(src + channelStep + 4 * q), lsbFirst);
        } else {
            // The 64-bit pairs of both halves put back in word order.
            const __m256i a = _mm256_shuffle_epi8(load(src + 8 * q), split);
            const __m256i b = _mm256_shuffle_epi8(load(src + 8 * q + 32), split);
            l = _mm256_permute4x64_epi64(_mm256_unpacklo_epi64(a, b), 0xD8);
            r = _mm256_permute4x64_epi64(_mm256_unpackhi_epi64(a, b), 0xD8);
        }
        l = left.next(l);
        r = right.next(r);
        const __m256i lo = _mm256_unpacklo_epi32(l, r);
        const __m256i hi = _mm256_unpackhi_epi32(l, r);
        store(out + 8 * q, _mm256_permute2x128_si256(lo, hi, 0x20));
        store(out + 8 * q + 32, _mm256_permute2x128_si256(lo, hi, 0x31));
    }
    acc[0] = left.acc();
    acc[1] = right.acc();
    return q;
}

#endif

template <bool LsbFirst, bool Contiguous>
size_t packRun(uint64_t* acc, int channels, int32_t& bits, const uint8_t* src, size_t frames, size_t frameStep,
               size_t channelStep, uint8_t* out)
{
    const size_t group = 4 * static_cast<size_t>(channels);
    const size_t quads = frames / 4;
    const size_t tail = frames % 4;
    const unsigned pending = static_cast<unsigned>(bits);
    const unsigned tailBits = pending + 8 * static_cast<unsigned>(tail);
    const size_t tailGroups = tailBits >= 32 ? 1 : 0;

    size_t first = 0;
#ifdef DSD_PACK_X86
    // The kernel takes DSF (contiguous) or DSDIFF (interleaved) layouts of
    // one or two channels.
    if (channels <= 2 && (Contiguous || (frameStep == size_t(channels) && channelStep == 1)) && quads >= 8
        && useVectorKernels())
        first = packAvx2(acc, channels, pending, src, quads, frameStep, channelStep, LsbFirst, out);
#endif
    for (int j = 0; j < channels; ++j) {
        uint64_t a = acc[j];
        const uint8_t* s = src + static_cast<size_t>(j) * channelStep;
        uint8_t* o = out + 4 * static_cast<size_t>(j) + first * group;
        for (size_t q = first; q < quads; ++q, o += group) {
            a = (a << 32) | gather4<LsbFirst, Contiguous>(s + 4 * q * frameStep, frameStep);
            store32le(o, static_cast<uint32_t>(a >> pending));
        }
        unsigned b = pending;
        for (size_t t = 0; t < tail; ++t) {
            uint8_t byte = s[(4 * quads + t) * frameStep];
            if constexpr (LsbFirst) byte = kReversed[byte];
            a = (a << 8) | byte;
            b += 8;
            if (b >= 32) {
                b -= 32;
                store32le(o, static_cast<uint32_t>(a >> b));
            }
        }
        acc[j] = a;
    }
    bits = static_cast<int32_t>(tailGroups ? tailBits - 32 : tailBits);
    return quads + tailGroups;
}

}  // namespace

uint8_t WAV::ReadRese::reverseBits(uint8_t byte)
{
    return kReversed[byte];
}

void WAV::ReadRese::init(const KALDO::StreamFormat& f)
{
    format = f;
    channels = static_cast<int32_t>(f.channels());
    uint64_t silence = f.silenceByte();
    silence |= silence << 8;
    silence |= silence << 16;
    silence |= silence << 32;
    for (uint64_t& reg : acc) reg = silence;
    bits = 0;
}

bool WAV::ReadRese::push(const uint8_t* bytes, int k, uint8_t* out)
{
    bits += k;
    for (int j = 0; j < channels; ++j) acc[j] = (acc[j] << k) | (bytes[j] >> (8 - k));
    if (bits < 32) return false;
    bits -= 32;
    for (int j = 0; j < channels; ++j) store32le(out + 4 * j, static_cast<uint32_t>(acc[j] >> bits));
    return true;
}

size_t WAV::ReadRese::pushBytes(const uint8_t* src, size_t frames, size_t frameStep, size_t channelStep,
                                bool lsbFirst, uint8_t* out)
{
    if (frameStep == 1) {
        return lsbFirst ? packRun<true, true>(acc, channels, bits, src, frames, 1, channelStep, out)
                        : packRun<false, true>(acc, channels, bits, src, frames, 1, channelStep, out);
    }
    return lsbFirst ? packRun<true, false>(acc, channels, bits, src, frames, frameStep, channelStep, out)
                    : packRun<false, false>(acc, channels, bits, src, frames, frameStep, channelStep, out);
}

void WAV::ReadRese::flush(KALDO::Buffer& out) const
{
    if (bits == 0) {
        out.clear();
        return;
    }
    const uint8_t silenceByte = format.silenceByte();
    out.resize(4 * static_cast<uint64_t>(channels));
    out.fill(silenceByte);
    const uint32_t silence = 0x01010101u * silenceByte;
    const unsigned free = 32 - static_cast<unsigned>(bits);
    const uint32_t low = (1u << free) - 1;
    for (int j = 0; j < channels; ++j)
        store32le(out.data() + 4 * j, (silence & low) | static_cast<uint32_t>(acc[j] << free));
}
