// The frame both TCP connections carry (9-byte header: 24-bit big-endian
// length, type, five reserved bytes; then sub-header and body), the
// key=value text of text frames, and the reader rule that takes received
// bytes apart frame by frame.
#pragma once

#include "Buffer.h"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

enum FrameType : uint8_t {
    FRAME_DATA = 0,
    FRAME_TEXT = 1,
    FRAME_TAG = 2,
};

inline constexpr uint64_t kFrameHeaderSize = 9;
inline constexpr uint64_t kTextSubHeaderSize = 6;
inline constexpr uint64_t kBinarySubHeaderSize = 1;
// The length field is 24 bits wide.
inline constexpr uint64_t kMaxFrameLength = 0xFFFFFF;
// A text frame is taken only when this many bytes are at hand.
inline constexpr uint64_t kMinTextAtHand = kFrameHeaderSize + kTextSubHeaderSize;
// Bytes each receive of either connection asks for.
inline constexpr uint64_t kFrameReceiveSize = 16384;

using KeyValues = std::vector<std::pair<std::string, std::string>>;

// One accepted frame: its type byte and the L bytes behind the header
// (sub-header and body). The view points into the bytes at hand.
struct Frame {
    uint8_t type;
    KALDO::BufferView payload;
};

// Returns false to stop reading: the bytes behind that frame are dropped.
using FrameHandler = std::function<bool(const Frame&)>;

// The pairs of a text frame's payload (sub-header included), in order.
KeyValues parseKeyValues(KALDO::BufferView payload);

// Hands every whole frame of atHand to handler. An incomplete tail becomes
// the new content of pending, with room for the rest of its frame and one
// more receive behind it; an undefined type, or a text frame with too few
// bytes at hand, discards everything at hand and leaves pending empty.
void readFrames(KALDO::Buffer& atHand, KALDO::Buffer& pending, const FrameHandler& handler);

