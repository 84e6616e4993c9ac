// The datagram socket of the log client: an IPv6 dual-stack UDP socket that
// sends one line per datagram.
#pragma once

#include <cstddef>
#include <cstdint>

namespace KALDO::Platform {

constexpr int INVALID_LOG_SOCKET = -1;

// A new socket, or INVALID_LOG_SOCKET.
int openLogSocket();
void closeLogSocket(int fd);
// One datagram to addr (16 bytes), port (2 bytes, network order) and scope.
// A full send buffer is waited out for at most a second.
bool sendLogDatagram(int fd, const uint8_t* data, size_t size, const uint8_t* addr,
                     const uint8_t* port, uint32_t scope);

}  // namespace KALDO::Platform
