// RIFF/WAVE: the header and "fmt " chunk at open, the LIST/INFO tag walk
// behind it, and the block reader over the "data" chunks.
#include "WAV.h"

#include <cstring>

#include "AudioLog.h"
#include "BoundedReader.h"

namespace {

void infoWalk(BoundedReader& list, std::string& title, int32_t& track) {
    while (list.left() >= 8 && !list.failed()) {
        char id[4] = {};
        list.id(id);
        const uint32_t size = list.u32le();
        if (size > list.left())
            return;
        // An empty entry holds no title: it leaves the one from a leading tag.
        if (BoundedReader::sameId(id, "INAM") && size != 0) {
            std::string text;
            list.text(size, text);
            title = KALDO::fieldToString(text.data(), text.data() + text.size());
        } else if (BoundedReader::sameId(id, "ITRK") && size == 2) {
            track = list.u16le();
        } else {
            // Entries not used, known or not, are passed over.
            list.skip(size);
        }
        if ((size & 1) && list.left() > 0)
            list.skip(1);
    }
}

// The chunks behind "fmt " to the end of the file, or to a "data" chunk that
// runs to it; the INFO list of a "LIST" chunk gives the title and the track.
// Never fails the open.
void riffTags(BoundedReader walk, std::string& title, int32_t& track) {
    char id[4] = {};
    while (walk.id(id)) {
        const uint32_t size = walk.u32le();
        if (walk.failed() || (BoundedReader::sameId(id, "data") && size == WAV::kSizePast4GiB))
            break;
        BoundedReader chunk = walk.sub(size);
        if (BoundedReader::sameId(id, "LIST") && size >= 4) {
            char listType[4] = {};
            chunk.id(listType);
            if (BoundedReader::sameId(listType, "INFO"))
                infoWalk(chunk, title, track);
        }
        walk.skipTo(chunk.end());
        if (size & 1)
            walk.skip(1);
    }
}

// Walks to the next "data" chunk; the chunks passed over are followed by
// their pad byte.
bool nextDataChunk(WAV& wav, BoundedReader& walk) {
    char id[4];
    while (walk.id(id)) {
        const uint32_t size = walk.u32le();
        if (BoundedReader::sameId(id, "data")) {
            wav.chunkPad = size & 1;
            wav.chunkLeft = size;
            wav.lastChunk = size == WAV::kSizePast4GiB;
            return true;
        }
        walk.skip(uint64_t{size} + (size & 1));
    }
    return false;
}

}  // namespace

bool WAV::openRiff(BoundedReader& in) {
    type = FILE_WAV;
    in.skip(4);  // "RIFF"
    in.u32le();  // RIFF size, not used
    char header[8] = {};
    if (!in.read(header, 8)) {
        logError("Read error");
        return false;
    }
    if (std::memcmp(header, "WAVEfmt ", 8) != 0) {
        logError("Not a WAVEfmt format");
        return false;
    }
    // A size cut short reads as 0 and is refused as too short.
    const uint32_t fmtSize = in.u32le();
    if (fmtSize < 16) {
        logError("Length of WAVEfmt must be 16\n");
        return false;
    }
    BoundedReader fmt = in.sub(fmtSize);
    const uint16_t tag = fmt.u16le();
    const uint16_t channels = fmt.u16le();
    const uint32_t rate = fmt.u32le();
    fmt.u32le();  // bytes per second
    const uint16_t blockAlign = fmt.u16le();
    fmt.u16le();  // bits per sample
    if (fmt.failed())
        return false;

    // Integer PCM, float, or the extensible form whose SubFormat says which;
    // A-law, mu-law and the compressed codecs are not raw samples.
    bool isFloat = tag == 3;
    if (tag == 0xFFFE) {
        uint8_t ext[24] = {};
        if (fmtSize < 40 || !fmt.read(ext, sizeof ext) || ext[9] != 0 ||
            (ext[8] != 1 && ext[8] != 3)) {
            logError("Not a WAVEfmt format");
            return false;
        }
        isFloat = ext[8] == 3;
    } else if (tag != 1 && tag != 3) {
        logError("Not a WAVEfmt format");
        return false;
    }

    format.setChannels(channels);
    const unsigned width = channels != 0 ? blockAlign / channels : 0;
    if (isFloat) {
        // Only 32-bit floats are deliverable; a float of another width is
        // never to be sent as integer samples.
        if (width == 4)
            format.merge(KALDO::SAMPLE_FLOAT32);
    } else if (width == 1) {
        format.merge(KALDO::SAMPLE_PCM8);
    } else if (width == 2) {
        format.merge(KALDO::SAMPLE_PCM16);
    } else if (width == 3) {
        format.merge(KALDO::SAMPLE_PCM24);
    } else if (width == 4) {
        format.merge(KALDO::SAMPLE_PCM32);
    }
    format.setSampleRate(rate);
    outFormat = format;
    widenDecision();

    in.skipTo(fmt.end());
    if (fmtSize & 1)
        in.skip(1);  // pad byte of an odd chunk
    chunkLeft = 0;
    lastChunk = false;
    dsfBlock = 0;
    dsfChannels = 0;
    blockLeft = 0;
    blockFill = 0;
    blockNext = 0;
    blockAt = 0;
    dsfDataLeft = 0;
    if (!checkFormat(false))
        return false;
    // The audio reader starts at the first chunk behind "fmt ", as the tags do.
    const uint64_t firstChunk = in.position();
    restoreStream(firstChunk);
    riffTags(rest(firstChunk), title, track);
    restoreStream(firstChunk);
    return closingSteps();
}

bool WAV::readWAV(KALDO::Buffer& out, uint64_t bytes) {
    // RIFF samples are little-endian; its 8-bit samples are offset binary.
    static constexpr PcmLayout kRiff{nextDataChunk, false, true};
    return readPcm(out, bytes, kRiff);
}
