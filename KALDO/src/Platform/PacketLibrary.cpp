// Loading libpcap with dlopen, and send queues built on pcap_sendpacket.
#include "Platform/PacketLibrary.h"

#include <dlfcn.h>
#include <sys/time.h>

#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>

namespace KALDO::Platform {

static_assert(sizeof(Pcap::TimeStamp) == sizeof(timeval));
static_assert(offsetof(Pcap::TimeStamp, microseconds) == offsetof(timeval, tv_usec));

namespace {

const std::vector<std::string> DEFAULT_NAMES = {"libpcap.so.0.8", "libpcap.so.1", "libpcap.so"};

// Opens happen on the discovery's thread; the lock only keeps tests that
// switch names from racing it.
std::mutex stateLock;
std::vector<std::string> names = DEFAULT_NAMES;
void* module = nullptr;
Pcap::SendPacket librarySendPacket = nullptr;

LibraryFunction symbolOf(void* handle, const char* name)
{
    void* address = dlsym(handle, name);
    LibraryFunction function = nullptr;
    static_assert(sizeof function == sizeof address);
    std::memcpy(&function, &address, sizeof function);
    return function;
}

Pcap::SendQueue* queueAlloc(uint32_t size)
{
    auto* queue = new (std::nothrow) Pcap::SendQueue{size, 0, nullptr};
    if (queue == nullptr)
        return nullptr;
    queue->buffer = new (std::nothrow) char[size == 0 ? 1 : size];
    if (queue->buffer == nullptr) {
        delete queue;
        return nullptr;
    }
    return queue;
}

void queueDestroy(Pcap::SendQueue* queue)
{
    if (queue == nullptr)
        return;
    delete[] queue->buffer;
    delete queue;
}

// -1 when the frame with its header does not fit in what is left.
int queueAppend(Pcap::SendQueue* queue, const Pcap::PacketHeader* header, const uint8_t* frame)
{
    if (queue == nullptr || header == nullptr || queue->len > queue->maxlen)
        return -1;
    const uint64_t left = queue->maxlen - queue->len;
    if (left < sizeof *header || header->caplen > left - sizeof *header)
        return -1;
    if (header->caplen != 0 && frame == nullptr)
        return -1;
    std::memcpy(queue->buffer + queue->len, header, sizeof *header);
    if (header->caplen != 0)
        std::memcpy(queue->buffer + queue->len + sizeof *header, frame, header->caplen);
    queue->len += static_cast<uint32_t>(sizeof *header + header->caplen);
    return 0;
}

// The frames in order, back to back (the synchronised flag has nothing to
// wait for when every time stamp is 0); the bytes of the frames sent, up to
// the first one the library refuses.
uint32_t queueTransmit(Pcap::Handle* adapter, Pcap::SendQueue* queue, int)
{
    Pcap::SendPacket send = nullptr;
    {
        std::lock_guard<std::mutex> guard(stateLock);
        send = librarySendPacket;
    }
    if (queue == nullptr || send == nullptr)
        return 0;
    uint32_t sent = 0;
    uint32_t at = 0;
    while (at < queue->len && queue->len - at >= sizeof(Pcap::PacketHeader)) {
        Pcap::PacketHeader header;
        std::memcpy(&header, queue->buffer + at, sizeof header);
        at += sizeof header;
        if (header.caplen > queue->len - at)
            break;
        const auto* frame = reinterpret_cast<const uint8_t*>(queue->buffer + at);
        if (send(adapter, frame, static_cast<int>(header.caplen)) != 0)
            break;
        sent += header.caplen;
        at += header.caplen;
    }
    return sent;
}

template <class F>
LibraryFunction asEntry(F function)
{
    return reinterpret_cast<LibraryFunction>(function);
}

}  // namespace

void setPacketLibraryNames(std::vector<std::string> newNames)
{
    std::lock_guard<std::mutex> guard(stateLock);
    names = newNames.empty() ? DEFAULT_NAMES : std::move(newNames);
    module = nullptr;
    librarySendPacket = nullptr;
}

bool loadPacketLibrary()
{
    std::lock_guard<std::mutex> guard(stateLock);
    if (module != nullptr)
        return true;
    for (const std::string& name : names) {
        // A bare name is looked for on the library path only, never in the
        // current directory.
        void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle != nullptr) {
            module = handle;
            librarySendPacket = reinterpret_cast<Pcap::SendPacket>(symbolOf(handle, "pcap_sendpacket"));
            return true;
        }
    }
    return false;
}

LibraryFunction packetLibraryEntry(const char* name)
{
    void* handle = nullptr;
    {
        std::lock_guard<std::mutex> guard(stateLock);
        handle = module;
    }
    if (handle == nullptr || name == nullptr)
        return nullptr;
    if (LibraryFunction function = symbolOf(handle, name))
        return function;
    struct Own {
        const char* name;
        LibraryFunction function;
    };
    static const Own own[] = {
        {"pcap_sendqueue_alloc", asEntry(&queueAlloc)},
        {"pcap_sendqueue_destroy", asEntry(&queueDestroy)},
        {"pcap_sendqueue_queue", asEntry(&queueAppend)},
        {"pcap_sendqueue_transmit", asEntry(&queueTransmit)},
    };
    for (const Own& entry : own) {
        if (std::strcmp(entry.name, name) == 0)
            return entry.function;
    }
    return nullptr;
}

}  // namespace KALDO::Platform
