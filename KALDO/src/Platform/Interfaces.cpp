// Interface addresses from getifaddrs, the MTU by SIOCGIFMTU and the MAC
// from the AF_PACKET entries.
#include "Platform/Interfaces.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>

namespace KALDO::Platform {

namespace {

// Index and MAC of one interface from its AF_PACKET entry, kept by name until the address pass
// reads them.
struct LinkFacts {
    uint32_t index = 0;
    std::array<uint8_t, 6> mac{};
};

// Returns 0 when there is no query socket, the ioctl fails or it reports a negative MTU; the
// zeroed request keeps the name cut to IFNAMSIZ-1 bytes terminated.
uint32_t mtuOf(int fd, const char* name)
{
    if (fd < 0)
        return 0;
    ifreq request{};
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    if (ioctl(fd, SIOCGIFMTU, &request) != 0 || request.ifr_mtu < 0)
        return 0;
    return static_cast<uint32_t>(request.ifr_mtu);
}

// Two passes over one getifaddrs list, link facts first, then one item per AF_INET6 entry; out is
// emptied even when the list cannot be read.
bool listFromSystem(std::vector<InterfaceAddress>& out)
{
    out.clear();
    ifaddrs* head = nullptr;
    if (getifaddrs(&head) != 0)
        return false;

    // The link entries come first in the list, but nothing promises it:
    // collect the MACs before the addresses.
    std::map<std::string, LinkFacts> links;
    for (const ifaddrs* entry = head; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr || entry->ifa_addr->sa_family != AF_PACKET)
            continue;
        const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
        LinkFacts& facts = links[entry->ifa_name];
        // A non-positive index is stored as 0 and filled from if_nametoindex in the second pass.
        facts.index = link->sll_ifindex > 0 ? static_cast<uint32_t>(link->sll_ifindex) : 0;
        // At most 6 bytes are copied: a hardware address of length 8 loses its last 2, a shorter
        // one leaves trailing zeros.
        const size_t n = std::min<size_t>(link->sll_halen, facts.mac.size());
        std::copy_n(link->sll_addr, n, facts.mac.begin());
    }

    // Any socket will do for the MTU query; it asks about the namespace the
    // socket was made in, the caller's.
    int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // When neither socket can be made fd stays negative and every MTU comes out 0.
    if (fd < 0)
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::map<std::string, uint32_t> mtus;

    for (const ifaddrs* entry = head; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr || entry->ifa_addr->sa_family != AF_INET6)
            continue;
        const auto* address = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
        InterfaceAddress item;
        std::memcpy(item.addr.data(), &address->sin6_addr, item.addr.size());
        item.name = entry->ifa_name;
        const auto link = links.find(item.name);
        if (link != links.end()) {
            item.index = link->second.index;
            item.mac = link->second.mac;
        }
        // if_nametoindex also gives 0 when it fails, which then stays as the index.
        if (item.index == 0)
            item.index = if_nametoindex(entry->ifa_name);
        // The MTU is cached by name, so an interface with several addresses is queried once.
        auto known = mtus.find(item.name);
        if (known == mtus.end())
            known = mtus.emplace(item.name, mtuOf(fd, entry->ifa_name)).first;
        item.mtu = known->second;
        out.push_back(std::move(item));
    }
    if (fd >= 0)
        ::close(fd);
    freeifaddrs(head);
    return true;
}

}  // namespace

bool listInterfaceAddresses(std::vector<InterfaceAddress>& out)
{
    return interfaceCalls().list(out);
}

InterfaceCalls& interfaceCalls()
{
    // One table for the whole process, and listInterfaceAddresses reads its pointer at each call,
    // so a replaced function takes effect at once.
    static InterfaceCalls calls{listFromSystem};
    return calls;
}

}  // namespace KALDO::Platform
