// Shared by the block reader tests: a temporary folder, the independent
// tools (sox, flac) run at test time, and whole-file reads made the way the
// upload worker makes them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ReadRese.h"
#include "WAV.h"
#include "fixture_dir.h"

namespace readtest {

using Bytes = std::vector<uint8_t>;

using audiotest::run;
using audiotest::TempDir;

inline Bytes readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline Bytes toBytes(const KALDO::Buffer& block)
{
    return Bytes(block.data(), block.data() + block.size());
}

// One block through the reader that the file's type selects.
inline bool readBlock(WAV& wav, KALDO::Buffer& block, uint64_t request, WAV::ReadRese* packer)
{
    switch (wav.type) {
    case FILE_WAV: return wav.readWAV(block, request);
    case FILE_AIFF: return wav.readAIFF(block, request);
    case FILE_FLAC: return wav.readFLAC(block, request);
    case FILE_DSF: return wav.readDSF(block, request, *packer);
    case FILE_DFF: return wav.readDFF(block, request, *packer);
    default: return false;
    }
}

// Every block of an opened file, asked for with a fixed request, until the
// upload worker would stop: an empty block, atEnd, or a failed stream
// (FLAC aside). `sizes` receives the size of each non-empty block.
inline Bytes readAll(WAV& wav, uint64_t request, WAV::ReadRese* packer = nullptr,
                     std::vector<uint64_t>* sizes = nullptr)
{
    Bytes all;
    // Far more than any fixture holds: a reader that never ends fails here.
    const uint64_t limit = uint64_t(1) << 31;
    while (!wav.atEnd && (wav.type == FILE_FLAC || !wav.stream.fail())) {
        KALDO::Buffer block;
        readBlock(wav, block, request, packer);
        if (block.size() == 0) break;
        EXPECT_LE(block.size(), request) << "a block larger than the request";
        if (sizes) sizes->push_back(block.size());
        all.insert(all.end(), block.data(), block.data() + block.size());
        if (all.size() > limit) {
            ADD_FAILURE() << "the reader does not end";
            break;
        }
    }
    return all;
}

// Bytes are compared by size and by the first differing offset, so a
// failure says where the streams part instead of printing megabytes.
inline ::testing::AssertionResult sameBytes(const Bytes& actual, const Bytes& expected)
{
    const size_t n = actual.size() < expected.size() ? actual.size() : expected.size();
    for (size_t i = 0; i < n; ++i)
        if (actual[i] != expected[i])
            return ::testing::AssertionFailure() << "bytes differ at offset " << i << " of " << expected.size()
                                                 << " (got " << int(actual[i]) << ", want " << int(expected[i])
                                                 << ")";
    if (actual.size() != expected.size())
        return ::testing::AssertionFailure() << "got " << actual.size() << " bytes, want " << expected.size();
    return ::testing::AssertionSuccess();
}

}  // namespace readtest
