// Block reader for FLAC: decodes as it goes, so the PCM held is one request
// and the frame that completes it, whatever the file's length.
#include "WAV.h"

#include <cstring>

#include "BlockSize.h"

bool WAV::readFLAC(KALDO::Buffer& out, uint64_t bytes)
{
    if (flacPending) {
        flacPending = false;
        flacPos = 0;
        if (!decodeFlac(flac, path, true)) {
            out.clear();
            atEnd = true;
            return false;
        }
    }
    const uint64_t frame = uint64_t(format.bytesPerSample()) * format.channels();
    if (pcm2ch32b) {
        const uint64_t outFrame = uint64_t(outFormat.bytesPerSample()) * outFormat.channels();
        bytes = bytes / outFrame * frame;
    }
    bytes = wholeUnits(bytes, frame);
    if (bytes == 0) {
        // Less than one frame asked for: nothing to hand out, not the end.
        out.clear();
        return true;
    }

    KALDO::Buffer& pcm = flac.pcm;
    if (flacPos != 0) {
        // Drop what was handed out; the storage stays for the next frames.
        const uint64_t used = flacPos < pcm.size() ? flacPos : pcm.size();
        pcm.erase(pcm.begin(), pcm.begin() + static_cast<std::ptrdiff_t>(used));
        flacPos = 0;
    }
    flac.decodeUntil(bytes);
    if (pcm.size() == 0) {
        flac.releasePcm();
        out.clear();
        atEnd = true;
        return true;
    }
    const uint64_t n = bytes < pcm.size() ? bytes : pcm.size();
    out.resize(n);
    std::memcpy(out.data(), pcm.data(), n);
    flacPos = n;
    if (pcm2ch32b) widenPcm2ch32b(out, false);
    return true;
}
