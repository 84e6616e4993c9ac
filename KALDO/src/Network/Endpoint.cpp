// Endpoint ordering and text form. The IPv6 texts are written and read by
// hand: the C library's inet_ntop/inet_pton choose other compressions and
// accept other texts than the ones hosts and the dialog exchange.
#include "Network/Endpoint.h"

#include <algorithm>
#include <tuple>

namespace KALDO {

namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// Digits are collected least significant first, then written in reverse without leading zeros:
// 0x0db8 gives "db8", and 0 gives "0".
void appendHex(std::string& out, uint16_t group)
{
    char digits[4];
    int n = 0;
    do {
        digits[n++] = HEX_DIGITS[group & 0xF];
        group = static_cast<uint16_t>(group >> 4);
    } while (group != 0);
    while (n > 0)
        out.push_back(digits[--n]);
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

void formatIPv6(const uint8_t addr[16], std::string& out)
{
    uint16_t groups[8];
    for (int i = 0; i < 8; ++i)
        groups[i] = static_cast<uint16_t>(addr[2 * i] << 8 | addr[2 * i + 1]);

    out.clear();
    bool compressed = false;
    int i = 0;
    while (i < 8) {
        // A zero group at index 7 cannot start a run of two, hence i < 7. For 2001:db8:0:0:0:0:0:1
        // this is reached at i = 2, j stops at 7, and the text becomes "2001:db8::1".
        if (!compressed && groups[i] == 0 && i < 7) {
            int j = i;
            while (j < 8 && groups[j] == 0)
                ++j;
            // The run reaches the end: all zeros give "::", and 1:0:0:0:0:0:0:0 gives "1::"
            // because the ':' after the previous group is already written.
            if (j == 8) {
                if (i == 0)
                    out.push_back(':');
                out.push_back(':');
                return;
            }
            // A lone zero group falls through and is written as "0"; compressed keeps any later
            // run uncompressed.
            if (j >= i + 2) {
                if (i == 0)
                    out.push_back(':');
                out.push_back(':');
                appendHex(out, groups[j]);
                compressed = true;
                if (j == 7)
                    return;
                out.push_back(':');
                i = j + 1;
                continue;
            }
        }
        appendHex(out, groups[i]);
        if (i == 7)
            return;
        out.push_back(':');
        ++i;
    }
}

bool parseIPv6(uint8_t addr[16], const std::string& text)
{
    uint16_t groups[8] = {};
    int g = 0;
    uint32_t v = 0;
    int digits = 0;
    bool afterColon = false;
    // gap is the number of groups before "::", or -1 while none has been seen; g counts the groups
    // closed by a colon.
    int gap = -1;

    for (const char c : text) {
        if (c == ':') {
            if (!afterColon) {
                groups[g] = static_cast<uint16_t>(v);
                if (++g == 8)
                    return false;
                v = 0;
                digits = 0;
                afterColon = true;
            } else {
                if (gap >= 0)
                    return false;  // second "::", or ":::"
                gap = g;
            }
            continue;
        }
        const int d = hexValue(c);
        // At most four digits per group, so v never exceeds 0xffff.
        if (d < 0 || ++digits > 4)
            return false;
        v = v * 16 + static_cast<uint32_t>(d);
        afterColon = false;
    }
    groups[g] = static_cast<uint16_t>(v);

    uint16_t result[8] = {};
    if (gap < 0) {
        if (g != 7)
            return false;
        std::copy(groups, groups + 8, result);
    } else {
        // The text held g + 1 groups and "::" stands for the rest. For "2001:db8::1" g and gap are
        // both 2, so five zero groups sit between result[1] and result[7]; "::1" closes a zero
        // group 0 and gives gap 1.
        const int missing = 7 - g;
        if (missing <= 0)
            return false;
        std::copy(groups, groups + gap, result);
        std::copy(groups + gap, groups + g + 1, result + gap + missing);
    }
    for (int i = 0; i < 8; ++i) {
        addr[2 * i] = static_cast<uint8_t>(result[i] >> 8);
        addr[2 * i + 1] = static_cast<uint8_t>(result[i]);
    }
    return true;
}

bool Endpoint::isLoopback() const
{
    // Only ::1 matches; port and scope are not looked at.
    return std::all_of(addr.begin(), addr.begin() + 15, [](uint8_t b) { return b == 0; }) &&
           addr[15] == 1;
}

bool Endpoint::isIPv4Mapped() const
{
    return std::all_of(addr.begin(), addr.begin() + 10, [](uint8_t b) { return b == 0; }) &&
           addr[10] == 0xff && addr[11] == 0xff;
}

void Endpoint::addressToString(std::string& out) const
{
    if (!isIPv4Mapped()) {
        formatIPv6(addr.data(), out);
        return;
    }
    out.clear();
    for (int i = 12; i < 16; ++i) {
        if (i > 12)
            out.push_back('.');
        out += std::to_string(addr[i]);
    }
}

void Endpoint::portToString(std::string& out) const
{
    out = std::to_string(portNumber());
}

void Endpoint::toString(std::string& out) const
{
    // The port text is built separately because addressToString clears out first. A result looks
    // like "fe80::1,80".
    std::string portText;
    addressToString(out);
    portToString(portText);
    out.push_back(',');
    out += portText;
}

bool Endpoint::parse(const std::string& text)
{
    if (text.empty())
        return false;
    const auto comma = text.find(',');
    if (comma == std::string::npos)
        return false;
    // The address goes into a copy; addr and port are both committed only after the port text
    // checks out.
    std::array<uint8_t, 16> newAddr = addr;
    if (!parseIPv6(newAddr.data(), text.substr(0, comma)))
        return false;
    uint16_t value = 0;  // no range check: each step is taken modulo 65536
    for (size_t i = comma + 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9')
            return false;
        // "70000" gives 4464, that is 70000 mod 65536; an empty port text gives 0.
        value = static_cast<uint16_t>(value * 10 + (c - '0'));
    }
    addr = newAddr;
    setPort(value);
    return true;
}

bool operator<(const Endpoint& lhs, const Endpoint& rhs)
{
    // Port bytes are most significant first, so comparing them byte by byte orders ports as
    // numbers.
    return std::tie(lhs.addr, lhs.port, lhs.scope) < std::tie(rhs.addr, rhs.port, rhs.scope);
}

}  // namespace KALDO
