// libFuzzer harness for the control worker's reply handling: each input
// gives what a host sends on a fresh control connection, behind the
// worker's first requests, before it closes its end. The real worker takes
// it in on this thread through its socket, frame reader and reply handlers,
// and every target it is told of is connected at once, as a user could. The
// worker must end once, with "Socket Error", whatever came.
//
// Input: one byte, then the host's bytes: as they stand when the byte is
// even; when it is odd, texts separated by NUL bytes, each sent as one text
// frame, so that most inputs reach the reply handlers.
#include <sys/socket.h>

#include <QString>
#include <QtGlobal>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "ControlWorker.h"
#include "loopback_peer.h"
#include "text_frame.h"

namespace {

const loopback::Listener& listener()
{
    static const loopback::Listener l = loopback::listenOn(AF_INET6, "::1");
    if (!l.fd.valid())
        std::abort();
    return l;
}

// The host's side: the input, the end of its sending, then whatever the
// worker still sends until it closes.
void serve(const std::string& bytes)
{
    loopback::Fd host = loopback::acceptOne(listener().fd.get());
    if (!host.valid())
        std::abort();
    loopback::sendAllRaw(host.get(), bytes);
    shutdown(host.get(), SHUT_WR);
    char sink[4096];
    while (loopback::waitFor(host.get(), POLLIN) && ::recv(host.get(), sink, sizeof sink, 0) > 0) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The worker logs every frame and line it reads.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    return 0;
}

// The text frame of one body; a longer body is cut to what the length
// field holds.
std::string textFrame(const std::string& body)
{
    return wire::textFrame(body.substr(0, 0xFFFFFF - 6));
}

std::string hostBytes(const uint8_t* data, size_t size)
{
    if (size == 0)
        return {};
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] % 2 == 0)
        return rest;
    std::string bytes;
    for (size_t start = 0; start <= rest.size();) {
        size_t end = rest.find('\0', start);
        if (end == std::string::npos)
            end = rest.size();
        bytes += textFrame(rest.substr(start, end - start));
        start = end + 1;
    }
    return bytes;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string bytes = hostBytes(data, size);
    std::thread host([&bytes] { serve(bytes); });
    auto worker = std::make_unique<ControlWorker>(loopback::endpoint("::1", listener().port), true);
    int targets = 0;
    int ends = 0;
    WORKER_MSG last = MSG_INFO;
    QString lastText;
    QObject::connect(worker.get(), &ControlWorker::message, worker.get(),
                     [&](WORKER_ID id, WORKER_MSG kind, const QString& text, uint64_t value) {
                         if (id != WORKER_CONTROL || ends != 0 || (kind != MSG_TAG && value != 0))
                             std::abort();
                         if (kind == MSG_LAST_TIME && !text.startsWith(QLatin1String("LST:")))
                             std::abort();
                         if (kind == MSG_TARGET)
                             worker->connectTarget(targets++);
                         last = kind;
                         lastText = text;
                     });
    QObject::connect(worker.get(), &ControlWorker::processEnd, worker.get(), [&ends] { ++ends; });
    worker->process();
    if (ends != 1 || last != MSG_ERROR || lastText != QLatin1String("Socket Error"))
        std::abort();
    worker.reset();  // closes the connection, which ends the host's side
    host.join();
    return 0;
}
