// The three ID3v2 frame walks: the tag in front of a file, the v2.3 tag inside
// an AIFF or DSDIFF "ID3 " chunk, and the v2.3 tag of a DSF file. Each reads
// only "TIT2" (title) and "TRCK" (track) and skips every other frame.
#pragma once

#include <cstdint>
#include <string>

class BoundedReader;

class Id3Reader {
public:
    // b0 b1 b2 b3 as 7-bit groups; the top bits are not masked off.
    static uint32_t syncsafe(const uint8_t b[4]);

    // The tag at the start of a file, with `file` just behind "ID3" and the
    // version byte. False (with its record) for a version other than 3 or 4 or
    // an extended header; otherwise `file` ends just behind the tag. The title
    // keeps its bytes exactly, a terminating NUL included.
    static bool leading(BoundedReader& file, uint8_t version, std::string& title, int32_t& track);

    // The frames of a v2.3 tag whose body is `tag`. False on a malformed tag;
    // a tag that the end of the file cuts short is read up to the cut.
    // `utf16`: encoding 1 is read as little-endian UTF-16 (AIFF).
    static bool embedded(BoundedReader& tag, bool utf16, std::string& title, int32_t& track);

    // The frames of a DSF tag; `firstId` holds the first two ID bytes of the
    // first frame, already read as part of the chunk header. Never fails: a
    // malformed rest is skipped.
    static void dsfFrames(BoundedReader& tag, const char firstId[2], std::string& title,
                          int32_t& track);
};
