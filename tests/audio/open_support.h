// Shared by the opening and tag tests: a byte builder for fixtures written
// field by field, the tag fixtures that files are cut into, a temporary
// folder, the independent tools run at test time, and (records.h) a logger
// that keeps the records.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "StreamFormat.h"
#include "WAV.h"
#include "fixture_dir.h"
#include "records.h"

namespace opentest {

// Bytes of a fixture, one field per call.
class B {
public:
    B() = default;
    B(const std::string& bytes) : s(bytes) {}  // NOLINT: a field list starts from text

    B& id(const char* four) {
        s.append(four, 4);
        return *this;
    }
    B& raw(const std::string& bytes) {
        s += bytes;
        return *this;
    }
    B& u8(uint32_t v) {
        s += static_cast<char>(v & 0xFF);
        return *this;
    }
    B& zeros(size_t n) {
        s.append(n, '\0');
        return *this;
    }
    B& le(uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            u8(static_cast<uint32_t>(v >> (8 * i)));
        return *this;
    }
    B& be(uint64_t v, int bytes) {
        for (int i = bytes - 1; i >= 0; --i)
            u8(static_cast<uint32_t>(v >> (8 * i)));
        return *this;
    }
    B& u16le(uint64_t v) { return le(v, 2); }
    B& u32le(uint64_t v) { return le(v, 4); }
    B& u64le(uint64_t v) { return le(v, 8); }
    B& u16be(uint64_t v) { return be(v, 2); }
    B& u32be(uint64_t v) { return be(v, 4); }
    B& u64be(uint64_t v) { return be(v, 8); }
    B& syncsafe(uint32_t v) {
        return u8(v >> 21 & 0x7F).u8(v >> 14 & 0x7F).u8(v >> 7 & 0x7F).u8(v & 0x7F);
    }

    size_t size() const { return s.size(); }
    const std::string& str() const { return s; }
    operator const std::string&() const { return s; }  // NOLINT

private:
    std::string s;
};

// Chunk builders: header and body; `pad` adds the pad byte of odd RIFF/AIFF
// chunks.
inline std::string riffChunk(const char* id, const std::string& body, bool pad = true) {
    B b;
    b.id(id).u32le(body.size()).raw(body);
    if (pad && (body.size() & 1))
        b.u8(0);
    return b;
}
inline std::string aiffChunk(const char* id, const std::string& body, bool pad = true) {
    B b;
    b.id(id).u32be(body.size()).raw(body);
    if (pad && (body.size() & 1))
        b.u8(0);
    return b;
}
inline std::string dffChunk(const char* id, const std::string& body) {
    return B().id(id).u64be(body.size()).raw(body);
}
inline std::string mp4Box(const char* type, const std::string& body) {
    return B().u32be(body.size() + 8).id(type).raw(body);
}

// A whole RIFF/WAVE file: "fmt " with the given fields, then `chunks`.
inline std::string wavFile(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t blockAlign,
                           uint16_t bits, const std::string& chunks,
                           const std::string& fmtExtra = "") {
    const std::string fmt = B()
                                .u16le(tag)
                                .u16le(channels)
                                .u32le(rate)
                                .u32le(rate * blockAlign)
                                .u16le(blockAlign)
                                .u16le(bits)
                                .raw(fmtExtra);
    const std::string body = B().id("WAVE").raw(riffChunk("fmt ", fmt)).raw(chunks);
    return B().id("RIFF").u32le(body.size()).raw(body);
}

// An AIFF file from its chunks (COMM included where the row wants it).
inline std::string aiffFile(const std::string& chunks, const char* formType = "AIFF") {
    const std::string body = B().id(formType).raw(chunks);
    return B().id("FORM").u32be(body.size()).raw(body);
}
// COMM fields; the rate as exponent word and mantissa.
inline std::string comm(uint16_t channels, uint32_t frames, uint16_t bits, uint16_t exponent,
                        uint64_t mantissa) {
    return aiffChunk("COMM",
                     B().u16be(channels).u32be(frames).u16be(bits).u16be(exponent).u64be(mantissa));
}
// 44100 Hz as an 80-bit extended number.
inline std::string comm44k(uint16_t channels, uint16_t bits) {
    return comm(channels, 0, bits, 0x400E, 0xAC44000000000000ULL);
}

// A DSF file: "DSD " header, "fmt ", "data" with `data`, then `tail` (a tag).
inline std::string dsfFile(uint32_t channels, uint32_t rate, uint64_t samples, uint32_t block,
                           const std::string& data, const std::string& tail = "",
                           uint32_t bits = 1) {
    B fmt;
    fmt.id("fmt ")
        .u64le(52)
        .u32le(1)         // version
        .u32le(0)         // format id: raw DSD
        .u32le(2)         // channel type
        .u32le(channels)
        .u32le(rate)
        .u32le(bits)
        .u64le(samples)
        .u32le(block)
        .u32le(0);        // reserved
    const std::string dataChunk = B().id("data").u64le(12 + data.size()).raw(data);
    const uint64_t total = 28 + fmt.size() + dataChunk.size() + tail.size();
    return B()
        .id("DSD ")
        .u64le(28)
        .u64le(total)
        .u64le(tail.empty() ? 0 : total - tail.size())
        .raw(fmt)
        .raw(dataChunk)
        .raw(tail);
}

// A DSDIFF form around `chunks`.
inline std::string dffForm(const std::string& chunks) {
    return B().id("FRM8").u64be(4 + chunks.size()).id("DSD ").raw(chunks);
}
// FVER and PROP/SND with a rate and a channel count.
inline std::string dffHead(uint32_t rate, uint16_t channels) {
    B ids;
    for (uint16_t i = 0; i < channels; ++i)
        ids.id(i == 0 ? "SLFT" : i == 1 ? "SRGT" : "C   ");
    const std::string prop = B()
                                 .id("SND ")
                                 .raw(dffChunk("FS  ", B().u32be(rate)))
                                 .raw(dffChunk("CHNL", B().u16be(channels).raw(ids)))
                                 .raw(dffChunk("CMPR", B().id("DSD ").u8(14).raw("not compressed ")));
    return dffChunk("FVER", B().u32be(0x01050000)) + dffChunk("PROP", prop);
}

// ID3v2 frames and tags.
inline std::string id3Frame(const char* id, uint8_t encoding, const std::string& text,
                            int version = 3) {
    B f;
    f.id(id);
    if (version == 4)
        f.syncsafe(static_cast<uint32_t>(text.size() + 1));
    else
        f.u32be(text.size() + 1);
    return f.u16be(0).u8(encoding).raw(text);
}
inline std::string id3Tag(const std::string& frames, int version = 3, uint8_t flags = 0) {
    return B().raw("ID3").u8(version).u8(0).u8(flags).syncsafe(frames.size()).raw(frames);
}

inline const std::string kSongNul("Song\0", 5);

// A tag of a title, a track and a 3000-byte picture frame: the way taggers
// write cover art behind the text frames. Offsets inside it for the cuts.
inline const std::string kPictureTag = id3Tag(id3Frame("TIT2", 0, kSongNul) + id3Frame("TRCK", 0, "4") +
                                              B().id("APIC").u32be(3000).u16be(0).zeros(3000).str());
inline constexpr size_t kTitleFrameAt = 10, kTrackFrameAt = 26, kPictureFrameAt = 38;

// The file cut `n` bytes into its trailing `tail`.
inline std::string cutInto(const std::string& file, const std::string& tail, size_t n) {
    return file.substr(0, file.size() - tail.size() + n);
}

// Format words.
constexpr uint64_t rateBits(uint64_t family, int k) {
    return (family | (KALDO::RATE_X1 << k));
}
constexpr uint64_t R44 = rateBits(KALDO::RATE_44K1, 0);
constexpr uint64_t R48 = rateBits(KALDO::RATE_48K, 0);
constexpr uint64_t R96 = rateBits(KALDO::RATE_48K, 1);
constexpr uint64_t DSD64 = rateBits(KALDO::RATE_44K1, 6);

using audiotest::run;
using audiotest::TempDir;

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty())
            out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace opentest
