// Linux socket calls behind the library's sockets.
#include "Platform/Sockets.h"

#include "Platform/Clock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace KALDO {

// toNative and fromNative copy SocketAddress6 into sockaddr_in6 byte for byte, so its size and
// each field offset must match the platform's; any mismatch stops the build here.
static_assert(sizeof(SocketAddress6) == sizeof(sockaddr_in6));
static_assert(offsetof(SocketAddress6, family) == offsetof(sockaddr_in6, sin6_family));
static_assert(offsetof(SocketAddress6, port) == offsetof(sockaddr_in6, sin6_port));
static_assert(offsetof(SocketAddress6, flowInfo) == offsetof(sockaddr_in6, sin6_flowinfo));
static_assert(offsetof(SocketAddress6, addr) == offsetof(sockaddr_in6, sin6_addr));
static_assert(offsetof(SocketAddress6, scopeId) == offsetof(sockaddr_in6, sin6_scope_id));

namespace Platform {

// Defined in this file because AF_INET6 comes from a system header that Sockets.h keeps out.
const uint16_t FAMILY_IPV6 = AF_INET6;

namespace {

constexpr uint64_t NS_PER_S = 1000000000;

// Every wait below takes this value as nanoseconds and uses only differences between two readings,
// never the value itself.
uint64_t monotonicNs() { return performanceCounter(); }

// Splits a nanosecond count for ppoll and clock_nanosleep; for example 1,500,000,000 ns gives 1 s
// and 500,000,000 ns.
timespec toTimespec(uint64_t ns) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / NS_PER_S);
    ts.tv_nsec = static_cast<long>(ns % NS_PER_S);
    return ts;
}

// Waits for events on fd for at most timeoutNs in all, however often a
// signal interrupts. Returns ppoll's result (revents filled when > 0).
int pollFor(int fd, short events, uint64_t timeoutNs, short& revents) {
    // The bound is measured from this start, so a retry after EINTR waits only what is left: with
    // timeoutNs at 100 ms and a signal at 30 ms, the next ppoll gets 70 ms.
    const uint64_t start = monotonicNs();
    for (;;) {
        const uint64_t elapsed = monotonicNs() - start;
        // Once the time is spent the timeout is 0, so ppoll still reports an event already pending
        // and returns at once instead of waiting.
        const timespec ts = toTimespec(elapsed < timeoutNs ? timeoutNs - elapsed : 0);
        // ppoll ignores a negative fd, which is how pauseNs turns this into a plain sleep.
        pollfd p{fd, events, 0};
        const int r = ppoll(&p, 1, &ts, nullptr);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        revents = p.revents;
        return r;
    }
}

// The memcpy rests on the layout checks above; port and address bytes keep the order they were
// stored in, with no conversion.
sockaddr_in6 toNative(const SocketAddress6& a) {
    sockaddr_in6 sa{};
    std::memcpy(&sa, &a, sizeof sa);
    return sa;
}

SocketAddress6 fromNative(const sockaddr_in6& sa) {
    SocketAddress6 a;
    std::memcpy(static_cast<void*>(&a), &sa, sizeof a);
    return a;
}

// The result of setsockopt is dropped on purpose: the setters in Sockets.h report nothing.
void setIntOption(int fd, int level, int name, int value) {
    (void)setsockopt(fd, level, name, &value, sizeof value);
}

// Reads errno at once, so it must be called right after the failing call, before anything else can
// change errno.
int32_t lastErrno() { return socketErrorFromErrno(errno); }

// Waits for a non-blocking connect already started on fd to finish within timeoutNs of this call,
// and gives 0 or a Windows Sockets error number.
int32_t waitForConnect(int fd, uint64_t timeoutNs, const std::atomic<bool>& cutShort) {
    const uint64_t start = monotonicNs();
    for (;;) {
        // Checked before every wait: a shutdown that came before the connect
        // started leaves nothing in the socket to wake the wait.
        if (cutShort.load()) {
            return WSAECONNABORTED;
        }
        const uint64_t elapsed = monotonicNs() - start;
        // The time is checked before each wait, so a run of polls that all time out ends here with
        // WSAETIMEDOUT.
        if (elapsed >= timeoutNs) {
            return WSAETIMEDOUT;
        }
        short revents = 0;
        const int r = pollFor(fd, POLLOUT, timeoutNs - elapsed, revents);
        if (r < 0) {
            return lastErrno();
        }
        if (r == 0) {
            // ppoll timed out; the top of the loop decides whether the whole bound is spent.
            continue;
        }
        // POLLNVAL: fd is not an open descriptor, reported as not a socket.
        if ((revents & POLLNVAL) != 0) {
            return WSAENOTSOCK;
        }
        // Checked again after the wake: a shutdown from another thread also wakes the poll, and
        // that must read as an abort rather than as the connection's outcome.
        if (cutShort.load()) {
            return WSAECONNABORTED;
        }
        int error = 0;
        socklen_t length = sizeof error;
        // SO_ERROR holds the outcome of the connect; 0 means no error is pending.
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0) {
            return lastErrno();
        }
        if (error != 0) {
            return socketErrorFromErrno(error);
        }
        // Hang-up without an error and without writability: the socket was
        // shut down while the connection was being made.
        return (revents & POLLOUT) != 0 ? 0 : WSAECONNABORTED;
    }
}

// Linux sockets need no start-up, so the default start-up reports success.
bool noStartUp() { return true; }

// Nothing was started, so nothing is cleaned up; the registration is kept
// so that its failure path stays what the library reports.
void noCleanUp() {}
bool registerNoCleanUp() { return std::atexit(noCleanUp) == 0; }

}  // namespace

// Several errno values share one number: EPERM with EACCES, ENFILE with EMFILE, EPIPE with
// ESHUTDOWN. Any value not listed becomes WSASYSCALLFAILURE.
int32_t socketErrorFromErrno(int error) {
    switch (error) {
    case 0: return 0;
    case EINTR: return WSAEINTR;
    case EBADF: return WSAEBADF;
    case EPERM:
    case EACCES: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE:
    case ENFILE: return WSAEMFILE;
    case EAGAIN: return WSAEWOULDBLOCK;  // EWOULDBLOCK is the same number
    case EINPROGRESS: return WSAEINPROGRESS;
    case EALREADY: return WSAEALREADY;
    case ENOTSOCK: return WSAENOTSOCK;
    case EDESTADDRREQ: return WSAEDESTADDRREQ;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EPROTOTYPE: return WSAEPROTOTYPE;
    case ENOPROTOOPT: return WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT: return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EPFNOSUPPORT: return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ENETRESET: return WSAENETRESET;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET: return WSAECONNRESET;
    case ENOBUFS: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case EPIPE:
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case EHOSTDOWN: return WSAEHOSTDOWN;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    case ENOMEM: return WSA_NOT_ENOUGH_MEMORY;
    default: return WSASYSCALLFAILURE;
    }
}

// Unspecified maps to AF_UNSPEC or type 0 and is handed to socket() as it is; whatever socket()
// then does is reported through error.
int createSocket(SocketFamily family, SocketType type, int32_t& error) {
    const int domain = family == SocketFamily::IPv4   ? AF_INET
                       : family == SocketFamily::IPv6 ? AF_INET6
                                                      : AF_UNSPEC;
    const int kind = type == SocketType::Stream     ? SOCK_STREAM
                     : type == SocketType::Datagram ? SOCK_DGRAM
                                                    : 0;
    // SOCK_CLOEXEC is set in the same call, so no gap exists in which a process started by another
    // thread could inherit fd.
    const int fd = socket(domain, kind | SOCK_CLOEXEC, 0);
    // errno is read only when socket() failed; on success error is 0.
    error = fd < 0 ? lastErrno() : 0;
    return fd < 0 ? INVALID_HANDLE : fd;
}

void closeHandle(int fd) {
    // A close interrupted by a signal has still released fd on Linux:
    // calling it again could close a descriptor another thread just got.
    (void)::close(fd);
}

void shutdownBoth(int fd) { (void)::shutdown(fd, SHUT_RDWR); }

bool setBroadcast(int fd) {
    const int on = 1;
    return setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == 0;
}

// FIONBIO takes a nonzero int to make the socket non-blocking, so blocking maps to 0 and
// non-blocking to 1.
bool setBlockingMode(int fd, bool blocking) {
    int nonBlocking = blocking ? 0 : 1;
    return ioctl(fd, FIONBIO, &nonBlocking) == 0;
}

void setNoDelay(int fd) { setIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1); }

void setReuseAddress(int fd) { setIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1); }

void setDontFragment(int fd) {
    // An IPv6 socket would take the IPv4 option for its mapped peers; the
    // bit belongs to IPv4 sockets only, as where the library came from.
    int domain = 0;
    socklen_t length = sizeof domain;
    // If SO_DOMAIN cannot be read, the bit is left unset.
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 && domain == AF_INET) {
        setIntOption(fd, IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DO);
    }
}

void setV6Only(int fd, bool on) { setIntOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, on ? 1 : 0); }

int32_t connectBounded(int fd, const SocketAddress6& peer, uint64_t timeoutNs,
                       const std::atomic<bool>& cutShort) {
    const sockaddr_in6 sa = toNative(peer);
    // The flags are kept so that a socket that was blocking can be set back to blocking once the
    // connect is over.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) {
        return lastErrno();
    }
    // A blocking connect whose answers never come takes minutes to fail and
    // goes on in the background after a signal; waiting ourselves bounds it.
    if ((flags & O_NONBLOCK) == 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        return lastErrno();
    }
    // A connect that succeeds at once leaves result at 0 and skips the wait.
    int32_t result = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        // EINTR is waited on like EINPROGRESS: the interrupted connect goes on, and its outcome
        // then arrives through SO_ERROR in waitForConnect.
        result = (errno == EINPROGRESS || errno == EINTR) ? waitForConnect(fd, timeoutNs, cutShort)
                                                          : lastErrno();
    }
    // The blocking mode is restored on success and on error alike; a failure of this restore is
    // not reported.
    if ((flags & O_NONBLOCK) == 0) {
        (void)fcntl(fd, F_SETFL, flags);
    }
    return result;
}

int32_t connectOnce(int fd, const SocketAddress6& peer) {
    const sockaddr_in6 sa = toNative(peer);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) {
        return 0;
    }
    // EINPROGRESS means the connection is still being made on a non-blocking socket, and is
    // reported as WSAEWOULDBLOCK.
    return errno == EINPROGRESS ? WSAEWOULDBLOCK : lastErrno();
}

bool sendAll(int fd, const SendPart* parts, size_t count, uint64_t stallNs) {
    iovec vec[MAX_SEND_PARTS];
    size_t used = 0;
    // More than MAX_SEND_PARTS parts would not fit in vec, so such a call fails before any byte is
    // sent.
    if (count > MAX_SEND_PARTS) {
        return false;
    }
    for (size_t i = 0; i < count; ++i) {
        // Empty parts are left out, so each vec entry holds at least one byte; when all parts are
        // empty, nothing is sent and the result is true.
        if (parts[i].size != 0) {
            vec[used++] = {const_cast<uint8_t*>(parts[i].data), static_cast<size_t>(parts[i].size)};
        }
    }
    // Without a bound the send blocks as long as it must; with one it never
    // blocks, and each time the socket has no room the time since the last
    // byte it took is held against the bound.
    const int flags = MSG_NOSIGNAL | (stallNs != 0 ? MSG_DONTWAIT : 0);
    // lastProgress matters only when there is a bound; MSG_NOSIGNAL makes a closed peer give EPIPE
    // instead of SIGPIPE.
    uint64_t lastProgress = stallNs != 0 ? monotonicNs() : 0;
    size_t first = 0;
    while (first < used) {
        msghdr message{};
        message.msg_iov = vec + first;
        message.msg_iovlen = used - first;
        ssize_t n = ::sendmsg(fd, &message, flags);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Without a bound, or on any error other than a full buffer, the send fails at once.
            if (stallNs == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                return false;
            }
            // Example: stallNs of 5 s with the last byte taken 2 s ago gives a poll of at most 3 s
            // before the send is tried again; at 5 s without progress it fails.
            const uint64_t idle = monotonicNs() - lastProgress;
            if (idle >= stallNs) {
                return false;
            }
            short revents = 0;
            (void)pollFor(fd, POLLOUT, stallNs - idle, revents);
            continue;
        }
        // sendmsg taking nothing while bytes remain is a failure, so the loop cannot spin without
        // progress.
        if (n == 0) {
            return false;
        }
        if (stallNs != 0) {
            lastProgress = monotonicNs();
        }
        // A partial count ends inside some part: go on from there.
        while (n > 0) {
            // Example: parts of 10 and 20 bytes with n at 15 use up the first part, then move the
            // second ahead by 5, leaving 15 bytes of it to send.
            const size_t take = std::min(static_cast<size_t>(n), vec[first].iov_len);
            vec[first].iov_base = static_cast<uint8_t*>(vec[first].iov_base) + take;
            vec[first].iov_len -= take;
            n -= static_cast<ssize_t>(take);
            if (vec[first].iov_len == 0) {
                ++first;
            }
        }
    }
    return true;
}

int32_t sendDatagram(int fd, const uint8_t* data, uint32_t size, const SocketAddress6& to,
                     uint64_t& sent) {
    const sockaddr_in6 sa = toNative(to);
    for (;;) {
        // MSG_DONTWAIT makes a full send buffer fail with WSAEWOULDBLOCK instead of blocking,
        // whatever the socket's mode; MSG_NOSIGNAL keeps SIGPIPE away.
        const ssize_t n = ::sendto(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT,
                                   reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
        if (n >= 0) {
            // sent takes the count sendto reports.
            sent = static_cast<uint64_t>(n);
            return 0;
        }
        if (errno != EINTR) {
            sent = 0;
            return lastErrno();
        }
    }
}

bool waitWritable(int fd, uint64_t timeoutNs) {
    short revents = 0;
    // False both on timeout and on a poll error; the two are not told apart.
    return pollFor(fd, POLLOUT, timeoutNs, revents) > 0;
}

void pauseNs(uint64_t ns) {
    short revents = 0;
    (void)pollFor(INVALID_HANDLE, 0, ns, revents);
}

ReceiveResult receiveSome(int fd, uint8_t* data, uint32_t size) {
    for (;;) {
        // Blocks or not as the socket's mode gives it; only EINTR is retried. A would-block on a
        // non-blocking socket maps to WSAEWOULDBLOCK through the table.
        const ssize_t n = ::recv(fd, data, size, 0);
        if (n >= 0) {
            return {n, 0};
        }
        if (errno != EINTR) {
            return {-1, lastErrno()};
        }
    }
}

Readiness waitReadable(int fd, uint64_t seconds, uint32_t nanoseconds) {
    // poll ignores a negative descriptor and would report a timeout.
    if (fd < 0) {
        return Readiness::Error;
    }
    short revents = 0;
    // Example: 2 seconds and 500,000,000 nanoseconds give a bound of 2,500,000,000 ns.
    const int r = pollFor(fd, POLLIN, seconds * NS_PER_S + nanoseconds, revents);
    // POLLNVAL comes with r greater than 0, so without this check a closed fd would read as
    // Readable.
    if (r < 0 || (revents & POLLNVAL) != 0) {
        return Readiness::Error;
    }
    return r == 0 ? Readiness::Timeout : Readiness::Readable;
}

ReceiveResult receiveDatagram(int fd, uint8_t* data, uint32_t size, SocketAddress6* from) {
    for (;;) {
        sockaddr_in6 sender{};
        iovec piece{data, size};
        msghdr message{};
        // The sender's address is asked for only when from is wanted.
        message.msg_name = from != nullptr ? &sender : nullptr;
        message.msg_namelen = from != nullptr ? sizeof sender : 0;
        message.msg_iov = &piece;
        message.msg_iovlen = 1;
        // MSG_DONTWAIT: an empty queue fails with WSAEWOULDBLOCK instead of waiting, whatever the
        // socket's mode.
        const ssize_t n = ::recvmsg(fd, &message, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return {-1, lastErrno()};
        }
        // Linux hands out the first size bytes of a longer datagram and only
        // flags the cut.
        if ((message.msg_flags & MSG_TRUNC) != 0) {
            return {-1, WSAEMSGSIZE};
        }
        if (from != nullptr) {
            // Anything but a whole IPv6 address, such as the shorter address an IPv4 sender fills
            // in, is refused; the datagram is still consumed and from is left as it was.
            if (message.msg_namelen < sizeof sender || sender.sin6_family != AF_INET6) {
                return {-1, WSAEAFNOSUPPORT};
            }
            *from = fromNative(sender);
        }
        return {n, 0};
    }
}

int32_t bindSocket(int fd, const SocketAddress6& local) {
    const sockaddr_in6 sa = toNative(local);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) {
        return 0;
    }
    return lastErrno();
}

bool boundAddress(int fd, SocketAddress6& local) {
    sockaddr_in6 sa{};
    socklen_t length = sizeof sa;
    // A length other than sizeof sockaddr_in6, such as the 16 bytes of an IPv4 socket, is refused,
    // so local is only ever set from a whole IPv6 address.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length) != 0 || length != sizeof sa) {
        return false;
    }
    local = fromNative(sa);
    return true;
}

bool listenSocket(int fd, int backlog) { return ::listen(fd, backlog) == 0; }

bool setMulticastInterface(int fd, uint32_t interfaceIndex) {
    // IPV6_MULTICAST_IF reads the index as an int in host byte order, unlike the unicast option
    // below.
    const int value = static_cast<int>(interfaceIndex);
    return setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &value, sizeof value) == 0;
}

bool setUnicastInterface(int fd, uint32_t interfaceIndex) {
    // Linux reads this one index in network byte order.
    const uint32_t value = htonl(interfaceIndex);
    return setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_IF, &value, sizeof value) == 0;
}

bool joinGroup(int fd, const uint8_t group[16], uint32_t interfaceIndex) {
    ipv6_mreq request{};
    std::memcpy(&request.ipv6mr_multiaddr, group, sizeof request.ipv6mr_multiaddr);
    // An index of 0 is passed on as it is to setsockopt.
    request.ipv6mr_interface = interfaceIndex;
    return setsockopt(fd, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &request, sizeof request) == 0;
}

void sleepMicroseconds(uint64_t microseconds) {
    // Example: 1,500 microseconds become 1,500,000 ns, that is 0 s and 1,500,000 ns.
    timespec left = toTimespec(microseconds * 1000);
    // left is both the request and the remainder, so each retry after a signal sleeps only what is
    // left; the monotonic clock does not follow changes to the wall clock.
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
    }
}

SocketCalls& socketCalls() {
    // One table for the whole process, built on first use; a test may overwrite entries, and the
    // change lasts until it sets them back.
    static SocketCalls calls{noStartUp, registerNoCleanUp, sendDatagram};
    return calls;
}

}  // namespace Platform
}  // namespace KALDO
