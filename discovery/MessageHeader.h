// The header of a discovery message and the numbers of the protocol.
//
// A message is one datagram: this 16-byte header, the payload, and zero
// padding to a multiple of 8 bytes. Every field is little-endian on the wire.
#pragma once

#include <bit>
#include <cstdint>

namespace SORVANE {

constexpr uint16_t MESSAGE_TYPE = 100;
constexpr uint8_t FLAG_FINAL = 0x01;
constexpr uint32_t HEADER_SIZE = 16;
// The padded length must fit the 13 upper bits of the length word.
constexpr uint32_t MAX_PAYLOAD = 65512;

enum Command : uint16_t {
    CMD_DISCOVER = 0,
    CMD_DISCOVER_REPLY = 1,
    CMD_SINK_QUERY = 2,
    CMD_SINK_REPLY = 3,
    CMD_PRE_QUERY_REPLY = 5,
    CMD_DESCRIPTION = 16,
    CMD_DESCRIPTION_REPLY = 17,
    CMD_IDENTIFY = 22,
    CMD_IDENTIFY_REPLY = 23,
    CMD_PRE_QUERY = 42,
    CMD_SINK_EXTRA = 74,
    CMD_SINK_EXTRA_REPLY = 75,
};

enum Framing : int32_t {
    FRAMING_DATAGRAM = 0,
};

// Header + payload of n bytes rounded up to 8, with the pad count in the low
// three bits: (n + 23) XOR 7.
constexpr uint16_t lengthWordFor(uint32_t n) { return static_cast<uint16_t>((n + 23) ^ 7); }
constexpr uint32_t paddedLengthFor(uint32_t n) { return (n + 23) & 0xFFF8; }

// The header of a message under construction, laid out as it goes on the
// wire, so a message without payload is sent straight from it.
struct MessageHeader {
    uint16_t type = MESSAGE_TYPE;
    uint16_t lengthWord = lengthWordFor(0);
    uint16_t command = 0;
    uint8_t flags = 0;
    uint8_t reserved = 0;
    uint16_t param[4] = {0, 0, 0, 0};

    // param[0] holds the low 16 bits.
    void setParam64(uint64_t value)
    {
        for (int i = 0; i < 4; ++i)
            param[i] = static_cast<uint16_t>(value >> (16 * i));
    }
};
static_assert(sizeof(MessageHeader) == HEADER_SIZE);
static_assert(std::endian::native == std::endian::little,
              "the header is sent as it lies in memory, which must be the wire's byte order");

}  // namespace SORVANE
