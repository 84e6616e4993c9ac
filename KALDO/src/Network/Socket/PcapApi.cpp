// The raw Ethernet sender: opening the packet library's device behind an
// interface index, and sending frames through it.
#include "Network/Socket/PcapApi.h"

#include "Network/Socket/PcapDevices.h"

#include "Network/Log.h"
#include "Network/Socket/Socket.h"

#include <cstring>
#include <string>

namespace KALDO {

namespace {

// Bytes of storage asked for the one send queue that carries a multi-frame send.
constexpr uint32_t SEND_QUEUE_SIZE = 1'048'576;
// Passed to pcap_open_live as its snapshot length, promiscuous flag and read timeout in
// milliseconds.
constexpr int SNAPSHOT_LENGTH = 0;
constexpr int PROMISCUOUS = 1;
constexpr int READ_TIMEOUT_MS = 1000;

// Casts what the loaded library gives for the name to the field's own function-pointer type, so
// each field keeps its declared signature.
template <class F>
void lookUp(F& field, const char* name)
{
    field = reinterpret_cast<F>(Platform::packetLibraryEntry(name));
}

}  // namespace

bool lookUpPcapEntries(PcapApi& api)
{
    lookUp(api.pcap_findalldevs, "pcap_findalldevs");
    lookUp(api.pcap_open_live, "pcap_open_live");
    lookUp(api.pcap_close, "pcap_close");
    lookUp(api.pcap_sendqueue_alloc, "pcap_sendqueue_alloc");
    lookUp(api.pcap_sendqueue_destroy, "pcap_sendqueue_destroy");
    lookUp(api.pcap_sendpacket, "pcap_sendpacket");
    lookUp(api.pcap_sendqueue_queue, "pcap_sendqueue_queue");
    lookUp(api.pcap_sendqueue_transmit, "pcap_sendqueue_transmit");
    lookUp(api.pcap_geterr, "pcap_geterr");
    // Any of the nine missing fails the whole lookup; pcap_freealldevs is looked up only after the
    // check and may stay null, which PcapDevices::release allows for.
    if (api.pcap_findalldevs == nullptr || api.pcap_open_live == nullptr || api.pcap_close == nullptr ||
        api.pcap_sendqueue_alloc == nullptr || api.pcap_sendqueue_destroy == nullptr ||
        api.pcap_sendpacket == nullptr || api.pcap_sendqueue_queue == nullptr ||
        api.pcap_sendqueue_transmit == nullptr || api.pcap_geterr == nullptr)
        return false;
    lookUp(api.pcap_freealldevs, "pcap_freealldevs");
    return true;
}

namespace {

// Copies the library's text for the open adapter, so callers must have an adapter; null text gives
// an empty string.
std::string libraryError(const PcapApi& api)
{
    const char* text = api.pcap_geterr(api.adapter);
    return text != nullptr ? text : "";
}

}  // namespace

PcapApi* newPcapApi()
{
    return new PcapApi;
}

// Null is accepted; the adapter is closed only when pcap_close was found too, since a failed
// lookup leaves every entry null.
void deletePcapApi(PcapApi* api)
{
    if (api == nullptr)
        return;
    if (api->adapter != nullptr && api->pcap_close != nullptr)
        api->pcap_close(api->adapter);
    api->adapter = nullptr;
    delete api;
}

// Takes a fresh device list on each call; the result of take is not checked here because the other
// overload tests devices.listed().
bool Socket::openPcap(uint32_t interfaceIndex)
{
    if (kind != KIND_PCAP)
        return false;
    PcapDevices devices;
    (void)devices.take();
    return openPcap(interfaceIndex, devices);
}

bool Socket::openPcap(uint32_t interfaceIndex, const PcapDevices& devices)
{
    if (kind != KIND_PCAP)
        return false;
    // Any previous handle and raw state go first; the fresh state is installed before the lookup,
    // so every failure below leaves pcap holding a state with a null adapter.
    close();
    pcap = std::unique_ptr<PcapApi, void (*)(PcapApi*)>(newPcapApi(), deletePcapApi);
    PcapApi& api = *pcap;
    // Without a library every entry stays null, and the next listing loads
    // again; a listing that failed has made its own record.
    if (!devices.listed() || !lookUpPcapEntries(api))
        return false;

    // Receives pcap_open_live's failure text, which is not logged.
    char errorText[Pcap::ERROR_TEXT_SIZE] = {};
    const std::string adapterName = devices.interfaceName(interfaceIndex);
    // An index the listing did not map to an interface name cannot be matched to any device.
    if (adapterName.empty()) {
        if (api.logErrors != 0) {
            LogLine line;
            LogRecord::create(line, SEVERITY_ERROR, "not foud intrface: ").appendUnsigned(interfaceIndex);
        }
        return false;
    }

    // Device names are interface names: only the whole name matches ("eth1"
    // is inside "veth1").
    for (const Pcap::Device* device = devices.first(); device != nullptr; device = device->next) {
        if (device->name == nullptr || adapterName != device->name)
            continue;
        // The first device whose name matches exactly is opened; if that open fails, the search
        // ends there and later devices are not tried.
        api.adapter = api.pcap_open_live(device->name, SNAPSHOT_LENGTH, PROMISCUOUS, READ_TIMEOUT_MS, errorText);
        if (api.adapter != nullptr)
            return true;
        if (api.logErrors != 0) {
            LogLine line;
            LogRecord::create(line, SEVERITY_ERROR, "Unable to open the adapter. ")
                .appendText(device->name)
                .appendText(" is not supported by WinPcap");
        }
        return false;
    }

    // No device matched: the wanted name is logged, then every listed device's name on its own
    // line, so the log shows what was available.
    if (api.logErrors != 0) {
        {
            LogLine line;
            LogRecord::create(line, SEVERITY_ERROR, "not foud pcap interface: ");
            // create may leave the line without a record; the name is appended only when there is
            // one.
            if (line.record)
                line.record->appendString(adapterName);
        }
        for (const Pcap::Device* device = devices.first(); device != nullptr; device = device->next) {
            LogLine line;
            LogRecord::create(line, SEVERITY_ERROR, device->name != nullptr ? device->name : "");
        }
    }
    return false;
}

// An empty list succeeds before the adapter is checked, so it also succeeds on a sender that never
// opened.
bool sendPcapFrames(PcapApi& api, const BufferList& list)
{
    if (list.count == 0)
        return true;
    if (api.adapter == nullptr)
        return false;
    // A single frame skips the send queue and goes straight to pcap_sendpacket.
    if (list.count == 1) {
        const EthernetBuffer& packet = *list.items[0];
        if (api.pcap_sendpacket(api.adapter, packet.data + packet.offset, packet.length) == 0)
            return true;
        if (api.logErrors != 0) {
            LogLine line;
            LogRecord::create(line, SEVERITY_ERROR, "Error sending the packet: ")
                .appendText(libraryError(api).c_str());
        }
        return false;
    }

    // A queue that cannot be allocated fails the send without a log line.
    Pcap::SendQueue* queue = api.pcap_sendqueue_alloc(SEND_QUEUE_SIZE);
    if (queue == nullptr)
        return false;
    // Sums every packet's length, whether or not it was queued; for three 100-byte frames it is
    // 300.
    uint32_t total = 0;
    for (uint64_t i = 0; i < list.count; ++i) {
        const EthernetBuffer& packet = *list.items[i];
        Pcap::PacketHeader header;
        header.caplen = static_cast<uint32_t>(packet.length);
        header.len = static_cast<uint32_t>(packet.length);
        // A frame that no longer fits is simply not queued.
        (void)api.pcap_sendqueue_queue(queue, &header, packet.data + packet.offset);
        total += static_cast<uint32_t>(packet.length);
    }
    // The last argument asks for synchronised sending.
    const uint32_t sent = api.pcap_sendqueue_transmit(api.adapter, queue, 1);
    // The queue is destroyed on both outcomes before the result is judged.
    api.pcap_sendqueue_destroy(queue);
    // Both counts are compared as signed 32-bit values; fewer bytes sent than the total is a
    // failure.
    if (static_cast<int32_t>(sent) >= static_cast<int32_t>(total))
        return true;
    if (api.logErrors != 0) {
        LogLine line;
        LogRecord::create(line, SEVERITY_ERROR, "Error sending the packet wue: ")
            .appendText(libraryError(api).c_str());
    }
    return false;
}

}  // namespace KALDO
