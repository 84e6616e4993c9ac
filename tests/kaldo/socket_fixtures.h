// A library socket connected to a loopback peer, and small helpers shared
// by the socket tests.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>

#include <string>

#include "Buffer.h"
#include "Network/Socket/Socket.h"
#include "loopback_peer.h"

namespace socket_test {

inline std::string text(const KALDO::Buffer& b)
{
    return std::string(reinterpret_cast<const char*>(b.view().data), b.view().size);
}

inline KALDO::BufferView viewOf(const std::string& s)
{
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

inline bool makeNonBlocking(int fd)
{
    return fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) == 0;
}

// An int socket option as the system holds it; -1 when it cannot be read.
inline int intOption(int fd, int level, int name)
{
    int value = -1;
    socklen_t len = sizeof value;
    if (getsockopt(fd, level, name, &value, &len) != 0)
        return -1;
    return value;
}

// A client of kind S connected to a listener on [::1], and the accepted peer.
template <class S>
struct ConnectedPair {
    loopback::Listener listener = loopback::listenOn(AF_INET6, "::1");
    S client;
    loopback::Fd peer;

    explicit ConnectedPair(KALDO::SocketKind kind = KALDO::KIND_TCP_DUAL)
    {
        if (client.open(kind) && client.connect(loopback::endpoint("::1", listener.port)))
            peer = loopback::acceptOne(listener.fd.get());
    }
    bool ok() const { return peer.valid(); }
    bool waitData()
    {
        const KALDO::PsTime twoSeconds = 2 * KALDO::PS_PER_SECOND;
        return client.waitReadable(&twoSeconds) == KALDO::READY_READABLE;
    }
};

}  // namespace socket_test
