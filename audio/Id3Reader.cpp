// ID3v2 frame walks for the leading tag and the tags inside AIFF, DSDIFF and DSF.
#include "Id3Reader.h"

#include <cstring>

#include "AudioLog.h"
#include "BoundedReader.h"
#include "Buffer.h"
#include "TagText.h"

namespace {

bool isTitle(const char id[4]) {
    return std::memcmp(id, "TIT2", 4) == 0;
}
bool isTrack(const char id[4]) {
    return std::memcmp(id, "TRCK", 4) == 0;
}

std::string fieldText(const std::string& bytes) {
    return KALDO::fieldToString(bytes.data(), bytes.data() + bytes.size());
}

std::u16string littleEndianUnits(const std::string& bytes) {
    std::u16string units;
    units.reserve(bytes.size() / 2);
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        units += static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) |
                                       (static_cast<uint8_t>(bytes[i + 1]) << 8));
    }
    return units;
}

// Applies a text frame of the embedded and DSF walks.
void applyText(const char id[4], uint8_t encoding, const std::string& text, bool utf16,
               std::string& title, int32_t& track) {
    std::string value;
    if (encoding == 0 || encoding == 3)
        value = fieldText(text);
    else if (encoding == 1 && utf16)
        value = utf16ToUtf8(littleEndianUnits(text));
    else
        return;
    if (isTitle(id))
        title = value;
    else
        track = parseTrackNumber(value);
}

}  // namespace

uint32_t Id3Reader::syncsafe(const uint8_t b[4]) {
    return (uint32_t{b[0]} << 21) + (uint32_t{b[1]} << 14) + (uint32_t{b[2]} << 7) + b[3];
}

bool Id3Reader::leading(BoundedReader& file, uint8_t version, std::string& title, int32_t& track) {
    if (version != 3 && version != 4) {
        logError("ID3v2.3 4?? / anotherunsupport");
        return false;
    }
    file.u8();  // revision
    const uint8_t flags = file.u8();
    if (flags & 0x40) {
        logError("ID3 ext hed unsupport");
        return false;
    }
    uint8_t sizeBytes[4] = {};
    if (!file.read(sizeBytes, 4)) {
        // A file that ends inside the tag header has nothing behind the tag.
        logError("Read error");
        return false;
    }
    BoundedReader tag = file.sub(syncsafe(sizeBytes));

    while (tag.left() > 0 && !tag.failed()) {
        if (tag.left() < 10)
            break;
        char id[4] = {};
        tag.id(id);
        if (id[0] == 0) {
            logError("ID3v2.TAG errtr 1");
            break;
        }
        if ((id[0] | id[1] | id[2] | id[3]) & 0x80) {
            logError("ID3v2.TAG errtr 3");
            break;
        }
        uint32_t size;
        if (version == 4) {
            uint8_t b[4] = {};
            tag.read(b, 4);
            size = syncsafe(b);
        } else {
            size = tag.u32be();
        }
        // At least 10 were left, so 2 remain for the flags.
        if (size > tag.left() - 2) {
            logError("ID3v2.TAG errtr 2");
            break;
        }
        tag.skip(2);
        if (size == 0)
            continue;
        if ((isTitle(id) || isTrack(id)) && tag.left() >= 2) {
            const uint8_t encoding = tag.u8();
            std::string text;
            tag.text(size - 1, text);
            if (encoding == 0 || encoding == 3) {
                if (isTitle(id))
                    title = text;
                else
                    track = parseTrackNumber(text);
            }
        } else {
            tag.skip(size);
        }
    }
    // Behind the tag in every case, whatever the frames consumed.
    file.skipTo(tag.end());
    return true;
}

bool Id3Reader::embedded(BoundedReader& tag, bool utf16, std::string& title, int32_t& track) {
    // Only a tag malformed within the bytes the file holds fails. Where the
    // end of the file cuts the tag short, the walk ends there and what was
    // read before the cut stands; a read can only come up short that way,
    // since every frame is checked against the rest of the tag first.
    const auto cut = [&tag] { return tag.available() < tag.left(); };
    while (tag.left() > 0) {
        if (tag.left() < 4)
            return cut();
        char id[4] = {};
        if (!tag.id(id))
            return true;
        if (id[0] == 0)
            return true;  // padding
        if (tag.left() < 7)
            return cut();
        const uint32_t size = tag.u32be();
        if (tag.failed())
            return true;
        // The flags and the body must fit in what is left of the tag: the
        // frame header counts, so no frame reaches past its tag.
        if (uint64_t{size} + 2 > tag.left())
            return false;
        tag.skip(2);
        if (!(isTitle(id) || isTrack(id))) {
            // A frame of size 0 still takes its encoding byte.
            tag.skip(size == 0 ? 1 : size);
        } else {
            const uint8_t encoding = tag.u8();
            std::string text;
            if (size >= 2 && tag.text(size - 1, text))
                applyText(id, encoding, text, utf16, title, track);
        }
        if (tag.failed())
            return true;
    }
    return true;
}

void Id3Reader::dsfFrames(BoundedReader& tag, const char firstId[2], std::string& title,
                          int32_t& track) {
    bool first = true;
    while (tag.left() > 0 && !tag.failed()) {
        if (tag.left() < (first ? 8u : 10u))
            return;
        char id[4] = {};
        if (first) {
            id[0] = firstId[0];
            id[1] = firstId[1];
            tag.read(id + 2, 2);
        } else {
            tag.read(id, 4);
        }
        first = false;
        const uint32_t size = tag.u32be();
        if (uint64_t{size} + 2 > tag.left())
            return;
        tag.skip(2);
        if (size == 0)
            continue;
        if (!(isTitle(id) || isTrack(id))) {
            tag.skip(size);
            continue;
        }
        const uint8_t encoding = tag.u8();
        if (size >= 2) {
            std::string text;
            tag.text(size - 1, text);
            applyText(id, encoding, text, false, title, track);
        }
    }
}
