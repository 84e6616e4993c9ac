// FLAC: the metadata pass at open and the block reader, which decodes as it
// goes, so the PCM held is one request and the frame that completes it,
// whatever the file's length. libFLAC reads the file itself (OurDecoder,
// FlacDecodeResult).
#include "WAV.h"

#include <cstring>

bool WAV::openFlac(BoundedReader&) {
    // libFLAC opens the file itself and skips a leading ID3v2 tag on its own.
    stream.close();
    flac.format = KALDO::StreamFormat{};
    flac.title.clear();
    flac.track = 0;
    if (!decodeFlac(flac, path, false))
        return false;
    format = flac.format;
    title = flac.title;
    track = flac.track;
    type = FILE_FLAC;
    outFormat = format;
    widenDecision();
    if (!checkFormat(false))
        return false;
    return closingSteps();
}

bool WAV::readFLAC(KALDO::Buffer& out, uint64_t bytes) {
    if (flacPending) {
        flacPending = false;
        flacPos = 0;
        if (!decodeFlac(flac, path, true)) {
            out.clear();
            atEnd = true;
            return false;
        }
    }
    bytes = storedBytes(bytes);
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
        KALDO::Buffer().swap(widenSpare);
        return true;
    }
    const uint64_t n = bytes < pcm.size() ? bytes : pcm.size();
    out.resize(n);
    std::memcpy(out.data(), pcm.data(), n);
    flacPos = n;
    if (pcm2ch32b)
        widenPcm2ch32b(out, false);
    return true;
}
