// DSF: the "DSD " and "fmt " chunks at open, the ID3v2 tag that stands where
// a chunk header would, and the block reader that packs the "data" chunk's
// per-channel blocks into 32-bit words.
#include "WAV.h"

#include <algorithm>
#include <cstring>

#include "AudioLog.h"
#include "BlockSize.h"
#include "BoundedReader.h"
#include "Id3Reader.h"
#include "ReadRese.h"

namespace {

// Both walks of a DSF file read 12 bytes where a chunk header stands: an ID
// and a 64-bit little-endian size that counts the header. Where the ID
// begins with "ID3", the bytes are the 10-byte header of an ID3v2 tag and the
// first two bytes of its first frame ID; the tag size sits in bytes 2-5 of
// the size field.
bool isTag(const char id[4]) {
    return std::memcmp(id, "ID3", 3) == 0;
}

// The two walks read that tag size by two rules, side by side on purpose.
// The open reads it as the tag readers read every ID3 size, the top bit of
// each byte counted, so a DSF title comes out as any other tag's would; the
// block reader takes only the 7 bits per byte the ID3v2 layout defines, as
// it merely passes over the tag to what stands behind it. For a well-formed
// tag (no top bit set) they agree; they part only on a size byte that is
// invalid, and there each walk keeps what it has always done.
uint32_t tagSizeForTags(const uint8_t sizeBytes[8]) {
    return Id3Reader::syncsafe(sizeBytes + 2);
}
uint64_t tagSizeForAudio(const uint8_t sizeBytes[8]) {
    return (uint64_t(sizeBytes[2] & 0x7F) << 21) | (uint64_t(sizeBytes[3] & 0x7F) << 14) |
           (uint64_t(sizeBytes[4] & 0x7F) << 7) | uint64_t(sizeBytes[5] & 0x7F);
}

// The chunks behind "fmt " to the end of the file; a tag among them gives
// the title and the track. False for a tag too small to hold its own header.
bool dsfTags(BoundedReader walk, std::string& title, int32_t& track) {
    char id[4] = {};
    while (walk.id(id)) {
        uint8_t sizeBytes[8] = {};
        if (!walk.read(sizeBytes, 8))
            break;
        if (!isTag(id)) {
            const uint64_t size = BoundedReader::decode(sizeBytes, 8, false);
            if (size < 12)
                break;
            walk.skip(size - 12);
            continue;
        }
        const uint32_t tagSize = tagSizeForTags(sizeBytes);
        if (tagSize < 2)
            return false;
        BoundedReader tag = walk.sub(tagSize - 2);
        if (id[3] == 3)
            Id3Reader::dsfFrames(tag, reinterpret_cast<const char*>(sizeBytes + 6), title, track);
        walk.skipTo(tag.end());
    }
    return true;
}

// Walks to the next "data" chunk. 1: found; 0: end of file; -1: a header
// that cannot be a chunk.
int nextDsfData(WAV& wav, BoundedReader& walk) {
    char id[4];
    while (walk.id(id)) {
        uint8_t sizeBytes[8] = {};
        if (!walk.read(sizeBytes, 8)) {
            logError("Read error");
            return -1;
        }
        const uint64_t size = BoundedReader::decode(sizeBytes, 8, false);
        if (size < 12)
            return -1;
        if (BoundedReader::sameId(id, "data")) {
            wav.dsfDataLeft = size - 12;
            return 1;
        }
        if (isTag(id)) {
            const uint64_t n = tagSizeForAudio(sizeBytes);
            if (n < 2)
                return -1;
            walk.skip(n - 2);
            continue;
        }
        walk.skip(size - 12);
    }
    return 0;
}

// Cuts the packed block to the word groups produced.
void cutTo(KALDO::Buffer& out, uint64_t produced) {
    if (produced == 0)
        out.clear();
    else
        out.resize(produced);
}

// Ends the file's audio: the read-ahead is not kept by a reader that is done.
void endDsf(WAV& wav, KALDO::Buffer& out, uint64_t produced) {
    cutTo(out, produced);
    wav.atEnd = true;
    KALDO::Buffer().swap(wav.blockBuf);
    wav.blockFill = 0;
    wav.blockNext = 0;
    wav.blockAt = 0;
}

}  // namespace

bool WAV::openDsf(BoundedReader& in) {
    type = FILE_DSF;
    pcm2ch32b = false;
    in.skip(4);  // "DSD "
    const uint64_t headerSize = in.u64le();
    if (headerSize != 28) {
        logError("chsize must be 28\n");
        return false;
    }
    in.u64le();  // total file size
    in.u64le();  // metadata offset: the tag walk finds the tag by itself
    char id[4] = {};
    if (!in.read(id, 4)) {
        logError("Read error");
        return false;
    }
    if (!BoundedReader::sameId(id, "fmt ")) {
        logError("Not a WAVEfmt format");
        return false;
    }
    const uint64_t fmtSize = in.u64le();
    if (fmtSize != 52) {
        logError("cfsize must be 52\n");
        return false;
    }
    in.u32le();  // format version
    in.u32le();  // format id
    in.u32le();  // channel type
    const uint32_t channels = in.u32le();
    const uint32_t rate = in.u32le();
    const uint32_t bits = in.u32le();
    const uint64_t samples = in.u64le();
    const uint32_t block = in.u32le();
    in.u32le();  // reserved
    if (in.failed())
        return false;
    if (bits != 1)
        logError("bit must be 1\n");

    if (channels <= INT32_MAX)
        format.setChannels(static_cast<int>(channels));
    format.merge(KALDO::FORMAT_DSD_WORD32);
    format.setSampleRate(rate);
    // setChannels has refused every count the packer cannot take. A file
    // shorter than one block group still opens: of 0 samples it delivers
    // nothing, cut short it delivers the columns it holds.
    if (block == 0 || block > kMaxDsfBlock) {
        logError("Unsupported format");
        return false;
    }
    if (!checkFormat(true))
        return false;

    chunkLeft = 0;
    dsfBitsLeft = samples;
    dsfBlock = static_cast<int32_t>(block);
    dsfChannels = static_cast<int32_t>(channels);
    // Every file of an upload is opened before any is read, so a small file
    // that declares a large block group gets no more than its own size.
    blockBuf.resize(std::min(uint64_t{block} * channels, fileSize));
    blockLeft = 0;
    blockFill = 0;
    blockNext = 0;
    blockAt = 0;
    dsfDataLeft = 0;
    // The audio reader starts behind "fmt ", as the tags do.
    const uint64_t firstChunk = in.position();
    restoreStream(firstChunk);
    const bool tagsRead = dsfTags(rest(firstChunk), title, track);
    restoreStream(firstChunk);
    if (!tagsRead)
        return false;
    return closingSteps();
}

bool WAV::readDSF(KALDO::Buffer& out, uint64_t bytes, ReadRese& packer) {
    const int32_t channels = dsfChannels;
    const uint64_t group = 4 * uint64_t(channels > 0 ? channels : 1);
    const uint64_t blockGroup = uint64_t(dsfBlock > 0 ? dsfBlock : 0) * uint64_t(channels > 0 ? channels : 0);
    // The packer must serve exactly this file's channels, or frames would be
    // read past their end.
    if (channels <= 0 || channels != packer.channels || blockGroup == 0 || bytes % group != 0) {
        out.clear();
        return false;
    }
    bytes = wholeUnits(bytes, group);
    if (bytes == 0) {
        out.clear();
        return true;
    }
    const uint64_t readAhead = blockGroup * std::max<uint64_t>(1, kDsfReadAhead / blockGroup);
    if (blockBuf.size() != readAhead) {
        blockBuf.resize(readAhead);
        blockFill = 0;
        blockNext = 0;
        blockAt = 0;
    }
    out.resize(bytes);
    uint8_t* const base = out.data();
    uint64_t produced = 0;
    bool ok = true;

    while (produced < bytes) {
        if (dsfBitsLeft == 0) {
            endDsf(*this, out, produced);
            return ok;
        }
        if (blockLeft == 0 && dsfDataLeft == 0) {
            BoundedReader walk = rest(streamPos());
            const int found = nextDsfData(*this, walk);
            if (found <= 0) {
                endDsf(*this, out, produced);
                return ok && found == 0;
            }
            continue;
        }
        if (blockLeft == 0) {
            const uint64_t want = dsfDataLeft < blockGroup ? dsfDataLeft : blockGroup;
            if (blockNext >= blockFill) {
                // Never beyond the data chunk, so the chunk walk resumes
                // where the stream stands. A short read is found when its
                // group is reached; until then the stream stays usable.
                const uint64_t ahead = dsfDataLeft < readAhead ? dsfDataLeft : readAhead;
                stream.read(reinterpret_cast<char*>(blockBuf.data()), static_cast<std::streamsize>(ahead));
                blockFill = static_cast<uint64_t>(stream.gcount());
                blockNext = 0;
                if (blockFill < ahead)
                    stream.clear();
            }
            blockAt = blockNext;
            const uint64_t got = want < blockFill - blockNext ? want : blockFill - blockNext;
            blockNext += got;
            dsfDataLeft -= want;
            blockLeft = blockGroup;
            if (got < blockGroup) {
                // A short file or data chunk: only the columns present in
                // every channel's block are samples; the audio ends there.
                logError("Read error");
                const uint64_t others = uint64_t(channels - 1) * uint64_t(dsfBlock);
                const uint64_t columns = got > others ? got - others : 0;
                if (dsfBitsLeft > columns * 8)
                    dsfBitsLeft = columns * 8;
                dsfDataLeft = 0;
                blockFill = blockNext;
                stream.clear();
                ok = false;
                if (dsfBitsLeft == 0)
                    continue;
            }
        }
        const uint64_t space = bytes - produced;
        const uint64_t frames = (space < blockLeft ? space : blockLeft) / uint64_t(channels);
        const uint64_t column = (blockGroup - blockLeft) / uint64_t(channels);
        const uint64_t whole = frames < dsfBitsLeft / 8 ? frames : dsfBitsLeft / 8;
        const uint8_t* src = blockBuf.data() + blockAt + column;
        const size_t groups = packer.pushBytes(src, whole, 1, static_cast<size_t>(dsfBlock), true, base + produced);
        produced += groups * group;
        blockLeft -= whole * uint64_t(channels);
        dsfBitsLeft -= whole * 8;
        if (whole < frames && dsfBitsLeft != 0) {
            // The last byte holds fewer samples; the rest of the group is
            // padding.
            uint8_t frame[ReadRese::kMaxChannels];
            for (int32_t j = 0; j < channels; ++j)
                frame[j] = ReadRese::reverseBits(src[whole + uint64_t(j) * uint64_t(dsfBlock)]);
            if (packer.push(frame, static_cast<int>(dsfBitsLeft), base + produced))
                produced += group;
            dsfBitsLeft = 0;
            blockLeft = 0;
        }
    }
    return ok;
}
