// IPv6 endpoint (address, port, scope id), its ordering and its text form
// "address,port". IPv4 peers are held as ::ffff:a.b.c.d.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace KALDO {

struct Endpoint {
    std::array<uint8_t, 16> addr{};  // network byte order
    std::array<uint8_t, 2> port{};   // most significant byte first
    uint32_t scope = 0;              // interface index, 0 = none

    uint16_t portNumber() const { return static_cast<uint16_t>(port[0] << 8 | port[1]); }
    void setPort(uint16_t p)
    {
        port[0] = static_cast<uint8_t>(p >> 8);
        port[1] = static_cast<uint8_t>(p);
    }

    bool isLoopback() const;
    // fe80 in the first two bytes: the link-local addresses interfaces carry.
    bool isLinkLocal() const { return addr[0] == 0xfe && addr[1] == 0x80; }
    bool isIPv4Mapped() const;
    void addressToString(std::string& out) const;
    void portToString(std::string& out) const;
    void toString(std::string& out) const;
    // Reads "address,port"; the scope is never changed. A refused text
    // leaves the endpoint as it was.
    bool parse(const std::string& text);

    // Address bytes, then port bytes, then scope.
    friend bool operator<(const Endpoint& lhs, const Endpoint& rhs);
    friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// IPv6 text of 16 bytes; the first run of two or more zero groups becomes "::".
void formatIPv6(const uint8_t addr[16], std::string& out);
// Reads the IPv6 text form (hex groups, at most one "::", no dotted tail,
// zone or brackets). A refused text leaves addr as it was.
bool parseIPv6(uint8_t addr[16], const std::string& text);

}  // namespace KALDO
