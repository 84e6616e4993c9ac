// Discovery messages: building a request in its packet and reading a reply
// without ever looking past the bytes that were received.
#include "ConnectionBuffer.h"

#include "Network/Socket/EthernetSocket.h"

#include <cstring>

namespace SORVANE {

namespace {

// The length word carries the padded message length, header included, in its bits above the low
// three, and the pad count in those three; for example, word 0x0023 means 32 bytes in all, 3 of
// them pad.
constexpr uint16_t LENGTH_MASK = 0xFFF8;
constexpr uint16_t PAD_MASK = 0x0007;

}  // namespace

ConnectionBuffer::ConnectionBuffer(KALDO::EthernetSocket* socket, const KALDO::Endpoint& peer, uint16_t p0,
                                   uint16_t p1, uint16_t p2)
{
    // attach has to come first: it creates the packet that setPeer and applyHeader use, and until
    // a payload is set the packet's bytes are this header itself.
    attach(socket);
    header.command = CMD_SINK_QUERY;
    header.param[0] = p0;
    header.param[1] = p1;
    header.param[2] = p2;
    header.param[3] = 1;
    buffer->setPeer(peer, 0);
    applyHeader();
}

ConnectionBuffer::ConnectionBuffer(KALDO::EthernetSocket* socket, const KALDO::Endpoint& peer)
    : ConnectionBuffer(socket, peer, CMD_PRE_QUERY)
{
}

ConnectionBuffer::ConnectionBuffer(KALDO::EthernetSocket* socket, const KALDO::Endpoint& peer, uint16_t command)
{
    attach(socket);
    header.command = command;
    buffer->setPeer(peer, 0);
    applyHeader();
}

// No header fields are set and applyHeader is not called, so the packet just wraps the zeroed
// header until something is received into it.
ConnectionBuffer::ConnectionBuffer(KALDO::EthernetSocket* socket)
{
    attach(socket);
}

ConnectionBuffer::~ConnectionBuffer()
{
    // The packet that attach got from the socket belongs to this object.
    delete buffer;
}

void ConnectionBuffer::attach(KALDO::EthernetSocket* socket)
{
    // The packet starts out over the header member's own HEADER_SIZE bytes, so any change to
    // header fields shows in a header-only message without a copy.
    buffer = socket->newBuffer(reinterpret_cast<uint8_t*>(&header), static_cast<int32_t>(HEADER_SIZE), 0);
    framing = FRAMING_DATAGRAM;
}

void ConnectionBuffer::applyHeader()
{
    uint8_t* start = buffer->data + buffer->offset;
    // Copying is needed only once setPayload has given the packet separate storage; before that,
    // source and target would be the same bytes.
    if (start != reinterpret_cast<uint8_t*>(&header))
        std::memcpy(start, &header, HEADER_SIZE);
    buffer->commit();
}

bool ConnectionBuffer::setPayload(const uint8_t* payloadBytes, uint32_t n)
{
    // A payload that is too long is refused before prepare, so the packet keeps what it held.
    if (n > MAX_PAYLOAD)
        return false;
    const uint32_t padded = paddedLengthFor(n);
    buffer->prepare(static_cast<int32_t>(padded), 0);
    // Only the header member changes here, which is why applyHeader must follow to put the new
    // length word into the packet.
    header.lengthWord = lengthWordFor(n);
    uint8_t* start = buffer->data + buffer->offset;
    if (n != 0)
        std::memcpy(start + HEADER_SIZE, payloadBytes, n);
    // Storage that was prepared before keeps its old bytes; the pad is zero.
    std::memset(start + HEADER_SIZE + n, 0, padded - HEADER_SIZE - n);
    return true;
}

const uint8_t* ConnectionBuffer::bytes() const
{
    return buffer->data + buffer->offset;
}

uint16_t ConnectionBuffer::readU16(uint32_t at) const
{
    const int32_t length = buffer->length;
    // Checking length first keeps length - 2 from wrapping below zero; with length 10, at 8 reads
    // bytes 8 and 9, while at 9 returns 0.
    if (length < 2 || at > static_cast<uint32_t>(length) - 2)
        return 0;
    const uint8_t* p = bytes() + at;
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

bool ConnectionBuffer::isValid() const
{
    const int32_t length = buffer->length;
    if (length < static_cast<int32_t>(HEADER_SIZE))
        return false;
    if (readU16(0) != MESSAGE_TYPE)
        return false;
    const uint16_t word = readU16(2);
    const uint32_t padded = word & LENGTH_MASK;
    const uint32_t pad = word & PAD_MASK;
    // Requiring the padded length to cover HEADER_SIZE plus the pad keeps payloadLength's
    // subtraction from wrapping.
    return padded <= static_cast<uint32_t>(length) && padded >= HEADER_SIZE + pad;
}

uint32_t ConnectionBuffer::payloadLength() const
{
    if (!isValid())
        return 0;
    const uint16_t word = readU16(2);
    return (word & LENGTH_MASK) - (word & PAD_MASK) - HEADER_SIZE;
}

void ConnectionBuffer::payload(std::string& out) const
{
    const uint32_t n = payloadLength();
    if (n == 0) {
        out.clear();
        return;
    }
    out.assign(reinterpret_cast<const char*>(bytes()) + HEADER_SIZE, n);
}

uint8_t* ConnectionBuffer::payloadData()
{
    return buffer->data + buffer->offset + HEADER_SIZE;
}

uint16_t ConnectionBuffer::command() const
{
    return readU16(4);
}

uint8_t ConnectionBuffer::flags() const
{
    return buffer->length >= static_cast<int32_t>(HEADER_SIZE) ? bytes()[6] : 0;
}

uint16_t ConnectionBuffer::param(int index) const
{
    if (index < 0 || index > 3 || buffer->length < static_cast<int32_t>(HEADER_SIZE))
        return 0;
    return readU16(8 + 2 * static_cast<uint32_t>(index));
}

uint64_t ConnectionBuffer::param64() const
{
    uint64_t value = 0;
    // Parameter 0 gives the lowest 16 bits, so params {0,1,0,0} give 65536.
    for (int i = 0; i < 4; ++i)
        value |= static_cast<uint64_t>(param(i)) << (16 * i);
    return value;
}

}  // namespace SORVANE
