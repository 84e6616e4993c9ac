// The DSDIFF chunk walker. Its position lives in three counters of the WAV
// (form, chunk, sound data), so a walk can stop inside the sound data and
// resume there on the next call. Every counter is compared before anything is
// taken from it, so none can wrap.
#include "WAV.h"

#include <cstring>

#include "BoundedReader.h"
#include "Id3Reader.h"

namespace {

bool readId(std::istream& in, char id[4]) {
    in.read(id, 4);
    return !in.fail() && in.gcount() == 4;
}

}  // namespace

bool WAV::runDffCallback(DffCallback& callback) {
    const uint64_t before = dsdLeft;
    if (!callback(stream, dsdLeft))
        return false;
    // A callback may only consume; one that raised the count consumed nothing.
    const uint64_t consumed = dsdLeft <= before ? before - dsdLeft : 0;
    if (dsdLeft > before)
        dsdLeft = before;
    chunkLeft64 -= consumed;
    formLeft -= consumed;
    return true;
}

bool WAV::dffId3Chunk() {
    if (chunkLeft64 < 3)
        return false;
    char magic[3] = {};
    stream.read(magic, 3);
    chunkLeft64 -= 3;
    formLeft -= 3;
    if (std::memcmp(magic, "ID3", 3) != 0)
        return true;  // the rest of the chunk is skipped
    if (chunkLeft64 < 7)
        return false;
    const uint8_t version = readU8();
    readU8();  // revision
    readU8();  // flags, not consulted
    chunkLeft64 -= 3;
    formLeft -= 3;
    if (version != 3)
        return true;
    uint8_t sizeBytes[4] = {};
    stream.read(reinterpret_cast<char*>(sizeBytes), 4);
    chunkLeft64 -= 4;
    formLeft -= 4;
    const uint32_t tagSize = Id3Reader::syncsafe(sizeBytes);
    if (tagSize > chunkLeft64)
        return false;
    if (tagSize == 0)
        return true;
    const uint64_t start = streamPos();
    BoundedReader tag(stream, start, tagSize, fileSize);
    const bool ok = Id3Reader::embedded(tag, false, title, track);
    const uint64_t consumed = tag.position() - start;
    chunkLeft64 -= consumed;
    formLeft -= consumed;
    return ok;
}

bool WAV::scanDFF(DffCallback callback) {
    if (dsdLeft != 0)
        return runDffCallback(callback);

    while (formLeft != 0) {
        char id[4] = {};
        if (!readId(stream, id))
            break;  // a file that ends where a chunk header would begin
        if (formLeft < 12)
            return false;
        chunkLeft64 = readU64BE();
        formLeft -= 12;
        if (chunkLeft64 > formLeft)
            return false;

        if (BoundedReader::sameId(id, "FVER")) {
            if (chunkLeft64 < 4)
                return false;
            readU32BE();
            chunkLeft64 -= 4;
            formLeft -= 4;
        } else if (BoundedReader::sameId(id, "PROP")) {
            if (chunkLeft64 < 4)
                return false;
            char propType[4] = {};
            stream.read(propType, 4);
            chunkLeft64 -= 4;
            formLeft -= 4;
            while (chunkLeft64 != 0) {
                char sub[4] = {};
                if (!readId(stream, sub))
                    break;  // the rest of PROP is skipped below
                if (chunkLeft64 < 12)
                    return false;
                uint64_t subLeft = readU64BE();
                chunkLeft64 -= 12;
                formLeft -= 12;
                if (subLeft > chunkLeft64)
                    return false;
                if (BoundedReader::sameId(sub, "FS  ")) {
                    if (subLeft < 4)
                        return false;
                    format.setSampleRate(readU32BE());
                    subLeft -= 4;
                    chunkLeft64 -= 4;
                    formLeft -= 4;
                } else if (BoundedReader::sameId(sub, "CHNL")) {
                    if (subLeft < 2)
                        return false;
                    format.setChannels(readU16BE());
                    subLeft -= 2;
                    chunkLeft64 -= 2;
                    formLeft -= 2;
                }
                skip(subLeft);
                chunkLeft64 -= subLeft;
                formLeft -= subLeft;
            }
        } else if (BoundedReader::sameId(id, "DSD ")) {
            dsdLeft = chunkLeft64;
            if (dsdLeft != 0)
                return runDffCallback(callback);
        } else if (BoundedReader::sameId(id, "ID3 ")) {
            if (!dffId3Chunk())
                return false;
        }
        skip(chunkLeft64);
        formLeft -= chunkLeft64;
        chunkLeft64 = 0;
    }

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
