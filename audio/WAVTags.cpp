// The container tag walks of WAV::open: RIFF LIST/INFO, the "ID3 " chunk of
// AIFF, the ID3v2.3 tag of DSF and the MP4 item list.
#include "WAV.h"

#include <cstdio>
#include <cstring>

#include "BoundedReader.h"
#include "Id3Reader.h"
#include "TagText.h"

namespace {

// Nesting of MP4 container boxes that is followed; deeper boxes are skipped, so
// a file of nested boxes cannot exhaust the stack.
constexpr int kMaxBoxDepth = 12;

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

}  // namespace

void WAV::riffTagWalk(uint64_t from) {
    restoreStream(from);
    BoundedReader walk = rest(from);
    char id[4] = {};
    while (walk.id(id)) {
        const uint32_t size = walk.u32le();
        if (walk.failed())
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
    restoreStream(from);
}

bool WAV::aiffTagWalk(uint64_t from) {
    restoreStream(from);
    BoundedReader walk = rest(from);
    bool ok = true;
    char id[4] = {};
    while (ok && walk.id(id)) {
        const uint32_t size = walk.u32be();
        if (walk.failed())
            break;
        BoundedReader chunk = walk.sub(size);
        if (BoundedReader::sameId(id, "ID3 ")) {
            chunk.skip(3);  // "ID3", not compared
            const uint8_t version = chunk.u8();
            chunk.u8();  // revision
            chunk.u8();  // flags
            if (version == 3) {
                uint8_t sizeBytes[4] = {};
                chunk.read(sizeBytes, 4);
                const uint32_t tagSize = Id3Reader::syncsafe(sizeBytes);
                if (tagSize != 0) {
                    BoundedReader tag = chunk.sub(tagSize);
                    ok = Id3Reader::embedded(tag, true, title, track);
                }
            }
        }
        walk.skipTo(chunk.end());
        if (size & 1)
            walk.skip(1);
    }
    restoreStream(from);
    return ok;
}

bool WAV::dsfTagWalk(uint64_t from) {
    restoreStream(from);
    BoundedReader walk = rest(from);
    bool ok = true;
    char id[4] = {};
    while (ok && walk.id(id)) {
        uint8_t sizeBytes[8] = {};
        if (!walk.read(sizeBytes, 8))
            break;
        if (std::memcmp(id, "ID3", 3) != 0) {
            const uint64_t size = BoundedReader::decode(sizeBytes, 8, false);
            // The size counts the 12-byte header.
            if (size < 12)
                break;
            walk.skip(size - 12);
            continue;
        }
        // An ID3v2 tag where a chunk header would stand: the 12 bytes read are
        // its 10-byte header and the first two bytes of its first frame ID.
        const uint32_t tagSize = Id3Reader::syncsafe(sizeBytes + 2);
        if (tagSize < 2) {
            ok = false;
            break;
        }
        BoundedReader tag = walk.sub(tagSize - 2);
        if (id[3] == 3)
            Id3Reader::dsfFrames(tag, reinterpret_cast<const char*>(sizeBytes + 6), title, track);
        walk.skipTo(tag.end());
    }
    restoreStream(from);
    return ok;
}

void WAV::mp4BoxWalk(BoundedReader& in, uint32_t ftypSize) {
    if (ftypSize < 8)
        return;
    in.skip(ftypSize - 8);
    while (!in.failed()) {
        uint8_t header[8] = {};
        if (!in.read(header, 8))
            return;
        uint64_t size = BoundedReader::decode(header, 4, true);
        const char* boxType = reinterpret_cast<const char*>(header + 4);
        uint64_t headerSize = 8;
        if (size == 1) {
            size = in.u64be();
            headerSize = 16;
            if (in.failed() || size < 16)
                return;
        } else if (size < 8) {
            return;  // 0 (to the end of the file) or too small for its header
        }
        BoundedReader box = in.sub(size - headerSize);
        if (BoundedReader::sameId(boxType, "moov"))
            scanMP4(box, 0);
        // A box reaching beyond the file ends the walk at the file's end.
        in.skipTo(box.end());
    }
}

int64_t WAV::scanMP4(BoundedReader& box, int depth) {
    const uint64_t start = box.position();
    while (box.left() >= 8 && !box.failed()) {
        const uint32_t size = box.u32be();
        char boxType[4] = {};
        box.id(boxType);
        if (size < 8 || size - 8 > box.left())
            break;
        const uint64_t left = size - 8;
        BoundedReader item = box.sub(left);
        const bool container = BoundedReader::sameId(boxType, "trak") || BoundedReader::sameId(boxType, "mdia") ||
                               BoundedReader::sameId(boxType, "minf") || BoundedReader::sameId(boxType, "stbl") ||
                               BoundedReader::sameId(boxType, "udta") || BoundedReader::sameId(boxType, "ilst");
        const bool titleItem = std::memcmp(boxType, "\xA9nam", 4) == 0;
        if (container) {
            if (depth < kMaxBoxDepth)
                scanMP4(item, depth + 1);
        } else if (BoundedReader::sameId(boxType, "meta")) {
            if (item.left() >= 4 && item.u32be() == 0 && depth < kMaxBoxDepth)
                scanMP4(item, depth + 1);
        } else if (titleItem || BoundedReader::sameId(boxType, "trkn")) {
            if (item.left() >= 16) {
                const uint32_t innerSize = item.u32be();
                char innerType[4] = {};
                item.id(innerType);
                item.u32be();  // type indicator
                item.u32be();  // locale
                if (BoundedReader::sameId(innerType, "data") && innerSize >= 16) {
                    const uint64_t valueSize = innerSize - 16;
                    if (valueSize <= item.left()) {
                        if (titleItem) {
                            item.text(valueSize, title);
                        } else if (valueSize >= 4) {
                            track = static_cast<int32_t>(item.u32be());
                        }
                    }
                }
            }
        } else {
            std::fwrite("unk ", 1, 4, stdout);
            std::fwrite(boxType, 1, 4, stdout);
            std::printf(" %llu\n", static_cast<unsigned long long>(left));
        }
        box.skipTo(item.end());
    }
    return static_cast<int64_t>(box.position() - start);
}
