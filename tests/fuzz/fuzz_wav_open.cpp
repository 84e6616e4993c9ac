// libFuzzer harness for WAV::open and the block reads behind it: every input
// is written to one temporary file, opened with and without widening, and
// read the way the upload worker reads it. Crashes, hangs and allocations
// beyond the input's size in any header, tag or chunk walk show up here.
#include <cstdint>
#include <cstdio>
#include <string>

#include "FuzzTempFile.h"
#include "ReadRese.h"
#include "WAV.h"

namespace {

const std::string& inputPath() {
    static const std::string path = fuzz::makeTempFile("fuzz-wav");
    return path;
}

// Reads blocks of a small request until the reader says the file is over,
// as the upload worker does; a bounded number, since a reader that never ends
// is a hang the fuzzer's timeout reports anyway.
void readAll(WAV& wav) {
    const KALDO::StreamFormat& delivered = wav.pcm2ch32b ? wav.outFormat : wav.format;
    const uint64_t request = uint64_t{64} * 4 * delivered.channels();
    WAV::ReadRese packer;
    packer.init(wav.format);
    KALDO::Buffer block;
    for (int i = 0; i < 4096; ++i) {
        bool ok = false;
        switch (wav.type) {
        case FILE_WAV:
            ok = wav.readWAV(block, request);
            break;
        case FILE_AIFF:
            ok = wav.readAIFF(block, request);
            break;
        case FILE_FLAC:
            ok = wav.readFLAC(block, request);
            break;
        case FILE_DSF:
            ok = wav.readDSF(block, request, packer);
            break;
        case FILE_DFF:
            ok = wav.readDFF(block, request, packer);
            break;
        default:
            return;
        }
        (void)ok;  // the upload worker does not use the result either
        if (block.size() == 0 || wav.atEnd || (wav.type != FILE_FLAC && wav.stream.fail()))
            break;
    }
    packer.flush(block);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The MP4 walk reports unknown boxes on standard output, the FLAC pass
    // its state on standard error; neither is of interest here.
    if (!std::freopen("/dev/null", "w", stdout))
        return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::writeFile(inputPath(), data, size);
    for (bool widen : {false, true}) {
        WAV wav;
        if (wav.open(inputPath(), widen))
            readAll(wav);
    }
    return 0;
}
