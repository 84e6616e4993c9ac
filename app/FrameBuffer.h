// Builder of one outgoing frame: header, zero sub-header and body in one
// Buffer that is sent whole.
#pragma once

#include "Buffer.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

class FrameBuffer {
public:
    // A text frame: L = 6, type 1, eleven zero bytes.
    FrameBuffer();
    // A data frame (tag false) or a tag frame (tag true): L = 1, nine zero bytes.
    explicit FrameBuffer(bool tag);

    // Adds n zero bytes at the end and returns where they start; the next
    // grow may move them. Returns nullptr and leaves the frame unchanged
    // when the length field could not hold the result.
    uint8_t* grow(size_t n);
    // grow by the view's size and copy it there; false when it does not fit.
    bool append(KALDO::BufferView data);
    // Appends the text line key=value CR LF (text frames); false when it
    // does not fit.
    bool appendLine(std::string_view key, std::string_view value);
    // Back to header and sub-header alone; type and zero bytes stay.
    void reset();
    // Writes the length as though `more` bytes stood behind the frame's own,
    // for a body the caller sends straight behind them; false, and nothing
    // written, when the length field could not hold it. The next change of
    // size writes the frame's own length again.
    bool announce(uint64_t more);

    KALDO::BufferView view() const { return bytes.view(); }

    KALDO::Buffer bytes;
    const uint64_t subHeaderSize;

private:
    FrameBuffer(uint8_t type, uint64_t subHeaderSize);
    void writeLength();
    void writeLength(uint64_t length);
};
