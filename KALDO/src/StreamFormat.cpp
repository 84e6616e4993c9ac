// Reading and setting the fields of the stream format word.
#include "StreamFormat.h"

#include <bit>
#include <initializer_list>

namespace KALDO {

namespace {

constexpr uint64_t SAMPLE_FIELD = 0xFFF00;  // sample code and DSD code as one field
constexpr uint64_t RATE_FIELD = 0xFFFFULL << 32;
// From setSampleRate: the multiplier is one bit, 35 + k, meaning the family's base rate times 2^k.
constexpr int RATE_MULTIPLIER_SHIFT = 35;
// Steps 0 to 12 reach bit 47, the top of the rate field: 44,100 up to 180,633,600 and 48,000 up to
// 196,608,000.
constexpr int MAX_RATE_STEP = 12;

// Groups used by merge: any set bit of the other word inside a group replaces that whole group.
constexpr uint64_t CHANNEL_GROUP = 0xFF;
constexpr uint64_t SAMPLE_GROUP = 0xFFFFFF00;
constexpr uint64_t RATE_GROUP = RATE_FIELD;

struct ChannelCode {
    int count;
    uint64_t code;
};

// The only counts setChannels accepts and channels() decodes.
constexpr ChannelCode CHANNEL_CODES[] = {
    {1, CHANNELS_1}, {2, CHANNELS_2}, {4, CHANNELS_4}, {6, CHANNELS_6}, {8, CHANNELS_8}, {16, CHANNELS_16},
};

}  // namespace

bool StreamFormat::isIntegerPCM() const
{
    switch (word & SAMPLE_FIELD) {
    case SAMPLE_PCM8:
    case SAMPLE_PCM16:
    case SAMPLE_PCM24:
    case SAMPLE_PCM32:
    case SAMPLE_PCM64:
        return true;
    default:
        return false;
    }
}

uint32_t StreamFormat::bytesPerSample() const
{
    switch (word & SAMPLE_FIELD) {
    case SAMPLE_PCM8:
        return 1;
    case SAMPLE_PCM16:
        return 2;
    case SAMPLE_PCM24:
        return 3;
    case SAMPLE_PCM32:
    case SAMPLE_FLOAT32:
        return 4;
    case SAMPLE_PCM64:
    case SAMPLE_FLOAT64:
        return 8;
    case SAMPLE_DSD1:
    case SAMPLE_DSD4:
        // DSD sizes follow the container code: 2 gives 4 bytes, any other value gives 2.
        return containerCode() == 2 ? 4 : 2;
    default:
        // An unknown sample code reads as 2 bytes, matching the 16 bits of bitsPerSample.
        return 2;
    }
}

uint32_t StreamFormat::bitsPerSample() const
{
    switch (word & SAMPLE_FIELD) {
    case SAMPLE_PCM8:
        return 8;
    case SAMPLE_PCM16:
        return 16;
    case SAMPLE_PCM24:
        return 24;
    case SAMPLE_PCM32:
    case SAMPLE_FLOAT32:
        return 32;
    case SAMPLE_PCM64:
    case SAMPLE_FLOAT64:
        return 64;
    case SAMPLE_DSD1:
        return 1;
    case SAMPLE_DSD4:
        return 4;
    default:
        return 16;
    }
}

uint32_t StreamFormat::channels() const
{
    for (const ChannelCode& c : CHANNEL_CODES)
        if (channelCode() == c.code)
            return static_cast<uint32_t>(c.count);
    // An unknown channel code reads as stereo.
    return 2;
}

uint32_t StreamFormat::sampleRate() const
{
    const uint32_t multiplier = rateMultiplier();
    uint32_t base = 0;
    switch (rateFamily()) {
    case 1:
        // The 8 kHz family carries no multiplier; any multiplier makes the rate invalid (0).
        return multiplier == 0 ? 8000 : 0;
    case 2:
        base = 44100;
        break;
    case 4:
        base = 48000;
        break;
    default:
        return 0;
    }
    // The multiplier must be one bit; 0 or two bits give 0. Example: multiplier 8 in the 44.1 kHz
    // family gives 44,100 << 3 = 352,800.
    if (!std::has_single_bit(multiplier))
        return 0;
    return base << std::countr_zero(multiplier);
}

uint8_t StreamFormat::silenceByte() const
{
    if (!isDSD())
        return 0;
    return (word & DSD_SILENCE_69) != 0 ? 0x69 : 0x96;
}

bool StreamFormat::setSampleRate(uint64_t rate)
{
    if (rate == 8000) {
        // The whole rate field is cleared first, so no old family or multiplier bit is left mixed
        // into the new rate.
        word = (word & ~RATE_FIELD) | RATE_8K;
        return true;
    }
    // Example: 192,000 is 48,000 << 2, so it sets the 48 kHz family with bit 37; a rate that is
    // neither 8,000 nor on either ladder returns false and leaves word unchanged.
    for (int k = 0; k <= MAX_RATE_STEP; ++k) {
        const uint64_t multiplier = 1ULL << (RATE_MULTIPLIER_SHIFT + k);
        if (rate == 44100ULL << k) {
            word = (word & ~RATE_FIELD) | RATE_44K1 | multiplier;
            return true;
        }
        if (rate == 48000ULL << k) {
            word = (word & ~RATE_FIELD) | RATE_48K | multiplier;
            return true;
        }
    }
    return false;
}

bool StreamFormat::setChannels(int count)
{
    for (const ChannelCode& c : CHANNEL_CODES) {
        if (count == c.count) {
            word = (word & ~CHANNEL_GROUP) | c.code;
            return true;
        }
    }
    return false;
}

bool StreamFormat::merge(uint64_t other)
{
    uint64_t mask = 0;
    for (const uint64_t group : {CHANNEL_GROUP, SAMPLE_GROUP, RATE_GROUP})
        if ((other & group) != 0)
            mask |= group;
    // An other word with nothing in any group leaves word unchanged and returns false.
    if (mask == 0)
        return false;
    // Bits of other outside the chosen groups are ORed in as they are, without masking.
    word = (word & ~mask) | other;
    return true;
}

void StreamFormat::toBytes(uint8_t out[8]) const
{
    // Least significant byte first, whatever the host's byte order; fromBytes reads the bytes back
    // in the same order.
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<uint8_t>(word >> (8 * i));
}

StreamFormat StreamFormat::fromBytes(const uint8_t in[8])
{
    StreamFormat f;
    for (int i = 0; i < 8; ++i)
        f.word |= static_cast<uint64_t>(in[i]) << (8 * i);
    return f;
}

}  // namespace KALDO
