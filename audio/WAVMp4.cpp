// MP4 (ISO base media), for its title and track only: the top-level boxes,
// and the boxes inside "moov" down to the item list of "udta"/"meta".
// Nothing of an MP4 file is ever delivered.
#include "WAV.h"

#include <cstdio>
#include <cstring>

#include "BoundedReader.h"

namespace {

// Nesting of MP4 container boxes that is followed; deeper boxes are skipped, so
// a file of nested boxes cannot exhaust the stack.
constexpr int kMaxBoxDepth = 12;

}  // namespace

bool WAV::openMp4(BoundedReader& in) {
    // The file's first box is "ftyp"; the walk goes on behind it.
    const uint32_t ftypSize = in.u32be();
    in.skip(4);  // "ftyp"
    if (ftypSize < 8)
        return true;
    in.skip(ftypSize - 8);
    while (!in.failed()) {
        uint8_t header[8] = {};
        if (!in.read(header, 8))
            return true;
        uint64_t size = BoundedReader::decode(header, 4, true);
        const char* boxType = reinterpret_cast<const char*>(header + 4);
        uint64_t headerSize = 8;
        if (size == 1) {
            size = in.u64be();
            headerSize = 16;
            if (in.failed() || size < 16)
                return true;
        } else if (size < 8) {
            return true;  // 0 (to the end of the file) or too small for its header
        }
        BoundedReader box = in.sub(size - headerSize);
        if (BoundedReader::sameId(boxType, "moov"))
            scanMP4(box, 0);
        // A box reaching beyond the file ends the walk at the file's end.
        in.skipTo(box.end());
    }
    return true;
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
