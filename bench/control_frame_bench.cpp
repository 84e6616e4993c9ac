// Time to take in one large control frame that arrives in pieces of one
// receive each, and how long the control worker's lock and its senders are
// held up meanwhile.
//
//   control_frame_bench [MIB [reader|worker|both]]
//
// MIB (default 16, the most the length field allows) is the frame's size.
// "reader": the receive path alone, as the worker runs it (readiness wait,
// receive, frame reader) on a loopback connection whose peer sends the frame
// in 16 KiB sends; it reports the whole time and the longest single receive,
// which the worker spends under its lock. "worker": a ControlWorker on its
// own thread takes the same frame from a peer while this thread calls a
// request sender again and again; it reports the time until the reply behind
// the frame is handled and the longest sender call.
#include "ControlWorker.h"
#include "DropDebugLines.h"
#include "Frame.h"
#include "Network/Socket/BufferedSocket.h"
#include "loopback_peer.h"
#include "text_frame.h"

#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kPiece = 16384;
constexpr KALDO::PsTime kPoll = 500'000'000;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One text frame of the given total size: one line of a long key, which
// the worker reads and passes over.
std::string largeFrame(size_t total)
{
    return wire::textFrame(std::string(total - 15, 'A'));
}

bool sendInPieces(int fd, const std::string& bytes)
{
    for (size_t at = 0; at < bytes.size(); at += kPiece) {
        if (!loopback::sendAllRaw(fd, bytes.substr(at, kPiece)))
            return false;
    }
    return true;
}

bool benchReader(const std::string& frame)
{
    loopback::Listener listener = loopback::listenOn(AF_INET6, "::1");
    KALDO::BufferedSocket socket;
    socket.receiveSize = kFrameReceiveSize;
    if (!listener.fd.valid() || !socket.open(KALDO::KIND_TCP_DUAL)
        || !socket.connect(loopback::endpoint("::1", listener.port)))
        return false;
    loopback::Fd peer = loopback::acceptOne(listener.fd.get());
    std::thread sender([&] { sendInPieces(peer.get(), frame); });

    const auto start = Clock::now();
    Clock::duration longest{};
    uint64_t receives = 0;
    uint64_t handed = 0;
    KALDO::Buffer atHand;
    while (handed == 0) {
        if (socket.waitReadable(&kPoll) != KALDO::READY_READABLE)
            continue;
        const auto before = Clock::now();
        const bool received = socket.receive(atHand);
        longest = std::max(longest, Clock::now() - before);
        if (!received)
            break;
        ++receives;
        readFrames(atHand, socket.pending, [&handed](const Frame& f) {
            handed += f.payload.size;
            return true;
        });
    }
    const double total = secondsSince(start);
    sender.join();
    std::printf("reader: %zu-byte frame in %llu receives: %.3f s, longest receive %.3f ms\n", frame.size(),
                static_cast<unsigned long long>(receives), total, millis(longest));
    return handed + kFrameHeaderSize == frame.size();
}

bool benchWorker(const std::string& frame)
{
    loopback::Listener listener = loopback::listenOn(AF_INET6, "::1");
    if (!listener.fd.valid())
        return false;
    ControlWorker* worker = new ControlWorker(loopback::endpoint("::1", listener.port), false);
    QThread thread;
    worker->moveToThread(&thread);
    std::atomic<bool> playing{false};
    std::atomic<bool> synced{false};
    QObject::connect(&thread, &QThread::started, worker, &ControlWorker::process);
    // Direct: no event loop runs on this thread.
    QObject::connect(worker, &ControlWorker::processEnd, &thread, &QThread::quit, Qt::DirectConnection);
    QObject::connect(
        worker, &ControlWorker::message, worker,
        [&](WORKER_ID, WORKER_MSG kind, const QString&, uint64_t) {
            if (kind == MSG_PLAY)
                playing = true;
            if (kind == MSG_LAST_TIME)
                synced = true;
        },
        Qt::DirectConnection);
    thread.start();

    loopback::Fd peer = loopback::acceptOne(listener.fd.get());
    // The requests are read as they come, so the senders never wait for room.
    std::atomic<bool> done{false};
    std::thread drain([&] {
        char sink[65536];
        while (!done && loopback::waitFor(peer.get(), POLLIN, 100)) {
            if (::recv(peer.get(), sink, sizeof sink, 0) <= 0)
                break;
        }
    });
    loopback::sendAllRaw(peer.get(), wire::textFrame("Status=Play\r\n"));
    while (!playing)
        std::this_thread::yield();

    const auto start = Clock::now();
    std::thread sender([&] {
        sendInPieces(peer.get(), frame);
        loopback::sendAllRaw(peer.get(), wire::textFrame("LastTime=1\r\n"));
    });
    Clock::duration longest{};
    uint64_t calls = 0;
    while (!synced) {
        const auto before = Clock::now();
        worker->seekRelative(60);
        longest = std::max(longest, Clock::now() - before);
        ++calls;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double total = secondsSince(start);
    sender.join();
    worker->requestStop();
    thread.wait();
    delete worker;
    done = true;
    drain.join();
    std::printf("worker: %zu-byte frame handled in %.3f s; %llu sender calls meanwhile, longest %.3f ms\n",
                frame.size(), total, static_cast<unsigned long long>(calls), millis(longest));
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(dropQtDebugLines);
    const double mib = argc > 1 ? std::atof(argv[1]) : 16;
    const std::string which = argc > 2 ? argv[2] : "both";
    const size_t total =
        std::min<size_t>(static_cast<size_t>(mib * 1024 * 1024), kMaxFrameLength + kFrameHeaderSize);
    if (total < kMinTextAtHand)
        return 2;
    const std::string frame = largeFrame(total);
    bool ok = true;
    if (which == "both" || which == "reader")
        ok = benchReader(frame) && ok;
    if (which == "both" || which == "worker")
        ok = benchWorker(frame) && ok;
    return ok ? 0 : 1;
}
