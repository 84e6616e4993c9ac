// Listing the packet library's devices and the interface names once.
#include "Network/Socket/PcapDevices.h"

#include "Network/LocalAddresses.h"
#include "Network/Log.h"
#include "Network/Socket/PcapApi.h"

namespace KALDO {

PcapDevices::~PcapDevices()
{
    release();
}

void PcapDevices::release()
{
    if (head_ != nullptr && free_ != nullptr)
        free_(head_);
    head_ = nullptr;
    listed_ = false;
    names_.clear();
}

bool PcapDevices::take()
{
    release();
    if (!Platform::loadPacketLibrary())
        return false;
    // A library without all its entry points cannot open an adapter, so
    // its devices are never listed.
    PcapApi api;
    if (!lookUpPcapEntries(api))
        return false;
    free_ = api.pcap_freealldevs;
    char errorText[Pcap::ERROR_TEXT_SIZE] = {};
    if (api.pcap_findalldevs(&head_, errorText) == -1) {
        head_ = nullptr;
        errorText[sizeof errorText - 1] = '\0';
        LogLine line;
        LogRecord::create(line, SEVERITY_ERROR, "Error in pcap_findalldevs: ").appendText(errorText);
        return false;
    }
    AdapterMap addresses;
    (void)getMyLocalAddresV6(addresses, false);
    // An interface with several addresses keeps the name of its first.
    for (const auto& [key, info] : addresses)
        names_.emplace(key.scope, info.adapterName);
    listed_ = true;
    return true;
}

std::string PcapDevices::interfaceName(uint32_t interfaceIndex) const
{
    const auto found = names_.find(interfaceIndex);
    return found != names_.end() ? found->second : std::string();
}

}  // namespace KALDO
