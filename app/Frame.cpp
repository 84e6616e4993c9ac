// Frame reader rule and key=value parsing.
#include "Frame.h"

KeyValues parseKeyValues(KALDO::BufferView payload)
{
    KeyValues pairs;
    if (payload.size <= kTextSubHeaderSize)
        return pairs;
    std::string key;
    std::string value;
    bool inValue = false;
    auto endLine = [&] {
        if (!key.empty())
            pairs.emplace_back(std::move(key), std::move(value));
        key.clear();
        value.clear();
        inValue = false;
    };
    for (uint64_t i = kTextSubHeaderSize; i < payload.size; ++i) {
        const char c = static_cast<char>(payload.data[i]);
        if (c == '\r' || c == '\n')
            endLine();
        else if (inValue)
            value.push_back(c);
        else if (c == '=')
            inValue = true;
        else
            key.push_back(c);
    }
    endLine();
    return pairs;
}

void readFrames(KALDO::Buffer& atHand, KALDO::Buffer& pending, const FrameHandler& handler)
{
    pending.clear();
    const uint8_t* bytes = atHand.data();
    const uint64_t size = atHand.size();
    uint64_t offset = 0;
    uint64_t incomplete = 0;  // size of the frame that waits for its rest
    while (size - offset >= kFrameHeaderSize) {
        const uint8_t* frame = bytes + offset;
        const uint64_t remaining = size - offset;
        const uint64_t length = uint64_t{frame[0]} << 16 | uint64_t{frame[1]} << 8 | frame[2];
        if (length > remaining - kFrameHeaderSize) {
            incomplete = kFrameHeaderSize + length;
            break;
        }
        const uint8_t type = frame[3];
        const bool accepted = type == FRAME_DATA || type == FRAME_TAG
            || (type == FRAME_TEXT && remaining >= kMinTextAtHand);
        if (!accepted)
            return;
        if (!handler(Frame{type, {frame + kFrameHeaderSize, length}}))
            return;
        offset += kFrameHeaderSize + length;
    }
    if (offset == size)
        return;
    if (offset == 0)
        pending.swap(atHand);  // nothing taken: keep the storage as it is
    else
        pending.insert(pending.begin(), bytes + offset, bytes + size);
    // The receives that complete the frame append behind it; with the room
    // taken once, none of them moves what has come so far.
    if (incomplete != 0)
        pending.reserve(incomplete + kFrameReceiveSize);
}
