// DSF and DSDIFF files built byte by byte from known per-channel bit
// sequences, and the plain bit-by-bit packing that the packer must match.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "byte_builder.h"

namespace dsdtest {

using Bytes = std::vector<uint8_t>;
// Per channel, one entry (0 or 1) per 1-bit sample, in time order.
using Bits = std::vector<std::vector<uint8_t>>;

inline Bits randomBits(int channels, size_t samples, uint32_t seed)
{
    std::mt19937 gen(seed);
    Bits bits(static_cast<size_t>(channels), std::vector<uint8_t>(samples, 0));
    for (auto& channel : bits)
        for (auto& b : channel) b = uint8_t(gen() & 1);
    return bits;
}

// The same channels, b's samples after a's.
inline Bits concat(const Bits& a, const Bits& b)
{
    Bits out = a;
    for (size_t j = 0; j < out.size(); ++j) out[j].insert(out[j].end(), b[j].begin(), b[j].end());
    return out;
}

using bytebuild::append;
using bytebuild::putBE;
using bytebuild::putId;
using bytebuild::putLE;

// The reference packing: 32 samples per word, the earliest in bit 31, words
// little-endian, one per channel in turn. With `flushTail`, pending samples
// form one last group over the silence pattern 0x96.
inline Bytes referencePack(const Bits& bits, bool flushTail)
{
    Bytes out;
    const size_t n = bits.empty() ? 0 : bits[0].size();
    for (size_t w = 0; w < n / 32; ++w)
        for (const auto& channel : bits) {
            uint32_t word = 0;
            for (size_t t = 0; t < 32; ++t) word |= uint32_t(channel[32 * w + t]) << (31 - t);
            putLE(out, word, 4);
        }
    const size_t p = n % 32;
    if (flushTail && p != 0)
        for (const auto& channel : bits) {
            uint32_t word = 0x96969696u & ((1u << (32 - p)) - 1);
            for (size_t t = 0; t < p; ++t) word |= uint32_t(channel[32 * (n / 32) + t]) << (31 - t);
            putLE(out, word, 4);
        }
    return out;
}

// A minimal ID3v2.3 tag with one TIT2 frame, and a TRCK frame when `track`
// is not empty; Latin-1 text without a terminator.
inline Bytes id3Tag(const std::string& title, const std::string& track = "")
{
    Bytes frames;
    const auto frame = [&frames](const char* id, const std::string& text) {
        putId(frames, id);
        putBE(frames, text.size() + 1, 4);
        putBE(frames, 0, 2);
        frames.push_back(0);
        frames.insert(frames.end(), text.begin(), text.end());
    };
    frame("TIT2", title);
    if (!track.empty()) frame("TRCK", track);
    Bytes tag = {'I', 'D', '3', 3, 0, 0};
    const size_t size = frames.size();
    for (int shift : {21, 14, 7, 0}) tag.push_back(uint8_t((size >> shift) & 0x7F));
    append(tag, frames);
    return tag;
}

struct DsfLayout {
    uint32_t rate = 2822400;
    uint32_t block = 4096;
    int extraGroups = 0;          // block groups stored behind the sample count
    uint64_t samplesDeclared = 0;  // 0: the samples given
    bool tag = false;              // an ID3 tag behind the data chunk
    size_t cutEnd = 0;             // bytes cut off the end of the file
};

// DSF: per group, each channel's block; byte b of a block holds 8 samples,
// the earliest in bit 0; the last block zero-filled.
inline Bytes buildDsf(const Bits& bits, const DsfLayout& layout = {})
{
    const int channels = int(bits.size());
    const size_t samples = bits[0].size();
    const size_t perGroup = size_t(layout.block) * 8;
    const size_t groups = (samples + perGroup - 1) / perGroup + size_t(layout.extraGroups);
    Bytes data;
    for (size_t g = 0; g < groups; ++g)
        for (int j = 0; j < channels; ++j)
            for (size_t b = 0; b < layout.block; ++b) {
                uint8_t byte = 0;
                for (size_t k = 0; k < 8; ++k) {
                    const size_t s = (g * layout.block + b) * 8 + k;
                    if (s < samples && bits[size_t(j)][s]) byte |= uint8_t(1u << k);
                }
                data.push_back(byte);
            }
    const Bytes tag = layout.tag ? id3Tag("Song") : Bytes{};
    const uint64_t total = 28 + 52 + 12 + data.size() + tag.size();
    Bytes f;
    putId(f, "DSD ");
    putLE(f, 28, 8);
    putLE(f, total, 8);
    putLE(f, layout.tag ? 28 + 52 + 12 + data.size() : 0, 8);
    putId(f, "fmt ");
    putLE(f, 52, 8);
    putLE(f, 1, 4);                                  // version
    putLE(f, 0, 4);                                  // DSD raw
    putLE(f, channels == 2 ? 2 : channels == 1 ? 1 : 7, 4);  // channel type
    putLE(f, uint64_t(channels), 4);
    putLE(f, layout.rate, 4);
    putLE(f, 1, 4);
    putLE(f, layout.samplesDeclared ? layout.samplesDeclared : samples, 8);
    putLE(f, layout.block, 4);
    putLE(f, 0, 4);
    putId(f, "data");
    putLE(f, 12 + data.size(), 8);
    append(f, data);
    append(f, tag);
    f.resize(f.size() - layout.cutEnd);
    return f;
}

inline Bytes dffChunk(const char* id, const Bytes& body)
{
    Bytes c;
    putId(c, id);
    putBE(c, body.size(), 8);
    append(c, body);
    return c;
}

struct DffLayout {
    uint32_t rate = 2822400;
    bool tag = false;   // an "ID3 " chunk behind the sound data
    size_t cutEnd = 0;  // bytes cut off the end of the file
    Bytes tagInFront{};  // when not empty: an "ID3 " chunk of this tag in front of the sound data
    Bytes tagBehind{};   // the same behind the sound data (after the tag of `tag`)
};

// DSDIFF: frames of one byte per channel, the earliest sample in bit 7.
// The sample count must be a multiple of 8.
inline Bytes buildDff(const Bits& bits, const DffLayout& layout = {})
{
    const int channels = int(bits.size());
    const size_t bytesPerChannel = bits[0].size() / 8;
    Bytes sound;
    for (size_t n = 0; n < bytesPerChannel; ++n)
        for (int j = 0; j < channels; ++j) {
            uint8_t byte = 0;
            for (size_t k = 0; k < 8; ++k)
                if (bits[size_t(j)][8 * n + k]) byte |= uint8_t(0x80u >> k);
            sound.push_back(byte);
        }
    Bytes fs, chnl, cmpr, prop, body;
    putBE(fs, layout.rate, 4);
    putBE(chnl, uint64_t(channels), 2);
    const char* ids[] = {"SLFT", "SRGT", "MLFE", "LS  ", "RS  ", "C   "};
    for (int j = 0; j < channels; ++j) putId(chnl, ids[j % 6]);
    putId(cmpr, "DSD ");
    cmpr.push_back(14);
    for (char ch : std::string("not compressed")) cmpr.push_back(uint8_t(ch));
    cmpr.push_back(0);
    putId(prop, "SND ");
    append(prop, dffChunk("FS  ", fs));
    append(prop, dffChunk("CHNL", chnl));
    append(prop, dffChunk("CMPR", cmpr));
    putId(body, "DSD ");
    Bytes version;
    putBE(version, 0x01050000, 4);
    append(body, dffChunk("FVER", version));
    append(body, dffChunk("PROP", prop));
    // Tags are padded to an even size, as mutagen writes them.
    const auto tagChunk = [&body](Bytes tag) {
        if (tag.size() % 2) tag.push_back(0);
        append(body, dffChunk("ID3 ", tag));
    };
    if (!layout.tagInFront.empty()) tagChunk(layout.tagInFront);
    append(body, dffChunk("DSD ", sound));
    if (layout.tag) tagChunk(id3Tag("Song"));
    if (!layout.tagBehind.empty()) tagChunk(layout.tagBehind);
    Bytes f;
    putId(f, "FRM8");
    putBE(f, body.size(), 8);
    append(f, body);
    f.resize(f.size() - layout.cutEnd);
    return f;
}

}  // namespace dsdtest
