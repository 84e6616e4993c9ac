// A stand-in packet library for tests of the raw sender: the entry points
// of libpcap the library looks up (no send queues, as on Linux), with a
// device list, failures and sends that the test sets through
// fake_pcap_configure and reads back through fake_pcap_sent,
// fake_pcap_listings and fake_pcap_closes. fake_pcap_behave makes its adapters as slow to open
// and close as a real library on a virtual machine, and can put the frames
// on the link through a packet socket, so that a host behind it answers.
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Device {
    Device* next;
    char* name;
    char* description;
    void* addresses;
    uint32_t flags;
};

struct Handle {
    std::string device;
    int wire = -1;  // packet socket bound to the device, or -1
};

std::vector<std::string> deviceNames;
bool listFails = false;
bool openFails = false;
int failSendAt = 0;  // the n-th send (from 1) fails; 0: none
int sends = 0;
int listings = 0;
std::vector<std::string> sent;
std::vector<std::string> sentOn;
int openMs = 0;
int closeMs = 0;
bool onWire = false;

void pause(int ms)
{
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int wireTo(const std::string& device)
{
    const unsigned index = ::if_nametoindex(device.c_str());
    if (index == 0)
        return -1;
    const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_ifindex = static_cast<int>(index);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Started in place of libpcap (as libpcap.so.0.8 on the library path) by a
// program that knows nothing of it: FAKE_PCAP_SLOW="open,close" in
// milliseconds makes each listing list the interfaces of the caller's
// network namespace, and puts the frames on the links, as slowly as that.
// Read at the listing, once every static of the library stands.
void configureFromEnvironment()
{
    const char* slow = std::getenv("FAKE_PCAP_SLOW");
    if (slow == nullptr || std::sscanf(slow, "%d,%d", &openMs, &closeMs) != 2)
        return;
    onWire = true;
    deviceNames.clear();
    if (struct if_nameindex* all = ::if_nameindex()) {
        for (const struct if_nameindex* i = all; i->if_index != 0; ++i)
            deviceNames.emplace_back(i->if_name);
        ::if_freenameindex(all);
    }
}

// Each item as text, separated by spaces.
template <typename AsText>
std::string spaced(const std::vector<std::string>& items, AsText asText)
{
    std::string text;
    for (const std::string& item : items) {
        if (!text.empty())
            text += ' ';
        text += asText(item);
    }
    return text;
}

// Atomic: the tests close one sender from two threads at once.
std::atomic<int> closes{0};

}  // namespace

extern "C" {

// devices: names separated by commas. failSend: the n-th send fails.
__attribute__((visibility("default"))) void fake_pcap_configure(const char* devices, int failList, int failOpen,
                                                                int failSend)
{
    deviceNames.clear();
    std::string all = devices != nullptr ? devices : "";
    size_t at = 0;
    while (at <= all.size() && !all.empty()) {
        const size_t comma = all.find(',', at);
        deviceNames.push_back(all.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        if (comma == std::string::npos)
            break;
        at = comma + 1;
    }
    listFails = failList != 0;
    openFails = failOpen != 0;
    failSendAt = failSend;
    sends = 0;
    listings = 0;
    sent.clear();
    sentOn.clear();
    closes = 0;
    openMs = 0;
    closeMs = 0;
    onWire = false;
}

// After a configure: the time an open and a close of an adapter take, and
// whether frames go out on the link (the caller's network namespace).
__attribute__((visibility("default"))) void fake_pcap_behave(int openMilliseconds, int closeMilliseconds, int wire)
{
    openMs = openMilliseconds;
    closeMs = closeMilliseconds;
    onWire = wire != 0;
}

// The devices the frames sent so far went out on, separated by spaces.
__attribute__((visibility("default"))) const char* fake_pcap_sent_on()
{
    static std::string text;
    text = spaced(sentOn, [](const std::string& device) { return device; });
    return text.c_str();
}

// How many adapters were closed since the last configure.
__attribute__((visibility("default"))) int fake_pcap_closes()
{
    return closes;
}

// How often the device list was asked for since the last configure.
__attribute__((visibility("default"))) int fake_pcap_listings()
{
    return listings;
}

// The sizes of the frames sent so far, separated by spaces.
__attribute__((visibility("default"))) const char* fake_pcap_sent()
{
    static std::string text;
    text = spaced(sent, [](const std::string& frame) { return std::to_string(frame.size()); });
    return text.c_str();
}

__attribute__((visibility("default"))) int pcap_findalldevs(Device** list, char* errorText)
{
    configureFromEnvironment();
    ++listings;
    if (listFails) {
        std::snprintf(errorText, 256, "%s", "fake list failure");
        return -1;
    }
    Device* head = nullptr;
    for (auto name = deviceNames.rbegin(); name != deviceNames.rend(); ++name) {
        auto* d = new Device{head, new char[name->size() + 1], nullptr, nullptr, 0};
        std::memcpy(d->name, name->c_str(), name->size() + 1);
        head = d;
    }
    *list = head;
    return 0;
}

__attribute__((visibility("default"))) void pcap_freealldevs(Device* list)
{
    while (list != nullptr) {
        Device* next = list->next;
        delete[] list->name;
        delete list;
        list = next;
    }
}

__attribute__((visibility("default"))) Handle* pcap_open_live(const char* device, int, int, int, char* errorText)
{
    if (openFails) {
        std::snprintf(errorText, 256, "%s", "fake open failure");
        return nullptr;
    }
    pause(openMs);
    auto* handle = new Handle{device};
    if (onWire && (handle->wire = wireTo(device)) < 0) {
        std::snprintf(errorText, 256, "%s", "fake open: no such link");
        delete handle;
        return nullptr;
    }
    return handle;
}

__attribute__((visibility("default"))) void pcap_close(Handle* adapter)
{
    ++closes;
    pause(closeMs);
    if (adapter != nullptr && adapter->wire >= 0)
        ::close(adapter->wire);
    delete adapter;
}

__attribute__((visibility("default"))) int pcap_sendpacket(Handle* adapter, const uint8_t* frame, int size)
{
    ++sends;
    if (sends == failSendAt)
        return -1;
    // The copy reads every byte, so AddressSanitizer sees a frame that is
    // shorter than the size it is sent with.
    sent.emplace_back(reinterpret_cast<const char*>(frame), static_cast<size_t>(size));
    sentOn.push_back(adapter->device);
    if (adapter->wire >= 0 && ::send(adapter->wire, frame, static_cast<size_t>(size), 0) != size)
        return -1;
    return 0;
}

__attribute__((visibility("default"))) char* pcap_geterr(Handle*)
{
    static char text[] = "fake send failure";
    return text;
}

}  // extern "C"
