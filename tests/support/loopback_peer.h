// Peers for socket tests, written straight on the POSIX calls so that they
// share nothing with the code under test. Loopback only, system-picked ports.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "Network/Endpoint.h"

namespace loopback {

// Waits long enough for anything on loopback, short enough that a fault
// fails the test instead of hanging it.
constexpr int PEER_WAIT_MS = 10000;

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept
    {
        reset();
        fd_ = std::exchange(other.fd_, -1);
        return *this;
    }
    ~Fd() { reset(); }
    void reset()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// The native address of "127.0.0.1" or "::1" (any text inet_pton reads)
// with a port in host order.
inline socklen_t nativeAddress(int family, const char* text, uint16_t port, sockaddr_storage& out)
{
    std::memset(&out, 0, sizeof out);
    if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&out);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        inet_pton(AF_INET, text, &a->sin_addr);
        return sizeof(sockaddr_in);
    }
    auto* a = reinterpret_cast<sockaddr_in6*>(&out);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, text, &a->sin6_addr);
    return sizeof(sockaddr_in6);
}

inline uint16_t localPort(int fd)
{
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return a.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port)
                                  : ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
}

// A socket of the family bound to text:0 (IPv6 sockets v6-only).
inline Fd boundSocket(int family, int type, const char* text)
{
    Fd fd(socket(family, type | SOCK_CLOEXEC, 0));
    if (!fd.valid())
        return fd;
    if (family == AF_INET6) {
        const int on = 1;
        setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    sockaddr_storage a{};
    const socklen_t len = nativeAddress(family, text, 0, a);
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&a), len) != 0)
        fd.reset();
    return fd;
}

struct Listener {
    Fd fd;
    uint16_t port = 0;
};

inline Listener listenOn(int family, const char* text, int backlog = 16)
{
    Listener l;
    l.fd = boundSocket(family, SOCK_STREAM, text);
    if (l.fd.valid() && listen(l.fd.get(), backlog) == 0)
        l.port = localPort(l.fd.get());
    else
        l.fd.reset();
    return l;
}

inline bool waitFor(int fd, short events, int ms = PEER_WAIT_MS)
{
    pollfd p{fd, events, 0};
    return poll(&p, 1, ms) > 0;
}

// The next connection of the listener, with the family the peer came in.
inline Fd acceptOne(int listener, int* peerFamily = nullptr)
{
    if (!waitFor(listener, POLLIN))
        return Fd();
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    Fd fd(accept4(listener, reinterpret_cast<sockaddr*>(&a), &len, SOCK_CLOEXEC));
    if (peerFamily != nullptr)
        *peerFamily = a.ss_family;
    return fd;
}

inline bool sendAllRaw(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Exactly n bytes, or fewer when the stream ends or nothing comes in time.
inline std::string receiveRaw(int fd, size_t n)
{
    std::string out;
    char chunk[4096];
    while (out.size() < n && waitFor(fd, POLLIN)) {
        const ssize_t got = ::recv(fd, chunk, std::min(sizeof chunk, n - out.size()), 0);
        if (got <= 0)
            break;
        out.append(chunk, static_cast<size_t>(got));
    }
    return out;
}

// True when the peer has closed its end (a read gives end of stream).
inline bool readsEndOfStream(int fd)
{
    char c;
    return waitFor(fd, POLLIN) && ::recv(fd, &c, 1, 0) == 0;
}

// Close so that the other end gets a reset instead of an end of stream.
inline void closeWithReset(Fd& fd)
{
    const linger l{1, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    fd.reset();
}

// An endpoint from IPv6 text (hex only, as the library reads it) and a port;
// *read, when given, tells whether the text was an address.
inline KALDO::Endpoint endpoint(const char* text, uint16_t port, uint32_t scope = 0, bool* read = nullptr)
{
    KALDO::Endpoint e;
    const bool ok = KALDO::parseIPv6(e.addr.data(), text);
    if (read != nullptr)
        *read = ok;
    e.setPort(port);
    e.scope = scope;
    return e;
}

}  // namespace loopback
