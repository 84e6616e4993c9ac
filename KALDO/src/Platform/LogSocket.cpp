// Datagram socket of the log client over the POSIX socket calls.
#include "Platform/LogSocket.h"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace KALDO::Platform {

namespace {

// How long sendLogDatagram keeps retrying a datagram the kernel has no room for, counted from
// before the first send.
constexpr int64_t SEND_RETRY_LIMIT_MS = 1000;
constexpr int NO_BUFFER_PAUSE_MS = 1;

// Milliseconds of the monotonic clock, so a change of the wall clock cannot stretch or cut the
// retry window.
int64_t monotonicMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

}  // namespace

int openLogSocket()
{
    const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return INVALID_LOG_SOCKET;
    const int off = 0;  // a log server may be an IPv4 peer held as ::ffff:a.b.c.d
    // The result is not checked; the socket is returned whether or not the option took.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    return fd;
}

void closeLogSocket(int fd)
{
    if (fd != INVALID_LOG_SOCKET)
        close(fd);
}

bool sendLogDatagram(int fd, const uint8_t* data, size_t size, const uint8_t* addr,
                     const uint8_t* port, uint32_t scope)
{
    if (fd == INVALID_LOG_SOCKET)
        return false;
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    std::memcpy(&to.sin6_port, port, 2);  // already in network order
    std::memcpy(&to.sin6_addr, addr, 16);
    to.sin6_scope_id = scope;

    const int64_t giveUpAt = monotonicMs() + SEND_RETRY_LIMIT_MS;
    for (;;) {
        const ssize_t n = sendto(fd, data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                                 sizeof to);
        // A short send gives error 0 below and fails at once, with no retry.
        if (n >= 0 && static_cast<size_t>(n) == size)
            return true;
        if (n < 0 && errno == EINTR)
            continue;
        const int error = n < 0 ? errno : 0;
        // Only a full send buffer or a lack of kernel buffers is retried; EINTR retries at once
        // above without checking the time.
        if (error != EAGAIN && error != EWOULDBLOCK && error != ENOBUFS)
            return false;
        const int64_t left = giveUpAt - monotonicMs();
        if (left <= 0)
            return false;
        // The result of poll is ignored either way; the loop sends again and the time check ends
        // it once the second is spent.
        if (error == ENOBUFS) {
            poll(nullptr, 0, NO_BUFFER_PAUSE_MS);  // writability says nothing here
        } else {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, static_cast<int>(left));
        }
    }
}

}  // namespace KALDO::Platform
