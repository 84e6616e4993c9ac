// libFuzzer harness for the frame reader and parseKeyValues: the input is a
// connection's bytes, cut into receives of random sizes. Each receive goes
// behind the pending bytes as the buffered socket puts it, and the frames
// handed over, their pairs and the pending bytes are compared, receive by
// receive, with a plain model of the reader rule that copies everything at
// hand each time.
//
// Input: one byte choosing the largest receive (1 to 16384 bytes), four
// bytes seeding the sizes, then the stream.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "Frame.h"

namespace {

struct Handed {
    uint8_t type;
    std::string payload;
    bool operator==(const Handed&) const = default;
};

// The rule as written, on a string of everything at hand.
class ModelReader {
public:
    std::vector<Handed> receive(const std::string& bytes)
    {
        std::string atHand = pending + bytes;
        pending.clear();
        std::vector<Handed> handed;
        while (atHand.size() >= kFrameHeaderSize) {
            const auto* b = reinterpret_cast<const uint8_t*>(atHand.data());
            const size_t length = size_t{b[0]} << 16 | size_t{b[1]} << 8 | b[2];
            if (atHand.size() < length + kFrameHeaderSize) {
                pending = atHand;
                return handed;
            }
            const uint8_t type = b[3];
            const bool text = type == FRAME_TEXT && atHand.size() >= kMinTextAtHand;
            if (type != FRAME_DATA && type != FRAME_TAG && !text)
                return handed;  // everything at hand is dropped
            handed.push_back({type, atHand.substr(kFrameHeaderSize, length)});
            atHand.erase(0, kFrameHeaderSize + length);
        }
        pending = atHand;
        return handed;
    }

    std::string pending;
};

// Lines end at CR or at LF; a line's key is what stands before its first
// "=", the whole line without one; lines with an empty key are dropped.
KeyValues modelPairs(const std::string& payload)
{
    KeyValues pairs;
    if (payload.size() <= kTextSubHeaderSize)
        return pairs;
    const std::string body = payload.substr(kTextSubHeaderSize);
    size_t start = 0;
    while (start <= body.size()) {
        size_t end = body.find_first_of("\r\n", start);
        if (end == std::string::npos)
            end = body.size();
        const std::string line = body.substr(start, end - start);
        const size_t equals = line.find('=');
        std::string key = line.substr(0, equals);
        if (!key.empty())
            pairs.emplace_back(std::move(key), equals == std::string::npos ? "" : line.substr(equals + 1));
        start = end + 1;
    }
    return pairs;
}

// One receive of size bytes (at least one) as the buffered socket delivers
// it, with the same steps on the buffers: into the caller's buffer when
// nothing is pending, else behind the pending bytes in their own storage.
void receive(KALDO::Buffer& pending, const uint8_t* data, size_t size, KALDO::Buffer& atHand)
{
    KALDO::Buffer& into = pending.size() == 0 ? atHand : pending;
    const uint64_t kept = pending.size();
    into.resize(kept + kFrameReceiveSize);
    std::memcpy(into.data() + kept, data, size);
    into.resize(kept + size);
    if (&into == &pending) {
        atHand.swap(pending);
        pending.clear();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 5)
        return 0;
    static const size_t largest[] = {1, 2, 7, 64, 1000, kFrameReceiveSize};
    const size_t maxPiece = largest[data[0] % (sizeof largest / sizeof largest[0])];
    uint32_t state = (uint32_t{data[1]} << 24 | uint32_t{data[2]} << 16 | uint32_t{data[3]} << 8 | data[4]) | 1;
    data += 5;
    size -= 5;

    ModelReader model;
    KALDO::Buffer pending;
    KALDO::Buffer atHand;
    for (size_t at = 0; at < size;) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        const size_t piece = std::min<size_t>(size - at, 1 + state % maxPiece);
        const std::vector<Handed> expected =
            model.receive(std::string(reinterpret_cast<const char*>(data + at), piece));
        receive(pending, data + at, piece, atHand);
        at += piece;

        std::vector<Handed> handed;
        readFrames(atHand, pending, [&handed](const Frame& frame) {
            const std::string payload(reinterpret_cast<const char*>(frame.payload.data), frame.payload.size);
            handed.push_back({frame.type, payload});
            if (frame.type == FRAME_TEXT && parseKeyValues(frame.payload) != modelPairs(payload))
                std::abort();
            return true;
        });
        const std::string stillPending(reinterpret_cast<const char*>(pending.data()), pending.size());
        if (handed != expected || stillPending != model.pending)
            std::abort();
    }
    return 0;
}
