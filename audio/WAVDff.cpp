// DSDIFF: the "FRM8" form at open, the chunk walker that finds the format,
// the "ID3 " tag and the sound data, and the block reader that packs the
// sound data into 32-bit words. The walk keeps its place in three counters of
// the WAV (form, chunk, sound data), so it can stop inside the sound data and
// resume there on the next call; each call reads through a bounded reader
// over what is left of the form.
#include "WAV.h"

#include <cstring>

#include "AudioLog.h"
#include "BlockSize.h"
#include "BoundedReader.h"
#include "Id3Reader.h"
#include "ReadRese.h"

namespace {

// Whether a chunk header (ID and 64-bit size) stands at the position of a
// form or "PROP": 1 it does; 0 the file ends where it would begin, which ends
// the walk; -1 it does not fit what is left, which fails it. The ID is looked
// for in the file, so stray bytes inside a form fail the walk while a file
// that stops short of its form's declared end simply ends.
int headerFits(const BoundedReader& section) {
    if (section.failed() || section.fileLeft() < 4)
        return 0;
    return section.left() < 12 ? -1 : 1;
}

// "PROP": the sample rate and the channel count of its sub-chunks.
bool propChunk(BoundedReader& prop, KALDO::StreamFormat& format) {
    if (prop.left() < 4)
        return false;
    prop.skip(4);  // property type, not tested
    while (prop.left() != 0) {
        const int fits = headerFits(prop);
        if (fits == 0)
            break;  // the rest of PROP is passed over with it
        if (fits < 0)
            return false;
        char id[4] = {};
        prop.id(id);
        const uint64_t size = prop.u64be();
        if (size > prop.left())
            return false;
        BoundedReader sub = prop.sub(size);
        if (BoundedReader::sameId(id, "FS  ")) {
            if (size < 4)
                return false;
            format.setSampleRate(sub.u32be());
        } else if (BoundedReader::sameId(id, "CHNL")) {
            if (size < 2)
                return false;
            format.setChannels(sub.u16be());  // the channel IDs behind are passed over
        }
        prop.skipTo(sub.end());
    }
    return true;
}

// "ID3 ": an ID3v2.3 tag, read for the title and the track (no UTF-16).
bool id3Chunk(BoundedReader& chunk, std::string& title, int32_t& track) {
    // The end of the file cut the chunk's size short: there is no tag to read.
    if (chunk.failed())
        return true;
    if (chunk.left() < 3)
        return false;
    char magic[3] = {};
    if (!chunk.read(magic, 3) || std::memcmp(magic, "ID3", 3) != 0)
        return true;  // passed over
    if (chunk.left() < 7)
        return false;
    const uint8_t version = chunk.u8();
    chunk.u8();  // revision
    chunk.u8();  // flags, not consulted
    if (version != 3)
        return true;
    uint8_t sizeBytes[4] = {};
    chunk.read(sizeBytes, 4);
    const uint32_t tagSize = Id3Reader::syncsafe(sizeBytes);
    if (tagSize > chunk.left())
        return false;
    if (tagSize == 0)
        return true;
    BoundedReader tag = chunk.sub(tagSize);
    return Id3Reader::embedded(tag, false, title, track);
}

}  // namespace

bool WAV::openDff(BoundedReader& in) {
    pcm2ch32b = false;
    const uint64_t formStart = in.position();
    in.skip(4);  // "FRM8"
    const uint64_t size = in.u64be();
    char typeBytes[4] = {};
    in.read(typeBytes, 4);
    if (in.failed()) {
        logError("Read error");
        return false;
    }
    if (size < 4) {
        logError("FRM8 size must be 4 or more");
        return false;
    }
    formLeft = size - 4;
    std::memcpy(&formType, typeBytes, 4);

    const uint64_t keptFormLeft = formLeft;
    const uint32_t keptFormType = formType;
    const uint64_t keptChunkLeft = chunkLeft64;
    const uint64_t keptDsdLeft = dsdLeft;

    // The walk goes on through the stream from just behind the form header:
    // the first call stops at the sound data, the next one reads the chunks
    // behind it.
    bool done = false;
    while (!done) {
        if (!scanDFF(dffSkipCallback(*this, done)))
            return false;
    }
    format.merge(KALDO::FORMAT_DSD_WORD32);
    type = FILE_DFF;
    if (!checkFormat(true))
        return false;

    // The reader walks the form again from its start, which a leading tag
    // puts later than byte 0 of the file.
    restoreStream(formStart + 16);
    formLeft = keptFormLeft;
    formType = keptFormType;
    chunkLeft64 = keptChunkLeft;
    dsdLeft = keptDsdLeft;
    return closingSteps();
}

bool WAV::runDffCallback(DffCallback& callback) {
    const uint64_t before = dsdLeft;
    if (!callback(stream, dsdLeft))
        return false;
    // A callback may only consume; one that raised the count consumed nothing.
    const uint64_t consumed = dsdLeft <= before ? before - dsdLeft : 0;
    if (dsdLeft > before)
        dsdLeft = before;
    // The sound data lies inside its chunk and the chunk inside the form, so
    // neither count can wrap.
    chunkLeft64 -= consumed;
    formLeft -= consumed;
    return true;
}

bool WAV::scanDFF(DffCallback callback, bool takeTags) {
    if (dsdLeft != 0)
        return runDffCallback(callback);

    BoundedReader form(stream, streamPos(), formLeft, fileSize);
    while (form.left() != 0) {
        const int fits = headerFits(form);
        if (fits == 0)
            break;
        if (fits < 0)
            return false;
        char id[4] = {};
        form.id(id);
        chunkLeft64 = form.u64be();
        formLeft = form.left();
        if (chunkLeft64 > formLeft)
            return false;
        BoundedReader chunk = form.sub(chunkLeft64);

        if (BoundedReader::sameId(id, "FVER")) {
            if (chunkLeft64 < 4)
                return false;
            chunk.u32be();  // format version, only described
        } else if (BoundedReader::sameId(id, "PROP")) {
            if (!propChunk(chunk, format))
                return false;
        } else if (BoundedReader::sameId(id, "DSD ")) {
            // The walk stops inside the sound data; a chunk of size 0 is
            // passed like any other.
            dsdLeft = chunkLeft64;
            if (dsdLeft != 0)
                return runDffCallback(callback);
        } else if (BoundedReader::sameId(id, "ID3 ")) {
            // Read whichever walk this is: a tag that fails the open must
            // fail the reading walk too.
            std::string passedTitle;
            int32_t passedTrack = 0;
            if (!id3Chunk(chunk, takeTags ? title : passedTitle, takeTags ? track : passedTrack))
                return false;
        }
        // "DST ", "COMT", "DIIN", "MANF" and unknown chunks are passed over.
        form.skipTo(chunk.end());
        formLeft = form.left();
        chunkLeft64 = 0;
    }

    // The end: the callback hears of it with a count of 0.
    chunkLeft64 = 0;
    uint64_t none = 0;
    return callback(stream, none);
}

DffCallback dffSkipCallback(WAV& wav, bool& done) {
    return [&wav, &done](std::istream&, uint64_t& count) {
        if (count == 0) {
            done = true;
            return true;
        }
        wav.skip(count);
        count = 0;
        return true;
    };
}

bool WAV::readDFF(KALDO::Buffer& out, uint64_t bytes, ReadRese& packer) {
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
        if (count < wanted)
            wanted = count;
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
        if (groups == 0)
            out.clear();
        else
            out.resize(groups * 4 * channels);
        return true;
    };
    return scanDFF(pack, false);
}
