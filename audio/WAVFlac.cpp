// FLAC: at open, a walk over the metadata block headers and then libFLAC's
// metadata pass; the block reader decodes as it goes, so the PCM held is one
// request and the frame that completes it, whatever the file's length.
// libFLAC reads the file itself (OurDecoder, FlacDecodeResult).
#include "WAV.h"

#include <cstring>

#include "AudioLog.h"
#include "BoundedReader.h"

namespace {

// A metadata block header: the last-block flag and the type in the first
// byte, the length of the body behind it in the next three (big-endian).
constexpr uint64_t kBlockHeader = 4;
constexpr uint8_t kLastBlock = 0x80;
constexpr uint8_t kBlockType = 0x7F;
constexpr uint8_t kVorbisComment = 4;
constexpr uint64_t kMarker = 4;  // "fLaC"
// The little-endian vendor string length and comment count.
constexpr uint64_t kCommentField = 4;

enum class Metadata { FITS, PAST_FILE, PAST_BLOCK };

// libFLAC takes room for as many comments as the count declares (up to
// 100,000: 1.6 MB) before it reads any; the vendor string and each comment
// it checks against the block itself. So the count must fit the block, and
// a vendor string that leaves no room for the count does not fit either.
bool commentsFitBlock(BoundedReader block) {
    // A block too short for both fields is passed over unread.
    if (block.left() < 2 * kCommentField)
        return true;
    const uint32_t vendor = block.u32le();
    if (vendor > block.left() - kCommentField)
        return false;
    block.skip(vendor);
    const uint32_t count = block.u32le();
    return count <= block.left() / kCommentField;
}

// libFLAC allocates a block it reads (a seek table always, whatever it is
// asked for) at the length the header declares, before it reads the body:
// a tiny file could make it take 16 MiB. So the headers are walked first,
// from the marker to the block marked last, passing over the bodies by
// seeking, and a block that runs past the end of the file (where `walk`
// ends) is refused before libFLAC sees it.
Metadata walkMetadata(BoundedReader walk) {
    walk.skip(kMarker);
    for (;;) {
        uint8_t header[kBlockHeader] = {};
        if (!walk.read(header, kBlockHeader))
            return Metadata::PAST_FILE;
        const uint64_t length = BoundedReader::decode(header + 1, 3, true);
        if (length > walk.left())
            return Metadata::PAST_FILE;
        if ((header[0] & kBlockType) == kVorbisComment && !commentsFitBlock(walk.sub(length)))
            return Metadata::PAST_BLOCK;
        walk.skip(length);
        if (header[0] & kLastBlock)
            return Metadata::FITS;
    }
}

}  // namespace

bool WAV::openFlac(BoundedReader& in) {
    if (in.position() != 0) {
        // libFLAC passes over a leading tag by the 7-bit groups of its size
        // and looks for the marker from there; the tag reader counts the top
        // bits too. Where a top bit is set the two part, and libFLAC would
        // read blocks that the walk below has not seen.
        constexpr uint64_t kTagSizeAt = 6;
        restoreStream(kTagSizeAt);
        BoundedReader head = rest(kTagSizeAt);
        uint8_t size[4] = {};
        if (!head.read(size, 4) || ((size[0] | size[1] | size[2] | size[3]) & 0x80)) {
            logError("ID3 size not syncsafe");
            return false;
        }
        restoreStream(in.position());
    }
    switch (walkMetadata(in)) {
    case Metadata::PAST_FILE:
        logError("FLAC metadata block past the end of the file");
        return false;
    case Metadata::PAST_BLOCK:
        logError("FLAC Vorbis comment past the end of its block");
        return false;
    case Metadata::FITS:
        break;
    }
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
