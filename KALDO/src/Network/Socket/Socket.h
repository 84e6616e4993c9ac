// One TCP or UDP socket over IPv4, IPv6 only or IPv6 dual stack, with the
// options every socket of the system gets, or the state of a raw Ethernet
// sender. Connect, whole sends, datagram sends with retry, receives into a
// Buffer and readiness waits with a picosecond timeout.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>

#include "Buffer.h"
#include "Network/Endpoint.h"
#include "Network/PsTime.h"
#include "Platform/Sockets.h"

namespace KALDO {

enum SocketKind : int32_t {
    KIND_TCP_V4 = 0,
    KIND_UDP_V4 = 1,
    KIND_TCP_V6 = 2,
    KIND_UDP_V6 = 3,
    KIND_TCP_DUAL = 4,
    KIND_UDP_DUAL = 5,
    KIND_PCAP = 6,
};

enum ReadyState : int32_t {
    READY_ERROR = 0,
    READY_TIMEOUT = 1,
    READY_READABLE = 2,
};

// State of an open raw Ethernet sender; defined with the packet library code.
struct PcapApi;
class PcapDevices;

// Set once the socket layer has been started; tests reset it.
extern std::atomic<bool> socketsStarted;

// The platform's IPv6 address of an endpoint: its address and port bytes as
// they stand, with the given scope id.
SocketAddress6 toSocketAddress(const Endpoint& endpoint, uint32_t scopeId);

// One thread at a time uses a socket; any other thread may close it, also
// while yet another closes it: a connect, wait, send or receive in progress
// is woken and fails, and what the socket holds is closed once. A raw
// sender (KIND_PCAP) has no handle to wake: its close frees the packet
// handle a send works on, so it is closed only while no send is under way.
class Socket {
public:
    // Longest a connect waits for the peer's answer.
    static constexpr uint64_t CONNECT_TIMEOUT_NS = 20'000'000'000ULL;
    // Longest sendTo keeps retrying a datagram the platform has no room for.
    static constexpr PsTime SEND_TO_RETRY_PS = PS_PER_SECOND;
    // Most bytes one receive or datagram moves (the platform count is 32-bit
    // and a single call moves less than 2^31 bytes).
    static constexpr uint64_t MAX_TRANSFER_BYTES = 0x7FFFFFFF;

    // Throws Err when the socket layer cannot be started.
    Socket();
    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    bool open(SocketKind newKind);
    void close();
    bool connect(const Endpoint& peer);
    bool send(const BufferView& data);
    // The views one after the other as one stretch of the stream (at most
    // Platform::MAX_SEND_PARTS of them): every byte, or false. stallLimit
    // not 0: false also once the peer has taken nothing for that long.
    bool send(std::initializer_list<BufferView> parts, PsTime stallLimit);
    bool sendTo(const BufferView& data, const SocketAddress6* address);
    bool receive(Buffer& out);
    ReadyState waitReadable(const PsTime* timeout);
    // Only for KIND_PCAP: opens the packet library's device of the
    // interface that carries the index (all 32 bits).
    bool openPcap(uint32_t interfaceIndex);
    // The same from a device list taken before, for many senders in a row.
    bool openPcap(uint32_t interfaceIndex, const PcapDevices& devices);

    // The open socket, or Platform::INVALID_HANDLE.
    int handle() const { return handle_.load(); }
    // False once closed, also when another thread closed it.
    bool isOpen() const { return handle() != Platform::INVALID_HANDLE; }

    SocketKind kind = KIND_TCP_V4;
    uint64_t receiveSize = 1500;
    uint8_t blocking = 0;
    int32_t lastError = 0;
    uint32_t scope = 0;

    // The raw sender's state for KIND_PCAP, freed by close through the
    // deleter its creator gives.
    std::unique_ptr<PcapApi, void (*)(PcapApi*)> pcap{nullptr, nullptr};

protected:
    // A receive behind out's content, which stays as it is: true with the
    // new bytes appended, or with nothing added when nothing is there yet;
    // false when the receive failed or the peer closed.
    bool receiveBehind(Buffer& out);

private:
    class HandleUse;

    // Receives into out from byte `at` on; out's content is its first `at`
    // bytes and whatever came behind them. An unusable socket touches
    // nothing and fails with WSAENOTSOCK.
    Platform::ReceiveResult receiveAt(Buffer& out, uint64_t at);

    // Guards the hand-over between the using thread and a closing one: a
    // handle in use is shut down at once but closed by its user, so no call
    // ever lands on a number the system has handed out again.
    std::mutex handleLock_;
    std::atomic<int> handle_{Platform::INVALID_HANDLE};
    int inUse_ = Platform::INVALID_HANDLE;
    std::atomic<bool> closeDeferred_{false};
};

}  // namespace KALDO
