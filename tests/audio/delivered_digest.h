// What one file gives through WAV::open and the block readers, written as one
// line of text: per widening choice the open's result, type, both format
// words, title, track and records, then for several request sizes the digest
// of every delivered byte, of the block sizes and results in order, the end
// flag and the packer's flush, and a digest of what the readers printed.
// Two builds that give the same line for a file deliver the same bytes.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "ReadRese.h"
#include "WAV.h"
#include "records.h"
#include "sha256.h"

namespace digesttest {

// The messages recorded since the last take, each closed by "|".
inline std::string takeRecords(opentest::Records& records)
{
    std::string text;
    for (const std::string& line : records.all())
        text += line + "|";
    records.clear();
    return text;
}

// Runs `body` with standard output and standard error sent to a file of
// their own; gives back what was written.
inline std::string capturedOutput(const std::function<void()>& body)
{
    std::fflush(stdout);
    std::fflush(stderr);
    FILE* file = std::tmpfile();
    if (file == nullptr) {
        body();
        return "(not captured)";
    }
    const int savedOut = dup(1), savedErr = dup(2);
    dup2(fileno(file), 1);
    dup2(fileno(file), 2);
    body();
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(savedOut, 1);
    dup2(savedErr, 2);
    close(savedOut);
    close(savedErr);
    std::string text;
    std::rewind(file);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) text.append(buf, n);
    std::fclose(file);
    return text;
}

inline std::string hexBytes(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

inline std::string shortHash(Sha256& h) { return h.hex().substr(0, 16); }

inline bool readOne(WAV& wav, KALDO::Buffer& block, uint64_t request, WAV::ReadRese& packer)
{
    switch (wav.type) {
    case FILE_WAV: return wav.readWAV(block, request);
    case FILE_AIFF: return wav.readAIFF(block, request);
    case FILE_FLAC: return wav.readFLAC(block, request);
    case FILE_DSF: return wav.readDSF(block, request, packer);
    case FILE_DFF: return wav.readDFF(block, request, packer);
    default: return false;
    }
}

// Request sizes for an opened reader: one second of what it delivers, and
// sizes that split frames and word groups.
inline std::vector<uint64_t> requests(const WAV& wav)
{
    const KALDO::StreamFormat& f = wav.pcm2ch32b ? wav.outFormat : wav.format;
    const uint64_t channels = f.channels();
    const uint64_t second = wav.format.isDSD() ? uint64_t(f.sampleRate()) * channels / 8
                                               : uint64_t(f.sampleRate()) * f.bytesPerSample() * channels;
    return {second, 4096, 1001, 4 * channels * 3};
}

// Reads the whole file the way the upload worker does: until an empty
// block, the end flag or a failed stream (FLAC aside).
inline std::string describeReads(WAV& wav, uint64_t request)
{
    Sha256 bytes, steps;
    WAV::ReadRese packer;
    packer.init(wav.format);
    KALDO::Buffer block;
    uint64_t blocks = 0, total = 0;
    for (uint64_t i = 0; i < (uint64_t(1) << 22); ++i) {
        if (wav.atEnd || (wav.type != FILE_FLAC && wav.stream.fail())) break;
        const bool ok = readOne(wav, block, request, packer);
        const std::string step = std::to_string(block.size()) + (ok ? "+" : "-");
        steps.add(step + ",");
        if (block.size() == 0) break;
        bytes.add(block.data(), block.size());
        ++blocks;
        total += block.size();
    }
    KALDO::Buffer tail;
    packer.flush(tail);
    return "n=" + std::to_string(blocks) + " bytes=" + std::to_string(total) + ":" + shortHash(bytes)
           + " steps=" + shortHash(steps) + " end=" + std::to_string(wav.atEnd)
           + " flush=" + hexBytes(std::string(reinterpret_cast<const char*>(tail.data()), tail.size()));
}

inline std::string describeOpen(const WAV& wav, bool ok)
{
    if (!ok) return " refused type=" + std::to_string(wav.type);
    char words[64];
    std::snprintf(words, sizeof words, " fmt=%llx out=%llx", static_cast<unsigned long long>(wav.format.word),
                  static_cast<unsigned long long>(wav.outFormat.word));
    return " ok type=" + std::to_string(wav.type) + words + " widen=" + std::to_string(wav.pcm2ch32b)
           + " title=" + hexBytes(wav.title) + " track=" + std::to_string(wav.track);
}

inline std::string describe(const std::string& path)
{
    opentest::Records records;
    std::string line;
    for (bool widen : {false, true}) {
        // The open alone, then one fresh reader per request size.
        WAV probe;
        bool ok = false;
        std::string printed = capturedOutput([&] { ok = probe.open(path, widen); });
        line += std::string(widen ? " | widened:" : "plain:") + describeOpen(probe, ok)
                + " rec=" + takeRecords(records) + " out=" + Sha256::of(printed).substr(0, 8);
        if (!ok || probe.type == FILE_NONE) continue;
        for (uint64_t request : requests(probe)) {
            WAV wav;
            std::string reads = "not opened";
            printed = capturedOutput([&] {
                if (wav.open(path, widen)) reads = describeReads(wav, request);
            });
            line += " [" + std::to_string(request) + " " + reads + " rec=" + takeRecords(records)
                    + " out=" + Sha256::of(printed).substr(0, 8) + "]";
        }
    }
    return line;
}

}  // namespace digesttest
