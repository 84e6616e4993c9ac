// A host that does nothing but take uploads in, as fast as loopback allows,
// so that the upload benchmark measures the client and not the host.
//
//   upload_peer
//
// Listens on two ports of [::1] and writes "PORTS <upload> <sink>" on stdout.
// The upload port acknowledges frames as a host does: the first data frame
// (the format) with DataStack=0, every later data frame with the next
// number, a tag frame with the number of the data frame before it; text
// frames are passed over. The sink port takes a count of bytes (8 bytes,
// little-endian), then that many bytes, and answers with the count as one
// decimal line once they have all come. Each
// connection is served by a thread of its own; the peer ends when its
// standard input does.
#include "loopback_peer.h"
#include "text_frame.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kHeader = 9;
constexpr size_t kReadSize = 4 << 20;

std::string acknowledgement(uint64_t number)
{
    return wire::textFrame("DataStack=" + std::to_string(number) + "\r\n");
}

// Reads the stream frame by frame without keeping the bodies: only the
// header of each frame is looked at.
void serveUpload(int fd)
{
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::vector<uint8_t> buffer(kReadSize);
    uint8_t header[kHeader];
    size_t headerHave = 0;
    uint64_t bodyLeft = 0;
    uint8_t type = 0;
    bool sawFormat = false;
    uint64_t number = 0;
    for (;;) {
        const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
        if (got <= 0)
            break;
        const uint8_t* at = buffer.data();
        const uint8_t* end = at + got;
        while (at < end) {
            if (bodyLeft == 0 && headerHave < kHeader) {
                const size_t take = std::min<size_t>(kHeader - headerHave, static_cast<size_t>(end - at));
                std::memcpy(header + headerHave, at, take);
                headerHave += take;
                at += take;
                if (headerHave < kHeader)
                    break;
                bodyLeft = uint64_t{header[0]} << 16 | uint64_t{header[1]} << 8 | header[2];
                type = header[3];
            }
            const uint64_t take = std::min<uint64_t>(bodyLeft, static_cast<uint64_t>(end - at));
            at += take;
            bodyLeft -= take;
            if (bodyLeft != 0)
                break;
            headerHave = 0;
            if (type == 0) {
                number = sawFormat ? number + 1 : 0;
                sawFormat = true;
            } else if (type != 2) {
                continue;
            }
            if (!loopback::sendAllRaw(fd, acknowledgement(number)))
                return;
        }
    }
}

// The first 8 bytes (little-endian) give the count of bytes that follow;
// once they are all in, the count goes back as one decimal line.
void serveSink(int fd)
{
    std::vector<uint8_t> buffer(kReadSize);
    uint64_t expected = 0;
    uint64_t count = 0;
    size_t prefix = 0;
    while (prefix < 8 || count < expected) {
        const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
        if (got <= 0)
            return;
        size_t at = 0;
        for (; prefix < 8 && at < static_cast<size_t>(got); ++at, ++prefix)
            expected |= uint64_t{buffer[at]} << (8 * prefix);
        count += static_cast<uint64_t>(got) - at;
    }
    loopback::sendAllRaw(fd, std::to_string(count) + "\n");
}

}  // namespace

int main()
{
    const loopback::Listener upload = loopback::listenOn(AF_INET6, "::1");
    const loopback::Listener sink = loopback::listenOn(AF_INET6, "::1");
    if (!upload.fd.valid() || !sink.fd.valid())
        return 1;
    std::printf("PORTS %u %u\n", upload.port, sink.port);
    std::fflush(stdout);
    pollfd watched[3] = {{upload.fd.get(), POLLIN, 0}, {sink.fd.get(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    for (;;) {
        if (poll(watched, 3, -1) < 0)
            continue;
        if (watched[2].revents != 0) {
            char c;
            if (read(STDIN_FILENO, &c, 1) <= 0)
                return 0;
        }
        for (int i = 0; i < 2; ++i) {
            if ((watched[i].revents & POLLIN) == 0)
                continue;
            const int fd = accept4(watched[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            std::thread([fd, i] {
                if (i == 0)
                    serveUpload(fd);
                else
                    serveSink(fd);
                close(fd);
            }).detach();
        }
    }
}
