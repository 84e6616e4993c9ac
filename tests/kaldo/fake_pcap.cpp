// A stand-in packet library for tests of the raw sender: the entry points
// of libpcap the library looks up (no send queues, as on Linux), with a
// device list, failures and sends that the test sets through
// fake_pcap_configure and reads back through fake_pcap_sent,
// fake_pcap_listings and fake_pcap_closes.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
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
};

std::vector<std::string> deviceNames;
bool listFails = false;
bool openFails = false;
int failSendAt = 0;  // the n-th send (from 1) fails; 0: none
int sends = 0;
int listings = 0;
std::vector<std::string> sent;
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
    closes = 0;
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
    text.clear();
    for (const std::string& frame : sent) {
        if (!text.empty())
            text += ' ';
        text += std::to_string(frame.size());
    }
    return text.c_str();
}

__attribute__((visibility("default"))) int pcap_findalldevs(Device** list, char* errorText)
{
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
    return new Handle{device};
}

__attribute__((visibility("default"))) void pcap_close(Handle* adapter)
{
    ++closes;
    delete adapter;
}

__attribute__((visibility("default"))) int pcap_sendpacket(Handle*, const uint8_t* frame, int size)
{
    ++sends;
    if (sends == failSendAt)
        return -1;
    // The copy reads every byte, so AddressSanitizer sees a frame that is
    // shorter than the size it is sent with.
    sent.emplace_back(reinterpret_cast<const char*>(frame), static_cast<size_t>(size));
    return 0;
}

__attribute__((visibility("default"))) char* pcap_geterr(Handle*)
{
    static char text[] = "fake send failure";
    return text;
}

}  // extern "C"
