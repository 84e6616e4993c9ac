// The socket calls of the operating system, as the library's sockets expect
// them: Windows Sockets error numbers, sends that never raise SIGPIPE and
// take every byte, waits that survive signals, and a connect that ends.
// No operating-system header is visible from here.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace KALDO {

// The platform's 28-byte IPv6 socket address, laid out as the operating
// system lays it out (checked where it is converted).
struct SocketAddress6 {
    uint16_t family = 0;
    uint8_t port[2] = {0, 0};  // network byte order, copied as stored
    uint32_t flowInfo = 0;
    uint8_t addr[16] = {};
    uint32_t scopeId = 0;
};
static_assert(sizeof(SocketAddress6) == 28);

// Windows Sockets error numbers: what Socket::lastError holds.
inline constexpr int32_t WSAEINTR = 10004;
inline constexpr int32_t WSAEBADF = 10009;
inline constexpr int32_t WSAEACCES = 10013;
inline constexpr int32_t WSAEFAULT = 10014;
inline constexpr int32_t WSAEINVAL = 10022;
inline constexpr int32_t WSAEMFILE = 10024;
inline constexpr int32_t WSAEWOULDBLOCK = 10035;
inline constexpr int32_t WSAEINPROGRESS = 10036;
inline constexpr int32_t WSAEALREADY = 10037;
inline constexpr int32_t WSAENOTSOCK = 10038;
inline constexpr int32_t WSAEDESTADDRREQ = 10039;
inline constexpr int32_t WSAEMSGSIZE = 10040;
inline constexpr int32_t WSAEPROTOTYPE = 10041;
inline constexpr int32_t WSAENOPROTOOPT = 10042;
inline constexpr int32_t WSAEPROTONOSUPPORT = 10043;
inline constexpr int32_t WSAESOCKTNOSUPPORT = 10044;
inline constexpr int32_t WSAEOPNOTSUPP = 10045;
inline constexpr int32_t WSAEPFNOSUPPORT = 10046;
inline constexpr int32_t WSAEAFNOSUPPORT = 10047;
inline constexpr int32_t WSAEADDRINUSE = 10048;
inline constexpr int32_t WSAEADDRNOTAVAIL = 10049;
inline constexpr int32_t WSAENETDOWN = 10050;
inline constexpr int32_t WSAENETUNREACH = 10051;
inline constexpr int32_t WSAENETRESET = 10052;
inline constexpr int32_t WSAECONNABORTED = 10053;
inline constexpr int32_t WSAECONNRESET = 10054;
inline constexpr int32_t WSAENOBUFS = 10055;
inline constexpr int32_t WSAEISCONN = 10056;
inline constexpr int32_t WSAENOTCONN = 10057;
inline constexpr int32_t WSAESHUTDOWN = 10058;
inline constexpr int32_t WSAETIMEDOUT = 10060;
inline constexpr int32_t WSAECONNREFUSED = 10061;
inline constexpr int32_t WSAEHOSTDOWN = 10064;
inline constexpr int32_t WSAEHOSTUNREACH = 10065;
inline constexpr int32_t WSA_NOT_ENOUGH_MEMORY = 8;
// Anything the table does not know.
inline constexpr int32_t WSASYSCALLFAILURE = 10107;

namespace Platform {

inline constexpr int INVALID_HANDLE = -1;
// The address family number that goes into SocketAddress6::family.
extern const uint16_t FAMILY_IPV6;

enum class SocketFamily { IPv4, IPv6, Unspecified };
enum class SocketType { Stream, Datagram, Unspecified };
enum class Readiness { Error, Timeout, Readable };

// The one place where an operating-system error becomes a Windows Sockets
// error number.
int32_t socketErrorFromErrno(int error);

// A new socket (close-on-exec), or INVALID_HANDLE with the error set.
int createSocket(SocketFamily family, SocketType type, int32_t& error);
void closeHandle(int fd);
// Both directions; wakes every thread blocked on the socket.
void shutdownBoth(int fd);

bool setBroadcast(int fd);
bool setBlockingMode(int fd, bool blocking);
// The option setters report nothing: the library ignores their refusals.
void setNoDelay(int fd);
void setReuseAddress(int fd);
// Path MTU discovery "do": the IPv4 "don't fragment" bit.
void setDontFragment(int fd);
void setV6Only(int fd, bool on);

// Connect, bounded by timeoutNs, whatever the blocking mode of fd (which it
// keeps). Ends early, with WSAECONNABORTED, once cutShort is set and the
// socket has been shut down. 0 on success, else the error.
int32_t connectBounded(int fd, const SocketAddress6& peer, uint64_t timeoutNs,
                       const std::atomic<bool>& cutShort);
// One connect attempt as the socket's mode gives it: a non-blocking socket
// reports WSAEWOULDBLOCK while the connection is being made.
int32_t connectOnce(int fd, const SocketAddress6& peer);

// One stretch of bytes to send.
struct SendPart {
    const uint8_t* data = nullptr;
    uint64_t size = 0;
};
inline constexpr size_t MAX_SEND_PARTS = 4;

// Every byte of the parts, one after the other, in as few calls as the
// socket allows, or false (the peer's close included). Never raises SIGPIPE.
// stallNs not 0: false also once the socket has taken nothing for that long.
bool sendAll(int fd, const SendPart* parts, size_t count, uint64_t stallNs);

// One datagram without waiting: 0 with sent set, or the error.
int32_t sendDatagram(int fd, const uint8_t* data, uint32_t size, const SocketAddress6& to,
                     uint64_t& sent);
// Waits until fd can take more data or timeoutNs passes; true when writable.
bool waitWritable(int fd, uint64_t timeoutNs);
// Sleeps for about ns, signals or not.
void pauseNs(uint64_t ns);

// One receive into data. count > 0: bytes read; 0: the peer closed;
// count < 0: failed with error (WSAEWOULDBLOCK when nothing is there yet).
struct ReceiveResult {
    int64_t count = 0;
    int32_t error = 0;
};
ReceiveResult receiveSome(int fd, uint8_t* data, uint32_t size);

// Waits at most seconds + nanoseconds for fd to become readable; a signal
// does not shorten the wait. A closed or invalid fd is an error.
Readiness waitReadable(int fd, uint64_t seconds, uint32_t nanoseconds);

// One datagram into data, without waiting. count >= 0: the datagram's
// length; count < 0: failed with error. A datagram longer than size is
// consumed and fails with WSAEMSGSIZE (the platform would cut it silently).
// from, when not null, receives the sender (port bytes as they stand, the
// scope id whole).
ReceiveResult receiveDatagram(int fd, uint8_t* data, uint32_t size, SocketAddress6* from);

// 0, or the error of the bind.
int32_t bindSocket(int fd, const SocketAddress6& local);
// The address the socket is bound to.
bool boundAddress(int fd, SocketAddress6& local);
bool listenSocket(int fd, int backlog);
// The interface outgoing multicast and unicast datagrams leave by.
bool setMulticastInterface(int fd, uint32_t interfaceIndex);
bool setUnicastInterface(int fd, uint32_t interfaceIndex);
// Joins the IPv6 multicast group on the interface.
bool joinGroup(int fd, const uint8_t group[16], uint32_t interfaceIndex);

// Sleeps for at least microseconds, signals or not.
void sleepMicroseconds(uint64_t microseconds);

// The calls a test can replace to force failures nothing on loopback
// produces: the start-up and clean-up registration of the socket layer
// (nothing needs starting on Linux) and a refused datagram send (a full
// send buffer).
struct SocketCalls {
    bool (*startUp)();
    bool (*registerCleanUp)();
    int32_t (*sendDatagram)(int fd, const uint8_t* data, uint32_t size,
                            const SocketAddress6& to, uint64_t& sent);
};
SocketCalls& socketCalls();

}  // namespace Platform
}  // namespace KALDO
