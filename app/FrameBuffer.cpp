// Frame construction; the length is rewritten after every change of size.
#include "FrameBuffer.h"

#include "Frame.h"

#include <algorithm>
#include <cstring>

FrameBuffer::FrameBuffer() : FrameBuffer(FRAME_TEXT, kTextSubHeaderSize) {}

FrameBuffer::FrameBuffer(bool tag)
    : FrameBuffer(tag ? FRAME_TAG : FRAME_DATA, kBinarySubHeaderSize)
{
}

// Byte 3 takes the type behind the 24-bit length, and writeLength stores L equal to the sub-header
// size, e.g. 6 for a text frame.
FrameBuffer::FrameBuffer(uint8_t type, uint64_t subHeader) : subHeaderSize(subHeader)
{
    bytes.resize(kFrameHeaderSize + subHeaderSize);
    bytes.data()[3] = type;
    writeLength();
}

uint8_t* FrameBuffer::grow(size_t n)
{
    const uint64_t old = bytes.size();
    const uint64_t length = old - kFrameHeaderSize;
    // Written as a subtraction so that length plus n cannot wrap; every growth passes this test,
    // so length never exceeds kMaxFrameLength.
    if (n > kMaxFrameLength - length)
        return nullptr;
    bytes.resize(old + n);
    writeLength();
    return bytes.data() + old;
}

bool FrameBuffer::append(KALDO::BufferView data)
{
    uint8_t* at = grow(data.size);
    if (at == nullptr)
        return false;
    // Skips the copy for an empty view, whose data pointer may be null.
    if (data.size != 0)
        std::memcpy(at, data.data, data.size);
    return true;
}

bool FrameBuffer::appendLine(std::string_view key, std::string_view value)
{
    constexpr std::string_view lineEnd = "\r\n";
    if (key.size() > kMaxFrameLength || value.size() > kMaxFrameLength)
        return false;  // keeps the sum below from wrapping
    // For "Request" and "Status" this is 7 + 1 + 6 + 2 = 16 bytes, taking a fresh text frame's
    // length from 6 to 22.
    uint8_t* at = grow(key.size() + 1 + value.size() + lineEnd.size());
    if (at == nullptr)
        return false;
    at = std::copy(key.begin(), key.end(), at);
    *at++ = '=';
    at = std::copy(value.begin(), value.end(), at);
    std::copy(lineEnd.begin(), lineEnd.end(), at);
    return true;
}

void FrameBuffer::reset()
{
    bytes.resize(kFrameHeaderSize + subHeaderSize);
    bytes.normalize();
    writeLength();
}

bool FrameBuffer::announce(uint64_t more)
{
    const uint64_t length = bytes.size() - kFrameHeaderSize;
    if (more > kMaxFrameLength - length)
        return false;
    // Only the header changes here; the buffer keeps its size, so the next grow or reset writes
    // the true length again.
    writeLength(length + more);
    return true;
}

void FrameBuffer::writeLength() { writeLength(bytes.size() - kFrameHeaderSize); }

void FrameBuffer::writeLength(uint64_t length)
{
    uint8_t* header = bytes.data();
    // Big-endian over three bytes: a length of 22 is written as 00 00 16 hex.
    header[0] = static_cast<uint8_t>(length >> 16);
    header[1] = static_cast<uint8_t>(length >> 8);
    header[2] = static_cast<uint8_t>(length);
}
