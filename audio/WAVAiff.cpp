// AIFF: the form header and the "COMM" chunk at open, the "ID3 " chunk tag
// walk, and the block reader over the "SSND" chunks, whose big-endian
// samples leave little-endian.
#include "WAV.h"

#include <cmath>

#include "AudioLog.h"
#include "BoundedReader.h"
#include "Id3Reader.h"

namespace {

// The sample rate: an 80-bit extended number, sign ignored. A value that is
// not finite or does not fit 32 bits is no rate at all.
uint64_t aiffRate(uint16_t exponentWord, uint64_t mantissa) {
    const int e = exponentWord & 0x7FFF;
    if (e == 0x7FFF || e < 16383)
        return 0;
    const double rate = std::ldexp(static_cast<double>(mantissa), e - 16383 - 63);
    if (!std::isfinite(rate) || rate >= 4294967296.0)
        return 0;
    return static_cast<uint64_t>(rate);
}

// An "ID3 " chunk: the ID3v2.3 tag inside it, UTF-16 text included. The tag
// is cut to its chunk. False on a tag that is malformed.
bool id3Chunk(BoundedReader& chunk, std::string& title, int32_t& track) {
    chunk.skip(3);  // "ID3", not compared
    const uint8_t version = chunk.u8();
    chunk.u8();  // revision
    chunk.u8();  // flags
    if (version != 3)
        return true;
    uint8_t sizeBytes[4] = {};
    chunk.read(sizeBytes, 4);
    const uint32_t tagSize = Id3Reader::syncsafe(sizeBytes);
    if (tagSize == 0)
        return true;
    BoundedReader tag = chunk.sub(tagSize);
    return Id3Reader::embedded(tag, true, title, track);
}

// Every chunk from the first one to the end of the file, each by its
// declared size, so that a tag the end of the file cuts short is read as far
// as the file goes and ends the walk there. An "SSND" chunk that runs to the
// end of the file ends the walk too.
bool aiffTags(BoundedReader walk, std::string& title, int32_t& track) {
    char id[4] = {};
    while (walk.id(id)) {
        const uint32_t size = walk.u32be();
        if (walk.failed() || (BoundedReader::sameId(id, "SSND") && size == WAV::kSizePast4GiB))
            break;
        BoundedReader chunk = walk.sub(size);
        if (BoundedReader::sameId(id, "ID3 ") && !id3Chunk(chunk, title, track))
            return false;
        // On at the chunk's end, whatever the tag walk consumed.
        walk.skipTo(chunk.end());
        if (size & 1)
            walk.skip(1);
    }
    return true;
}

// Walks to the next "SSND" chunk; the chunks passed over are followed by
// their pad byte. Its offset and block-size fields and the offset bytes are
// no audio.
bool nextSoundChunk(WAV& wav, BoundedReader& walk) {
    char id[4];
    while (walk.id(id)) {
        const uint32_t size = walk.u32be();
        if (!BoundedReader::sameId(id, "SSND")) {
            walk.skip(uint64_t{size} + (size & 1));
            continue;
        }
        wav.chunkPad = size & 1;
        wav.lastChunk = size == WAV::kSizePast4GiB;
        const uint32_t offset = walk.u32be();
        walk.u32be();  // block size, not used
        if (uint64_t{size} >= 8 + uint64_t{offset}) {
            wav.chunkLeft = static_cast<uint32_t>(size - 8 - offset);
            walk.skip(offset);
        } else {
            // An offset beyond the chunk: no audio in it; go on behind it.
            wav.chunkLeft = 0;
            if (size > 8)
                walk.skip(size - 8);
        }
        return true;
    }
    return false;
}

}  // namespace

bool WAV::openAiff(BoundedReader& in) {
    type = FILE_AIFF;
    in.skip(4);  // "FORM"
    in.u32be();  // FORM size, not used: the chunks are walked to the end of the file
    char formTypeBytes[4] = {};
    if (!in.read(formTypeBytes, 4))
        logError("Read error");  // and refused below: no form type
    if (!BoundedReader::sameId(formTypeBytes, "AIFF")) {
        logError("aiff CckID error");
        return false;
    }
    // COMM may stand behind other chunks (sox writes COMT first, ffmpeg NAME).
    const uint64_t firstChunk = in.position();
    bool found = false;
    uint16_t channels = 0;
    uint16_t bits = 0;
    uint64_t rate = 0;
    while (!found) {
        char id[4] = {};
        if (!in.id(id))
            break;
        const uint32_t size = in.u32be();
        // No COMM can stand behind a sound chunk that runs to the end.
        if (in.failed() || (BoundedReader::sameId(id, "SSND") && size == kSizePast4GiB))
            break;
        BoundedReader chunk = in.sub(size);
        if (BoundedReader::sameId(id, "COMM")) {
            if (size < 18)
                break;
            channels = chunk.u16be();
            chunk.u32be();  // sample frames
            bits = chunk.u16be();
            const uint16_t exponent = chunk.u16be();
            const uint64_t mantissa = chunk.u64be();
            if (chunk.failed())
                return false;
            rate = aiffRate(exponent, mantissa);
            found = true;
        }
        in.skipTo(chunk.end());
        if (size & 1)
            in.skip(1);
    }
    if (!found) {
        logError("aiff CckID error");
        return false;
    }

    format.setChannels(channels);
    if (bits == 8)
        format.merge(KALDO::SAMPLE_PCM8);
    else if (bits == 16)
        format.merge(KALDO::SAMPLE_PCM16);
    else if (bits == 24)
        format.merge(KALDO::SAMPLE_PCM24);
    else if (bits == 32)
        format.merge(KALDO::SAMPLE_PCM32);
    format.setSampleRate(rate);
    outFormat = format;
    widenDecision();
    if (!checkFormat(false))
        return false;
    // The tags and then the audio reader walk all chunks from the first one,
    // so an SSND in front of COMM is found as well.
    restoreStream(firstChunk);
    const bool tagsRead = aiffTags(BoundedReader(stream, firstChunk, UINT64_MAX, fileSize), title, track);
    restoreStream(firstChunk);
    if (!tagsRead)
        return false;
    chunkLeft = 0;
    lastChunk = false;
    blockLeft = 0;
    return closingSteps();
}

bool WAV::readAIFF(KALDO::Buffer& out, uint64_t bytes) {
    // AIFF samples are big-endian, its 8-bit samples signed.
    static constexpr PcmLayout kAiff{nextSoundChunk, true, false};
    return readPcm(out, bytes, kAiff);
}
