// The local IPv6 link-local addresses (and ::1 on request) from the
// platform's interface list.
#include "Network/LocalAddresses.h"

#include "Platform/Interfaces.h"

#include <vector>

namespace KALDO {

bool getMyLocalAddresV6(AdapterMap& out, bool includeLoopback)
{
    out.clear();
    std::vector<Platform::InterfaceAddress> addresses;
    if (!Platform::listInterfaceAddresses(addresses))
        return false;
    // The facts of the interface listed last remain for an address two
    // interfaces with one index would share.
    for (const Platform::InterfaceAddress& a : addresses) {
        Endpoint key;
        key.addr = a.addr;
        key.scope = a.index;
        AdapterInfo& info = out[key];
        info.friendlyName = a.name;
        info.description = a.name;
        info.adapterName = a.name;
        info.mtu = a.mtu;
        info.mac = a.mac;
    }
    std::erase_if(out, [includeLoopback](const auto& entry) {
        const Endpoint& key = entry.first;
        return !(key.isLinkLocal() || (includeLoopback && key.isLoopback()));
    });
    return true;
}

}  // namespace KALDO
