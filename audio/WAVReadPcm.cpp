// Block readers for RIFF/WAVE and AIFF: the audio chunks' sample frames,
// little-endian, optionally widened to two 32-bit channels.
#include "WAV.h"

#include <cstring>

#include "AudioLog.h"
#include "BlockSize.h"
#include "PcmWiden.h"

namespace {

// Walks to the next audio chunk ("data" or "SSND"); false at the end of the
// file. The chunks passed over, and an odd audio chunk, are followed by a pad
// byte.
bool nextAudioChunk(WAV& wav, bool aiff)
{
    if (wav.chunkPad != 0) {
        wav.chunkPad = 0;
        wav.skip(1);
    }
    for (;;) {
        char id[4];
        if (!wav.stream.read(id, 4)) return false;
        const uint32_t size = aiff ? wav.readU32BE() : wav.readU32LE();
        if (std::memcmp(id, aiff ? "SSND" : "data", 4) != 0) {
            wav.skip(uint64_t(size) + (size & 1));
            continue;
        }
        wav.chunkPad = size & 1;
        if (!aiff) {
            wav.chunkLeft = size;
            return true;
        }
        // The offset and block-size fields and the offset bytes are no audio.
        const uint32_t offset = wav.readU32BE();
        wav.readU32BE();
        if (uint64_t(size) >= 8 + uint64_t(offset)) {
            wav.chunkLeft = static_cast<uint32_t>(size - 8 - offset);
            wav.skip(offset);
        } else {
            // An offset beyond the chunk: no audio in it; go on behind it.
            wav.chunkLeft = 0;
            if (size > 8) wav.skip(size - 8);
        }
        return true;
    }
}

bool readPcm(WAV& wav, KALDO::Buffer& out, uint64_t bytes, bool aiff)
{
    const uint64_t frame = uint64_t(wav.format.bytesPerSample()) * wav.format.channels();
    if (wav.pcm2ch32b) {
        const uint64_t outFrame = uint64_t(wav.outFormat.bytesPerSample()) * wav.outFormat.channels();
        bytes = bytes / outFrame * frame;
    }
    // Whole frames only: a widened or byte-reversed block must start on a
    // sample, and a short file then still ends on a frame.
    bytes = wholeUnits(bytes, frame);

    for (;;) {
        if (wav.chunkLeft == 0 && !nextAudioChunk(wav, aiff)) {
            out.clear();
            wav.atEnd = true;
            return true;
        }
        if (wav.chunkLeft == 0 || wav.chunkLeft >= frame) break;
        // The chunk ends in part of a frame, which nobody can play.
        wav.skip(wav.chunkLeft);
        wav.chunkLeft = 0;
    }

    const uint64_t n = bytes < wav.chunkLeft ? bytes : wav.chunkLeft;
    if (n == 0) {
        out.clear();
        return true;
    }
    out.resize(n);
    wav.stream.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(n));
    const uint64_t got = static_cast<uint64_t>(wav.stream.gcount());
    bool ok = true;
    uint64_t kept = n;
    if (got < n) {
        // The file ends inside the chunk: hand out the whole frames it holds.
        logError("Read error");
        kept = got - got % frame;
        out.resize(kept);
        wav.chunkLeft = 0;
        wav.atEnd = true;
        ok = false;
    } else {
        wav.chunkLeft -= static_cast<uint32_t>(n);
    }
    if (kept == 0) return ok;
    if (aiff) reverseSampleBytes(out.data(), kept, wav.format.bytesPerSample());
    if (wav.pcm2ch32b) wav.widenPcm2ch32b(out, !aiff);
    return ok;
}

}  // namespace

bool WAV::readWAV(KALDO::Buffer& out, uint64_t bytes)
{
    return readPcm(*this, out, bytes, false);
}

bool WAV::readAIFF(KALDO::Buffer& out, uint64_t bytes)
{
    return readPcm(*this, out, bytes, true);
}

void WAV::widenPcm2ch32b(KALDO::Buffer& block, bool unsignedBytes)
{
    const unsigned width = format.bytesPerSample();
    const unsigned channels = format.channels() == 1 ? 1 : 2;
    const uint64_t frames = block.size() / (uint64_t(width) * channels);
    KALDO::Buffer wide;
    wide.resize(frames * 8);
    if (frames != 0) widenTo2ch32(block.data(), frames, width, channels, unsignedBytes, wide.data());
    block.swap(wide);
}
