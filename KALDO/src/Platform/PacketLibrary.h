// The packet library (libpcap), loaded at run time: the few of its types
// the library uses, laid out as libpcap's documentation defines them, the
// loading by name, and the lookup of its entry points. Linux libpcap has no
// send queues; the layer supplies those four functions on pcap_sendpacket.
// No operating-system or libpcap header is visible from here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace KALDO::Pcap {

// pcap_t: the library's open adapter, opaque.
struct Handle;

// struct timeval of the C library: two longs.
struct TimeStamp {
    long seconds = 0;
    long microseconds = 0;
};

// struct pcap_pkthdr (24 bytes on x86-64).
struct PacketHeader {
    TimeStamp ts;
    uint32_t caplen = 0;  // bytes of the frame present
    uint32_t len = 0;     // bytes of the frame on the wire
};

// pcap_if_t, an entry of the device list.
struct Device {
    Device* next;
    char* name;
    char* description;
    void* addresses;
    uint32_t flags;
};

// pcap_send_queue: frames, each behind its PacketHeader, in one buffer.
struct SendQueue {
    uint32_t maxlen;
    uint32_t len;
    char* buffer;
};

// PCAP_ERRBUF_SIZE.
inline constexpr size_t ERROR_TEXT_SIZE = 256;

using FindAllDevs = int (*)(Device** list, char* errorText);
using FreeAllDevs = void (*)(Device* list);
using OpenLive = Handle* (*)(const char* device, int snapshotLength, int promiscuous, int timeoutMs,
                             char* errorText);
using Close = void (*)(Handle* adapter);
using SendqueueAlloc = SendQueue* (*)(uint32_t size);
using SendqueueDestroy = void (*)(SendQueue* queue);
using SendPacket = int (*)(Handle* adapter, const uint8_t* frame, int size);
using SendqueueQueue = int (*)(SendQueue* queue, const PacketHeader* header, const uint8_t* frame);
using SendqueueTransmit = uint32_t (*)(Handle* adapter, SendQueue* queue, int synchronised);
using GetErr = char* (*)(Handle* adapter);

}  // namespace KALDO::Pcap

namespace KALDO::Platform {

// Any entry point before it is converted to its own type.
using LibraryFunction = void (*)();

// The names tried in turn by the next load ("libpcap.so.0.8", "libpcap.so.1",
// "libpcap.so" unless a test sets others; an empty list restores these).
// Setting them forgets a library already loaded, so the next open loads
// again.
void setPacketLibraryNames(std::vector<std::string> names);

// Loads the library when it is not loaded yet; true once one is loaded. A
// failed load is tried again at the next call. The library is never
// unloaded.
bool loadPacketLibrary();

// The loaded library's entry point of that name, or null. For the four
// pcap_sendqueue_* names the layer's own version when the library lacks
// them.
LibraryFunction packetLibraryEntry(const char* name);

}  // namespace KALDO::Platform
