// The 64-bit stream format word: channel code, sample type, DSD packing and
// silence, and sample rate. It travels as 8 bytes, least significant first.
#pragma once

#include <cstdint>

namespace KALDO {

// Channel codes (bits 0-7): one-hot, not a count.
constexpr uint64_t CHANNELS_1 = 0x01;
constexpr uint64_t CHANNELS_2 = 0x02;
constexpr uint64_t CHANNELS_4 = 0x04;
constexpr uint64_t CHANNELS_6 = 0x08;
constexpr uint64_t CHANNELS_8 = 0x10;
constexpr uint64_t CHANNELS_16 = 0x20;

// PCM sample codes (bits 8-15), already shifted into place.
constexpr uint64_t SAMPLE_PCM8 = 0x100;
constexpr uint64_t SAMPLE_PCM16 = 0x200;
constexpr uint64_t SAMPLE_PCM24 = 0x400;
constexpr uint64_t SAMPLE_PCM32 = 0x800;
constexpr uint64_t SAMPLE_PCM64 = 0x1000;
constexpr uint64_t SAMPLE_FLOAT32 = 0x2000;
constexpr uint64_t SAMPLE_FLOAT64 = 0x4000;

// DSD codes (bits 16-19) and flags (bits 20-23).
constexpr uint64_t SAMPLE_DSD1 = 0x10000;
constexpr uint64_t SAMPLE_DSD4 = 0x20000;
constexpr uint64_t DSD_SILENCE_69 = 0x100000;

// DSD1, bits 21 and 22, silence 0x96, container code 2 (32-bit words).
constexpr uint64_t FORMAT_DSD_WORD32 = 0x2610000;

// Rate family (bits 32-34) and multiplier (bits 35-47).
constexpr uint64_t RATE_8K = 1ULL << 32;
constexpr uint64_t RATE_44K1 = 1ULL << 33;
constexpr uint64_t RATE_48K = 1ULL << 34;
constexpr uint64_t RATE_X1 = 1ULL << 35;

struct StreamFormat {
    uint64_t word = 0;  // 0: no format set yet

    uint32_t channelCode() const { return static_cast<uint32_t>(word & 0xFF); }
    uint32_t sampleCode() const { return static_cast<uint32_t>(word & 0xFF00); }
    uint32_t dsdCode() const { return static_cast<uint32_t>(word & 0xF0000); }
    uint32_t dsdFlags() const { return static_cast<uint32_t>(word & 0xF00000); }
    uint32_t containerCode() const { return static_cast<uint32_t>(word >> 24 & 0xFF); }
    uint32_t rateFamily() const { return static_cast<uint32_t>(word >> 32 & 0x7); }
    uint32_t rateMultiplier() const { return static_cast<uint32_t>(word >> 35 & 0x1FFF); }

    bool isPCM() const { return sampleCode() != 0; }
    bool isIntegerPCM() const;
    bool isDSD() const { return dsdCode() != 0; }
    uint32_t bytesPerSample() const;
    uint32_t bitsPerSample() const;
    uint32_t channels() const;
    uint32_t sampleRate() const;
    uint8_t silenceByte() const;

    bool setSampleRate(uint64_t rate);
    bool setChannels(int count);
    bool merge(uint64_t other);

    // Wire form: 8 bytes, bits 0-7 first.
    void toBytes(uint8_t out[8]) const;
    static StreamFormat fromBytes(const uint8_t in[8]);
};

}  // namespace KALDO
