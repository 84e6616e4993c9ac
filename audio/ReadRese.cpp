// Bit packing for DSD: 64-bit registers per channel, and a bulk path that
// takes four bytes per channel at a time, which always yields exactly one
// word whatever number of samples is pending.
#include "ReadRese.h"

#include <array>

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

    for (int j = 0; j < channels; ++j) {
        uint64_t a = acc[j];
        const uint8_t* s = src + static_cast<size_t>(j) * channelStep;
        uint8_t* o = out + 4 * static_cast<size_t>(j);
        for (size_t q = 0; q < quads; ++q, o += group) {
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
