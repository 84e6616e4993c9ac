// libFuzzer harness for the endpoint text forms: every input is read by
// parseIPv6 and by Endpoint::parse. A text that parses must format back to
// a text that parses to the same bytes: formatIPv6 for an address, and
// Endpoint::toString for an endpoint (for IPv4-mapped addresses, which
// toString writes in dotted form for the host and parse refuses, the hex
// form and the port). A refused text changes nothing.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Network/Endpoint.h"

namespace {

void checkAddress(const std::string& text)
{
    uint8_t addr[16];
    std::fill(addr, addr + 16, 0xA5);
    if (!KALDO::parseIPv6(addr, text)) {
        if (std::any_of(addr, addr + 16, [](uint8_t b) { return b != 0xA5; }))
            std::abort();
        return;
    }
    std::string formatted;
    KALDO::formatIPv6(addr, formatted);
    uint8_t again[16] = {};
    if (!KALDO::parseIPv6(again, formatted) || !std::equal(addr, addr + 16, again))
        std::abort();
    std::string twice;
    KALDO::formatIPv6(again, twice);
    if (twice != formatted)
        std::abort();
}

void checkEndpoint(const std::string& text)
{
    KALDO::Endpoint endpoint;
    endpoint.addr.fill(0x5A);
    endpoint.setPort(0x1234);
    endpoint.scope = 7;
    const KALDO::Endpoint untouched = endpoint;
    if (!endpoint.parse(text)) {
        if (!(endpoint == untouched))
            std::abort();
        return;
    }
    if (endpoint.scope != 7)
        std::abort();
    std::string formatted;
    if (endpoint.isIPv4Mapped()) {
        std::string port;
        KALDO::formatIPv6(endpoint.addr.data(), formatted);
        endpoint.portToString(port);
        formatted += "," + port;
    } else {
        endpoint.toString(formatted);
    }
    KALDO::Endpoint again;
    again.scope = 7;
    if (!again.parse(formatted) || !(again == endpoint))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    checkAddress(text);
    checkEndpoint(text);
    return 0;
}
