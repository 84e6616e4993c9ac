// Forward-only cursor over a section of an audio file stream. Every chunk,
// box and tag walk reads through one of these, so a declared size can never
// move the stream backwards, past its container, or into an allocation larger
// than the bytes the file really holds.
#pragma once

#include <cstdint>
#include <istream>
#include <string>

class BoundedReader {
public:
    // Longest text a tag reader keeps; the rest of a longer field is skipped.
    static constexpr uint64_t kMaxKeptText = 64 * 1024;

    // A section of `limit` bytes starting at the stream's absolute position
    // `start`. `fileEnd` is the size of the file: reads beyond it come up short.
    BoundedReader(std::istream& in, uint64_t start, uint64_t limit, uint64_t fileEnd);

    // The one forward skip every walk uses: n bytes from absolute position
    // `from`. When n reaches beyond `fileEnd` the stream goes to the end and
    // fails, so a huge declared size never reaches seekg.
    static bool skipStream(std::istream& in, uint64_t from, uint64_t n, uint64_t fileEnd);

    // Four bytes compared with a chunk, box or frame ID.
    static bool sameId(const void* bytes, const char* id);
    // `size` bytes as an unsigned number of either byte order.
    static uint64_t decode(const uint8_t* bytes, int size, bool bigEndian);

    uint64_t position() const { return pos; }
    uint64_t end() const { return limitEnd; }
    uint64_t left() const { return limitEnd - pos; }
    // Bytes really present between the position and the section's end.
    uint64_t available() const;
    // Bytes of the file behind the position, wherever the section ends: a
    // walk tells a file that ends where a header would begin from a header
    // that does not fit its container.
    uint64_t fileLeft() const { return pos < fileEnd ? fileEnd - pos : 0; }
    bool failed() const { return bad; }

    // A section of at most n bytes from here, cut to this section's end. The
    // parent must not read while the child is in use; afterwards it goes on
    // with skipTo(child.end()).
    BoundedReader sub(uint64_t n) const;

    // Exact reads; they fail, and the reader stays failed, when the section or
    // the file does not hold the bytes. `read` is silent; the number readers log
    // "Read error" on their first failure and give 0.
    bool read(void* dst, uint64_t n);
    uint8_t u8();
    uint16_t u16le();
    uint16_t u16be();
    uint32_t u32le();
    uint32_t u32be();
    uint64_t u64le();
    uint64_t u64be();
    // Four bytes as a chunk ID; false (silently) when they are not there.
    bool id(char out[4]) { return read(out, 4); }

    // n text bytes: keeps at most kMaxKeptText of them, skips the rest.
    bool text(uint64_t n, std::string& out);

    // Skips n bytes; n beyond the section goes to its end and fails.
    bool skip(uint64_t n);
    // Moves forward to an absolute position inside the section.
    bool skipTo(uint64_t absolute);

private:
    uint64_t number(int size, bool bigEndian);
    void fail();

    std::istream* in;
    uint64_t pos;
    uint64_t limitEnd;
    uint64_t fileEnd;
    bool bad = false;
};
