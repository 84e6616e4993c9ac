// Socket: kinds and their options, connect, sends, receives and waits.
#include "Network/Socket/Socket.h"

#include <cstring>

#include "Network/Err.h"

namespace KALDO {

std::atomic<bool> socketsStarted{false};

namespace {

constexpr int INVALID = Platform::INVALID_HANDLE;
// A pause between tries while the platform has no buffers at all; waiting
// for writability would return at once.
constexpr uint64_t NO_BUFFERS_PAUSE_NS = 1'000'000;
constexpr uint64_t PS_PER_NS = 1000;

bool isStream(SocketKind kind)
{
    return kind == KIND_TCP_V4 || kind == KIND_TCP_V6 || kind == KIND_TCP_DUAL;
}

struct KindShape {
    Platform::SocketFamily family;
    Platform::SocketType type;
};

KindShape shapeOf(SocketKind kind)
{
    using F = Platform::SocketFamily;
    using T = Platform::SocketType;
    switch (kind) {
    case KIND_TCP_V4: return {F::IPv4, T::Stream};
    case KIND_UDP_V4: return {F::IPv4, T::Datagram};
    case KIND_TCP_V6:
    case KIND_TCP_DUAL: return {F::IPv6, T::Stream};
    case KIND_UDP_V6:
    case KIND_UDP_DUAL: return {F::IPv6, T::Datagram};
    default: return {F::Unspecified, T::Unspecified};
    }
}

}  // namespace

SocketAddress6 toSocketAddress(const Endpoint& endpoint, uint32_t scopeId)
{
    SocketAddress6 address;
    address.family = Platform::FAMILY_IPV6;
    std::memcpy(address.port, endpoint.port.data(), sizeof address.port);
    address.flowInfo = 0;
    std::memcpy(address.addr, endpoint.addr.data(), sizeof address.addr);
    address.scopeId = scopeId;
    return address;
}

// Marks the handle as used by the calling thread for the length of one
// operation; a close from another thread meanwhile leaves the final close
// to this guard.
class Socket::HandleUse {
public:
    explicit HandleUse(Socket& socket) : socket_(socket)
    {
        std::lock_guard<std::mutex> guard(socket_.handleLock_);
        fd_ = socket_.handle_.load();
        if (fd_ != INVALID)
            socket_.inUse_ = fd_;
    }

    ~HandleUse()
    {
        if (fd_ == INVALID)
            return;
        std::lock_guard<std::mutex> guard(socket_.handleLock_);
        if (socket_.inUse_ != fd_)
            return;
        socket_.inUse_ = INVALID;
        if (socket_.closeDeferred_.exchange(false))
            Platform::closeHandle(fd_);
    }

    HandleUse(const HandleUse&) = delete;
    HandleUse& operator=(const HandleUse&) = delete;

    int fd() const { return fd_; }
    bool valid() const { return fd_ != INVALID; }

private:
    Socket& socket_;
    int fd_;
};

Socket::Socket()
{
    if (!socketsStarted.load()) {
        // Every attempt registers the clean-up again, whatever the start-up
        // gave, so a later construction simply tries once more.
        const Platform::SocketCalls& calls = Platform::socketCalls();
        const bool started = calls.startUp();
        const bool registered = calls.registerCleanUp();
        if (!registered)
            throw Err(Err::LINE_CLEANUP_REGISTRATION, 0);
        if (!started)
            throw Err(Err::LINE_STARTUP, 0);
        socketsStarted.store(true);
    }
    blocking = 1;
}

Socket::~Socket()
{
    close();
}

bool Socket::open(SocketKind newKind)
{
    // Closed under the old kind: only stream sockets are shut down first.
    close();
    kind = newKind;
    if (kind == KIND_PCAP)
        return true;

    const KindShape shape = shapeOf(kind);
    int32_t error = 0;
    const int fd = Platform::createSocket(shape.family, shape.type, error);
    if (fd == INVALID) {
        lastError = error;
        return false;
    }
    // The options are set before the handle is published, so no other
    // thread can close it under them.
    if (kind == KIND_UDP_V4) {
        if (!Platform::setBroadcast(fd)) {
            Platform::closeHandle(fd);
            return false;
        }
        (void)Platform::setBlockingMode(fd, true);
    }
    Platform::setNoDelay(fd);
    Platform::setReuseAddress(fd);
    Platform::setDontFragment(fd);
    if (kind == KIND_TCP_V6 || kind == KIND_UDP_V6)
        Platform::setV6Only(fd, true);
    else if (kind == KIND_TCP_DUAL || kind == KIND_UDP_DUAL)
        Platform::setV6Only(fd, false);
    {
        std::lock_guard<std::mutex> guard(handleLock_);
        handle_.store(fd);
    }
    blocking = 1;
    return true;
}

void Socket::close()
{
    // Taken under the lock, so of two threads closing at once only one gets
    // the packet handle; it is closed once the lock is released (declared
    // first, destroyed last), since the packet library may take long.
    std::unique_ptr<PcapApi, void (*)(PcapApi*)> taken{nullptr, nullptr};
    std::lock_guard<std::mutex> guard(handleLock_);
    taken = std::move(pcap);
    const int fd = handle_.load();
    if (fd == INVALID)
        return;
    handle_.store(INVALID);
    // The shutdown is what wakes a thread blocked on the socket; a bare
    // close would leave it waiting.
    if (isStream(kind))
        Platform::shutdownBoth(fd);
    if (inUse_ == fd)
        closeDeferred_.store(true);
    else
        Platform::closeHandle(fd);
}

bool Socket::connect(const Endpoint& peer)
{
    HandleUse use(*this);
    if (!use.valid()) {
        lastError = WSAENOTSOCK;
        return false;
    }
    const SocketAddress6 address = toSocketAddress(peer, scope != 0 ? scope : peer.scope);
    const int32_t error =
        blocking != 0 ? Platform::connectBounded(use.fd(), address, CONNECT_TIMEOUT_NS, closeDeferred_)
                      : Platform::connectOnce(use.fd(), address);
    if (error != 0) {
        lastError = error;
        return false;
    }
    return true;
}

bool Socket::send(const BufferView& data)
{
    return send({data}, 0);
}

bool Socket::send(std::initializer_list<BufferView> parts, PsTime stallLimit)
{
    Platform::SendPart pieces[Platform::MAX_SEND_PARTS];
    if (parts.size() > Platform::MAX_SEND_PARTS)
        return false;
    size_t count = 0;
    for (const BufferView& part : parts) {
        if (part.data == nullptr && part.size != 0)
            return false;
        pieces[count++] = {part.data, part.size};
    }
    HandleUse use(*this);
    // A bound below a nanosecond is still a bound.
    const uint64_t stallNs = stallLimit == 0 ? 0 : (stallLimit + PS_PER_NS - 1) / PS_PER_NS;
    return use.valid() && Platform::sendAll(use.fd(), pieces, count, stallNs);
}

bool Socket::sendTo(const BufferView& data, const SocketAddress6* address)
{
    if (address == nullptr || (data.data == nullptr && data.size != 0)) {
        lastError = WSAEFAULT;
        return false;
    }
    if (data.size > MAX_TRANSFER_BYTES) {
        lastError = WSAEMSGSIZE;
        return false;
    }
    HandleUse use(*this);
    if (!use.valid()) {
        lastError = WSAENOTSOCK;
        return false;
    }
    const PsTime deadline = deadlineAfter(nowPs(), SEND_TO_RETRY_PS);
    for (;;) {
        uint64_t sent = 0;
        const int32_t error = Platform::socketCalls().sendDatagram(
            use.fd(), data.data, static_cast<uint32_t>(data.size), *address, sent);
        if (error == 0 && sent == data.size)
            return true;
        if (error != 0) {
            lastError = error;
            if (error != WSAENOBUFS && error != WSAEWOULDBLOCK)
                return false;
        }
        // A partial acceptance is retried too, with the whole datagram.
        const PsTime now = nowPs();
        if (isAtOrAfter(&now, &deadline))
            return false;
        const uint64_t leftNs = remainingUntil(deadline, now) / PS_PER_NS;
        if (error == WSAEWOULDBLOCK)
            (void)Platform::waitWritable(use.fd(), leftNs);
        else
            Platform::pauseNs(leftNs < NO_BUFFERS_PAUSE_NS ? leftNs : NO_BUFFERS_PAUSE_NS);
    }
}

Platform::ReceiveResult Socket::receiveAt(Buffer& out, uint64_t at)
{
    HandleUse use(*this);
    if (!use.valid() || receiveSize == 0 || receiveSize > MAX_TRANSFER_BYTES)
        return {-1, WSAENOTSOCK};
    out.resize(at + receiveSize);
    const Platform::ReceiveResult result =
        Platform::receiveSome(use.fd(), out.data() + at, static_cast<uint32_t>(receiveSize));
    out.resize(at + static_cast<uint64_t>(result.count > 0 ? result.count : 0));
    return result;
}

bool Socket::receive(Buffer& out)
{
    const Platform::ReceiveResult result = receiveAt(out, 0);
    if (result.count > 0)
        return true;
    // Nothing there yet is not a failure; an error or the peer's close is.
    out.clear();
    return result.count < 0 && result.error == WSAEWOULDBLOCK;
}

bool Socket::receiveBehind(Buffer& out)
{
    const Platform::ReceiveResult result = receiveAt(out, out.size());
    return result.count > 0 || (result.count < 0 && result.error == WSAEWOULDBLOCK);
}

ReadyState Socket::waitReadable(const PsTime* timeout)
{
    if (timeout == nullptr)
        return READY_ERROR;
    HandleUse use(*this);
    if (!use.valid())
        return READY_ERROR;
    // Whole seconds and whole microseconds; what is below a microsecond is
    // dropped, so 999,999 ps polls.
    const PsTime t = *timeout;
    const uint64_t seconds = t / PS_PER_SECOND;
    const uint64_t microseconds = (t / PS_PER_MICROSECOND) % 1'000'000;
    switch (Platform::waitReadable(use.fd(), seconds, static_cast<uint32_t>(microseconds * 1000))) {
    case Platform::Readiness::Readable: return READY_READABLE;
    case Platform::Readiness::Timeout: return READY_TIMEOUT;
    case Platform::Readiness::Error: break;
    }
    return READY_ERROR;
}

}  // namespace KALDO
