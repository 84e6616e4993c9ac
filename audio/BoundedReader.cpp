// Forward-only, bounded reads over a section of an audio file stream.
#include "BoundedReader.h"

#include <algorithm>
#include <cstring>

#include "AudioLog.h"

BoundedReader::BoundedReader(std::istream& in, uint64_t start, uint64_t limit, uint64_t fileEnd)
    : in(&in), pos(start), limitEnd(limit <= UINT64_MAX - start ? start + limit : UINT64_MAX),
      fileEnd(fileEnd) {}

bool BoundedReader::skipStream(std::istream& in, uint64_t from, uint64_t n, uint64_t fileEnd) {
    if (from > fileEnd || n > fileEnd - from) {
        in.seekg(static_cast<std::streamoff>(fileEnd));
        in.setstate(std::ios::failbit);
        return false;
    }
    // from + n <= fileEnd, a real file size, so the offset is far below 2^63.
    in.seekg(static_cast<std::streamoff>(from + n));
    return !in.fail();
}

bool BoundedReader::sameId(const void* bytes, const char* id) {
    return std::memcmp(bytes, id, 4) == 0;
}

uint64_t BoundedReader::decode(const uint8_t* bytes, int size, bool bigEndian) {
    uint64_t v = 0;
    for (int i = 0; i < size; ++i)
        v = (v << 8) | bytes[bigEndian ? i : size - 1 - i];
    return v;
}

uint64_t BoundedReader::available() const {
    if (pos >= fileEnd)
        return 0;
    return std::min(left(), fileEnd - pos);
}

BoundedReader BoundedReader::sub(uint64_t n) const {
    BoundedReader child(*in, pos, std::min(n, left()), fileEnd);
    child.bad = bad;
    return child;
}

void BoundedReader::fail() {
    bad = true;
}

bool BoundedReader::read(void* dst, uint64_t n) {
    if (bad)
        return false;
    if (n > left()) {
        fail();
        return false;
    }
    if (n == 0)
        return true;
    if (n > available()) {
        // The file ends inside the read: the bytes are not there. The stream is
        // not touched, so it still stands where the section says.
        fail();
        return false;
    }
    in->read(static_cast<char*>(dst), static_cast<std::streamsize>(n));
    const auto got = static_cast<uint64_t>(in->gcount());
    pos += got;
    if (got != n || in->fail()) {
        fail();
        return false;
    }
    return true;
}

uint64_t BoundedReader::number(int size, bool bigEndian) {
    uint8_t b[8] = {};
    const bool wasBad = bad;
    if (!read(b, static_cast<uint64_t>(size))) {
        if (!wasBad)
            logError("Read error");
        return 0;
    }
    return decode(b, size, bigEndian);
}

uint8_t BoundedReader::u8() {
    return static_cast<uint8_t>(number(1, false));
}
uint16_t BoundedReader::u16le() {
    return static_cast<uint16_t>(number(2, false));
}
uint16_t BoundedReader::u16be() {
    return static_cast<uint16_t>(number(2, true));
}
uint32_t BoundedReader::u32le() {
    return static_cast<uint32_t>(number(4, false));
}
uint32_t BoundedReader::u32be() {
    return static_cast<uint32_t>(number(4, true));
}
uint64_t BoundedReader::u64le() {
    return number(8, false);
}
uint64_t BoundedReader::u64be() {
    return number(8, true);
}

bool BoundedReader::text(uint64_t n, std::string& out) {
    out.clear();
    if (bad || n > left()) {
        fail();
        return false;
    }
    // Never allocate more than the file can hold or a tag reader keeps.
    const uint64_t keep = std::min({n, kMaxKeptText, available()});
    out.resize(keep);
    // A field that runs past the file is not kept in part.
    if (!read(out.data(), keep) || !skip(n - keep)) {
        out.clear();
        return false;
    }
    return true;
}

bool BoundedReader::skip(uint64_t n) {
    if (bad)
        return false;
    if (n > left()) {
        skipStream(*in, pos, left(), fileEnd);
        pos = limitEnd;
        fail();
        return false;
    }
    if (n == 0)
        return true;
    const bool ok = skipStream(*in, pos, n, fileEnd);
    pos += n;
    if (!ok)
        fail();
    return ok;
}

bool BoundedReader::skipTo(uint64_t absolute) {
    if (absolute < pos) {
        fail();
        return false;
    }
    return skip(absolute - pos);
}
