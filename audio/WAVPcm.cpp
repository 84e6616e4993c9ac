// The block step the PCM containers share: the caller's request in stored
// bytes, the whole frames of the current audio chunk (RIFF/WAVE and AIFF),
// and the widening to two 32-bit channels (FLAC too).
#include "WAV.h"

#include "AudioLog.h"
#include "BlockSize.h"
#include "BoundedReader.h"
#include "PcmWiden.h"

uint64_t WAV::storedBytes(uint64_t bytes) const {
    const uint64_t frame = uint64_t{format.bytesPerSample()} * format.channels();
    if (pcm2ch32b) {
        const uint64_t outFrame = uint64_t{outFormat.bytesPerSample()} * outFormat.channels();
        bytes = bytes / outFrame * frame;
    }
    // Whole frames only: a widened or byte-reversed block must start on a
    // sample, and a short file then still ends on a frame.
    return wholeUnits(bytes, frame);
}

bool WAV::readPcm(KALDO::Buffer& out, uint64_t bytes, const PcmLayout& layout) {
    const uint64_t frame = uint64_t{format.bytesPerSample()} * format.channels();
    bytes = storedBytes(bytes);

    for (;;) {
        if (chunkLeft == 0) {
            // Behind a chunk of kSizePast4GiB the recording goes on: there
            // is no header to walk, and its bytes are no audio of a chunk.
            bool found = false;
            if (!lastChunk) {
                BoundedReader walk = rest(streamPos());
                if (chunkPad != 0) {
                    chunkPad = 0;
                    walk.skip(1);
                }
                found = layout.nextChunk(*this, walk);
            }
            if (!found) {
                out.clear();
                atEnd = true;
                KALDO::Buffer().swap(widenSpare);
                return true;
            }
        }
        if (chunkLeft == 0 || chunkLeft >= frame)
            break;
        // The chunk ends in part of a frame, which nobody can play.
        skip(chunkLeft);
        chunkLeft = 0;
    }

    // Whole frames of the chunk only: a size that is not a whole number of
    // frames (0xFFFFFFFF from a recorder that went past 4 GiB) leaves a part
    // frame at its end, which is passed over as above. Sent, it would put
    // every byte the host receives after it out of place.
    const uint64_t whole = chunkLeft - chunkLeft % frame;
    const uint64_t n = bytes < whole ? bytes : whole;
    if (n == 0) {
        out.clear();
        return true;
    }
    // One read straight into the caller's block.
    out.resize(n);
    stream.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(n));
    const auto got = static_cast<uint64_t>(stream.gcount());
    bool ok = true;
    uint64_t kept = n;
    if (got < n) {
        // The file ends inside the chunk: hand out the whole frames it holds.
        logError("Read error");
        kept = got - got % frame;
        out.resize(kept);
        chunkLeft = 0;
        atEnd = true;
        ok = false;
    } else {
        chunkLeft -= static_cast<uint32_t>(n);
    }
    if (kept != 0 && layout.bigEndian)
        reverseSampleBytes(out.data(), kept, format.bytesPerSample());
    if (kept != 0 && pcm2ch32b)
        widenPcm2ch32b(out, layout.unsignedBytes);
    // A reader that is done keeps no spare storage.
    if (atEnd)
        KALDO::Buffer().swap(widenSpare);
    return ok;
}

void WAV::widenPcm2ch32b(KALDO::Buffer& block, bool unsignedBytes) {
    const unsigned width = format.bytesPerSample();
    const unsigned channels = format.channels() == 1 ? 1 : 2;
    // Every whole sample of the block. That it holds whole frames is the
    // readers' doing, not made up for here: a part frame they let through
    // shows as a half frame in the widened block.
    const uint64_t samples = block.size() / width;
    // Built in the storage the previous block left behind: once the two have
    // grown to a block's size, widening allocates and zero-fills nothing.
    widenSpare.resize(samples * (channels == 1 ? 8 : 4));
    if (samples != 0)
        widenTo2ch32(block.data(), samples, width, channels, unsignedBytes, widenSpare.data());
    block.swap(widenSpare);
}
