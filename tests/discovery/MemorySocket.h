// An in-memory datagram socket for the message tests: packets whose storage
// is exactly as long as asked, so a read past a datagram's end is a heap
// overflow that AddressSanitizer reports.
#pragma once

#include "Network/Socket/EthernetSocket.h"

#include <cstring>
#include <memory>
#include <vector>

namespace disctest {

class MemoryPacket : public KALDO::EthernetBuffer {
public:
    MemoryPacket(uint8_t* callerData, int32_t size)
    {
        data = callerData;
        length = size;
    }

    bool prepare(int32_t newLength, int32_t newOffset) override
    {
        const size_t total = static_cast<size_t>(newLength) + static_cast<size_t>(newOffset);
        std::unique_ptr<uint8_t[]> fresh(new uint8_t[total == 0 ? 1 : total]());
        storage = std::move(fresh);
        data = storage.get();
        offset = newOffset;
        length = newLength;
        return true;
    }
    void setPeer(const KALDO::Endpoint& p, uint8_t a) override
    {
        peer = p;
        addressing = a;
    }
    void setScope(uint32_t s) override { peer.scope = s; }
    void commit() override { ++commits; }

    // Puts a received datagram of exactly these bytes into the packet.
    void receive(const std::vector<uint8_t>& bytes)
    {
        storage.reset(new uint8_t[bytes.size()]);
        if (!bytes.empty())
            std::memcpy(storage.get(), bytes.data(), bytes.size());
        data = storage.get();
        offset = 0;
        length = static_cast<int32_t>(bytes.size());
    }

    std::vector<uint8_t> bytes() const { return {data + offset, data + offset + length}; }

    std::unique_ptr<uint8_t[]> storage;
    KALDO::Endpoint peer{};
    uint8_t addressing = 0xFF;
    int commits = 0;
};

class MemorySocket : public KALDO::EthernetSocket {
public:
    bool transfer(const KALDO::BufferList&, const KALDO::PsTime*, const KALDO::BufferList&, KALDO::Endpoint*,
                  KALDO::EthernetSocket*) override
    {
        return false;
    }
    int32_t typeId() override { return 99; }
    bool joinGroup(const KALDO::Endpoint&) override { return false; }
    KALDO::EthernetBuffer* newBuffer(uint8_t* d, int32_t size, int32_t) override { return new MemoryPacket(d, size); }
    bool localAddresses(KALDO::AdapterMap&, bool) override { return false; }
};

}  // namespace disctest
