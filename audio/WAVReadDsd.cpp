// Block readers for DSF and DSDIFF: 1-bit samples packed into 32-bit words
// by the upload's one packer.
#include "WAV.h"

#include <algorithm>
#include <cstring>

#include "AudioLog.h"
#include "BlockSize.h"
#include "ReadRese.h"

namespace {

// Cuts the packed block to the word groups produced.
void cutTo(KALDO::Buffer& out, uint64_t produced)
{
    if (produced == 0) out.clear();
    else out.resize(produced);
}

// Ends the file's audio: the read-ahead is not kept by a reader that is done.
void endDsf(WAV& wav, KALDO::Buffer& out, uint64_t produced)
{
    cutTo(out, produced);
    wav.atEnd = true;
    KALDO::Buffer().swap(wav.blockBuf);
    wav.blockFill = 0;
    wav.blockNext = 0;
    wav.blockAt = 0;
}

// Walks the chunks behind the DSF header to the next "data" chunk.
// 1: found; 0: end of file; -1: a header that cannot be a chunk.
int nextDsfData(WAV& wav)
{
    for (;;) {
        char id[4];
        if (!wav.stream.read(id, 4)) return 0;
        uint8_t sizeBytes[8] = {};
        uint64_t size = 0;
        if (wav.stream.read(reinterpret_cast<char*>(sizeBytes), 8)) {
            for (int i = 7; i >= 0; --i) size = size << 8 | sizeBytes[i];
        } else {
            logError("Read error");
        }
        if (size < 12) return -1;
        if (std::memcmp(id, "data", 4) == 0) {
            wav.dsfDataLeft = size - 12;
            return 1;
        }
        if (std::memcmp(id, "ID3", 3) == 0) {
            // The 12 bytes are the ID3 header and the start of its first
            // frame; the tag size is in bytes 6-9 of the header.
            const uint64_t n = (uint64_t(sizeBytes[2] & 0x7F) << 21) | (uint64_t(sizeBytes[3] & 0x7F) << 14)
                               | (uint64_t(sizeBytes[4] & 0x7F) << 7) | uint64_t(sizeBytes[5] & 0x7F);
            if (n < 2) return -1;
            wav.skip(n - 2);
            continue;
        }
        wav.skip(size - 12);
    }
}

}  // namespace

bool WAV::readDSF(KALDO::Buffer& out, uint64_t bytes, ReadRese& packer)
{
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
            const int found = nextDsfData(*this);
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
                if (blockFill < ahead) stream.clear();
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
                if (dsfBitsLeft > columns * 8) dsfBitsLeft = columns * 8;
                dsfDataLeft = 0;
                blockFill = blockNext;
                stream.clear();
                ok = false;
                if (dsfBitsLeft == 0) continue;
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
            if (packer.push(frame, static_cast<int>(dsfBitsLeft), base + produced)) produced += group;
            dsfBitsLeft = 0;
            blockLeft = 0;
        }
    }
    return ok;
}

bool WAV::readDFF(KALDO::Buffer& out, uint64_t bytes, ReadRese& packer)
{
    uint64_t wanted = bytes;
    DffCallback pack = [this, &out, bytes, &wanted, &packer](std::istream& in, uint64_t& count) {
        if (count == 0) {
            out.clear();
            return true;
        }
        const uint64_t channels = format.channels();
        if (count % channels != 0 || wanted % (4 * channels) != 0 || channels != uint64_t(packer.channels))
            return false;
        wanted = wholeUnits(wanted, 4 * channels);
        if (count < wanted) wanted = count;
        if (wanted == 0) {
            out.clear();
            return true;
        }
        blockBuf.resize(wanted);
        in.read(reinterpret_cast<char*>(blockBuf.data()), static_cast<std::streamsize>(wanted));
        const uint64_t got = static_cast<uint64_t>(in.gcount());
        if (got < wanted) {
            // The file ends inside the sound data: pack the whole frames
            // read and give up the rest.
            logError("Read error");
            count = 0;
        } else {
            count -= wanted;
        }
        // A last piece can complete more groups than its own size when
        // samples were pending, never more than the request.
        out.resize(wholeUnits(bytes, 4 * channels));
        const size_t groups = packer.pushBytes(blockBuf.data(), got / channels, channels, 1, false, out.data());
        cutTo(out, groups * 4 * channels);
        return true;
    };
    return scanDFF(pack);
}
