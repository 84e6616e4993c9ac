// Time of a whole upload of an album on loopback, beside a plain copy of the
// same number of bytes over one TCP connection and a stop-and-wait copy of
// the same frames from memory, and the process's peak memory.
//
//   upload_bench [MINUTES [pcm|dsd|both [fast|python [ROUNDS]]]]
//
// Each of ROUNDS (default 5) rounds runs the upload and both copies one
// after another; the figures are the minimum, median and maximum over the
// rounds, and a ratio is taken within each round.
// MINUTES (default 60) of 16-bit/44.1 kHz stereo WAV and of DSD64 stereo DSF
// are written as files of five minutes each into a temporary folder (an hour
// is about 0.6 GB of WAV and 2.5 GB of DSF) and removed afterwards. The host
// is upload_peer (default), a small C++ peer that only reads and
// acknowledges, or the Python test host without recording or digests, which
// is itself slower than a plain copy.
#include "DropDebugLines.h"
#include "Frame.h"
#include "Network/Socket/BufferedSocket.h"
#include "Network/Socket/Socket.h"
#include "TestHost.h"
#include "UploadWorker.h"
#include "stats.h"

#include <QCoreApplication>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kFileSeconds = 300;
constexpr size_t kChunk = 1 << 20;

long peakMiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

// Context switches of the whole process so far, voluntary or not: each
// wake-up of a thread of its own counts.
long contextSwitches()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw + usage.ru_nivcsw;
}

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void put(std::ofstream& out, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.put(static_cast<char>(value >> (8 * i)));
}

// Noise, so that nothing along the way can take a short cut over zeros.
void putNoise(std::ofstream& out, uint64_t count, uint64_t& state)
{
    std::vector<char> chunk(kChunk);
    while (count != 0) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(count, chunk.size()));
        for (size_t i = 0; i < n; i += 8) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            for (size_t b = 0; b < 8 && i + b < n; ++b)
                chunk[i + b] = static_cast<char>(state >> (8 * b));
        }
        out.write(chunk.data(), static_cast<std::streamsize>(n));
        count -= n;
    }
}

uint64_t writeWav(const std::filesystem::path& path, uint64_t seconds, uint64_t& state)
{
    const uint64_t data = seconds * 176400;
    std::ofstream out(path, std::ios::binary);
    out.write("RIFF", 4);
    put(out, 36 + data, 4);
    out.write("WAVEfmt ", 8);
    put(out, 16, 4);
    put(out, 1, 2);
    put(out, 2, 2);
    put(out, 44100, 4);
    put(out, 176400, 4);
    put(out, 4, 2);
    put(out, 16, 2);
    out.write("data", 4);
    put(out, data, 4);
    putNoise(out, data, state);
    return data;
}

// Whole block groups (two channels of 4096 bytes, 32768 samples each).
uint64_t writeDsf(const std::filesystem::path& path, uint64_t seconds, uint64_t& state)
{
    const uint64_t groups = (seconds * 2822400 + 32767) / 32768;
    const uint64_t data = groups * 2 * 4096;
    std::ofstream out(path, std::ios::binary);
    out.write("DSD ", 4);
    put(out, 28, 8);
    put(out, 28 + 52 + 12 + data, 8);
    put(out, 0, 8);
    out.write("fmt ", 4);
    put(out, 52, 8);
    put(out, 1, 4);        // version
    put(out, 0, 4);        // DSD raw
    put(out, 2, 4);        // stereo
    put(out, 2, 4);        // channels
    put(out, 2822400, 4);  // DSD64
    put(out, 1, 4);        // bits per sample
    put(out, groups * 32768, 8);
    put(out, 4096, 4);
    put(out, 0, 4);
    out.write("data", 4);
    put(out, 12 + data, 8);
    putNoise(out, data, state);
    return data;
}

struct FrameShape {
    uint64_t size;  // header included
    FrameType type;
};

// Every frame the upload sends for these files, in order: the format frame,
// 3 frames of silence, the audio frames and a tag per file (titles of two
// bytes), the quit marker and 3 more frames of silence.
std::vector<FrameShape> uploadFrames(const std::vector<uint64_t>& files, uint64_t perSecond)
{
    constexpr uint64_t dataHeader = kFrameHeaderSize + kBinarySubHeaderSize + 8;
    constexpr uint64_t tagHeader = kFrameHeaderSize + kBinarySubHeaderSize;
    const FrameShape silence{dataHeader + perSecond, FRAME_DATA};
    std::vector<FrameShape> frames{{dataHeader, FRAME_DATA}, silence, silence, silence};
    for (const uint64_t audio : files) {
        for (uint64_t done = 0; done < audio; done += perSecond)
            frames.push_back({dataHeader + std::min(perSecond, audio - done), FRAME_DATA});
        frames.push_back({tagHeader + 2, FRAME_TAG});
    }
    frames.push_back({tagHeader + 20, FRAME_TAG});
    frames.insert(frames.end(), 3, silence);
    return frames;
}

// Where uploads and copies go, and how a plain copy ends.
class Peer {
public:
    virtual ~Peer() = default;
    virtual bool started() const = 0;
    virtual KALDO::Endpoint uploads() const = 0;
    // total bytes in pieces of the given size; returns once the peer has
    // them all.
    virtual bool plainCopy(uint64_t total, const std::vector<uint8_t>& piece) = 0;
    virtual const char* name() const = 0;
};

bool sendPieces(KALDO::Socket& socket, uint64_t total, const std::vector<uint8_t>& piece)
{
    for (uint64_t sent = 0; sent < total;) {
        const uint64_t n = std::min<uint64_t>(piece.size(), total - sent);
        if (!socket.send({piece.data(), n}))
            return false;
        sent += n;
    }
    return true;
}

class FastPeer : public Peer {
public:
    FastPeer()
    {
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QStringLiteral(UPLOAD_PEER), {});
        if (process.waitForReadyRead(10000)) {
            const QStringList words = QString::fromLatin1(process.readLine()).trimmed().split(' ');
            if (words.size() == 3 && words[0] == QLatin1String("PORTS")) {
                uploadPort = static_cast<uint16_t>(words[1].toUInt());
                sinkPort = static_cast<uint16_t>(words[2].toUInt());
            }
        }
    }
    ~FastPeer() override
    {
        process.closeWriteChannel();
        if (!process.waitForFinished(5000))
            process.kill();
    }
    bool started() const override { return uploadPort != 0 && sinkPort != 0; }
    KALDO::Endpoint uploads() const override { return TestHost::endpointOn(uploadPort); }
    const char* name() const override { return "upload_peer"; }

    bool plainCopy(uint64_t total, const std::vector<uint8_t>& piece) override
    {
        KALDO::Socket copy;
        copy.receiveSize = 64;
        uint8_t count[8];
        for (int i = 0; i < 8; ++i)
            count[i] = static_cast<uint8_t>(total >> (8 * i));
        if (!copy.open(KALDO::KIND_TCP_DUAL) || !copy.connect(TestHost::endpointOn(sinkPort))
            || !copy.send({count, sizeof count}) || !sendPieces(copy, total, piece))
            return false;
        std::string reply;
        KALDO::Buffer got;
        while (reply.find('\n') == std::string::npos && copy.receive(got))
            reply.append(reinterpret_cast<const char*>(got.data()), got.size());
        return reply == std::to_string(total) + "\n";
    }

private:
    QProcess process;
    uint16_t uploadPort = 0;
    uint16_t sinkPort = 0;
};

class PythonPeer : public Peer {
public:
    bool started() const override { return host.started(); }
    KALDO::Endpoint uploads() const override { return host.endpoint(); }
    const char* name() const override { return "Python test host"; }

    bool plainCopy(uint64_t total, const std::vector<uint8_t>& piece) override
    {
        const uint16_t sinkPort = static_cast<uint16_t>(host.command("upload sinkport").mid(3).toUInt());
        KALDO::Socket copy;
        if (!copy.open(KALDO::KIND_TCP_DUAL) || !copy.connect(TestHost::endpointOn(sinkPort))
            || !sendPieces(copy, total, piece))
            return false;
        copy.close();
        const QString counts = host.command(QStringLiteral("upload sinkwait %1 600").arg(++copies));
        return counts.endsWith(QStringLiteral(" %1").arg(total));
    }

private:
    TestHost host{{"--upload", "digest=0"}};
    int copies = 0;
};

// The frames one after another from memory, each sent only once the one
// before is acknowledged, which the peer does with one frame per frame. The
// acknowledgements are taken apart as the workers take what they receive.
bool stopAndWaitCopy(Peer& peer, const std::vector<FrameShape>& frames, const std::vector<uint8_t>& bytes)
{
    KALDO::BufferedSocket copy;
    copy.receiveSize = kFrameReceiveSize;
    if (!copy.open(KALDO::KIND_TCP_DUAL) || !copy.connect(peer.uploads()))
        return false;
    std::vector<uint8_t> frame(bytes);
    KALDO::Buffer got;
    uint64_t sent = 0;
    uint64_t acknowledged = 0;
    const FrameHandler count = [&acknowledged](const Frame&) {
        ++acknowledged;
        return true;
    };
    for (const auto& [size, type] : frames) {
        const uint64_t length = size - kFrameHeaderSize;
        frame[0] = static_cast<uint8_t>(length >> 16);
        frame[1] = static_cast<uint8_t>(length >> 8);
        frame[2] = static_cast<uint8_t>(length);
        frame[3] = type;
        if (!copy.send({frame.data(), size}))
            return false;
        ++sent;
        while (acknowledged < sent) {
            if (!copy.receive(got) || got.size() == 0)
                return false;
            readFrames(got, copy.pending, count);
        }
    }
    return true;
}

struct Round {
    double upload;
    double plain;
    double stopAndWait;
    long switches;
};

// One upload of the folder, then the same bytes as a plain copy and as a
// stop-and-wait copy, so the three meet the same state of the machine.
bool oneRound(Peer& peer, const char* kind, const std::filesystem::path& folder,
              const std::vector<FrameShape>& frames, uint64_t total, const std::vector<uint8_t>& piece, Round& round)
{
    QString last;
    UploadWorker worker(peer.uploads(), folder, false, false);
    QObject::connect(&worker, &UploadWorker::message, &worker,
                     [&last](WORKER_ID, WORKER_MSG, const QString& text, uint64_t) { last = text; });
    const long switchesBefore = contextSwitches();
    const auto start = std::chrono::steady_clock::now();
    worker.process();
    round.upload = secondsSince(start);
    round.switches = contextSwitches() - switchesBefore;
    if (last != QLatin1String("finish")) {
        std::printf("%s: the upload ended with \"%s\"\n", kind, qPrintable(last));
        return false;
    }
    const auto copyStart = std::chrono::steady_clock::now();
    if (!peer.plainCopy(total, piece)) {
        std::printf("%s: the plain copy failed\n", kind);
        return false;
    }
    round.plain = secondsSince(copyStart);
    const auto waitStart = std::chrono::steady_clock::now();
    if (!stopAndWaitCopy(peer, frames, piece)) {
        std::printf("%s: the stop-and-wait copy failed\n", kind);
        return false;
    }
    round.stopAndWait = secondsSince(waitStart);
    return true;
}

using bench::Spread;
using bench::spreadOf;

void printSpread(const char* name, const Spread& spread, const char* unit)
{
    std::printf("  %-28s min %.2f%s  median %.2f%s  max %.2f%s\n", name, spread.least, unit, spread.median, unit,
                spread.most, unit);
}

bool run(Peer& peer, const char* kind, const std::filesystem::path& folder, const std::vector<uint64_t>& files,
         uint64_t perSecond, double minutes, int roundCount)
{
    // The same number of bytes in pieces of one second, without frames or
    // acknowledgements.
    const std::vector<FrameShape> frames = uploadFrames(files, perSecond);
    uint64_t total = 0;
    for (const FrameShape& frame : frames)
        total += frame.size;
    const std::vector<uint8_t> piece(kFrameHeaderSize + kBinarySubHeaderSize + 8 + perSecond, 0x5A);

    std::vector<Round> rounds;
    for (int i = 0; i < roundCount; ++i) {
        Round round{};
        if (!oneRound(peer, kind, folder, frames, total, piece, round))
            return false;
        rounds.push_back(round);
    }
    const long peak = peakMiB();

    const Spread upload = spreadOf(rounds, [](const Round& r) { return r.upload; });
    const Spread plain = spreadOf(rounds, [](const Round& r) { return r.plain; });
    std::printf("%s to %s: %.0f min of audio, %zu frames, %llu bytes, %d rounds; peak memory %ld MiB\n", kind,
                peer.name(), minutes, frames.size(), static_cast<unsigned long long>(total), roundCount, peak);
    printSpread("upload", upload, " s");
    printSpread("plain copy", plain, " s");
    printSpread("stop-and-wait copy", spreadOf(rounds, [](const Round& r) { return r.stopAndWait; }), " s");
    printSpread("upload / plain copy", spreadOf(rounds, [](const Round& r) { return r.upload / r.plain; }), "");
    printSpread("upload / stop-and-wait",
                spreadOf(rounds, [](const Round& r) { return r.upload / r.stopAndWait; }), "");
    std::printf("  %-28s %.2f (of the minima %.2f); %.0fx real time at the median\n", "median upload / copy",
                upload.median / plain.median, upload.least / plain.least, minutes * 60 / upload.median);
    const Spread switches = spreadOf(rounds, [](const Round& r) { return static_cast<double>(r.switches); });
    std::printf("  %-28s %.0f to %.0f\n", "context switches per upload", switches.least, switches.most);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(dropQtDebugLines);
    const double minutes = argc > 1 ? std::atof(argv[1]) : 60;
    const std::string which = argc > 2 ? argv[2] : "both";
    const std::string host = argc > 3 ? argv[3] : "fast";
    const int roundCount = argc > 4 ? std::atoi(argv[4]) : 5;
    const uint64_t totalSeconds = static_cast<uint64_t>(minutes * 60);
    if (totalSeconds == 0 || (host != "fast" && host != "python") || roundCount < 1)
        return 2;

    const std::filesystem::path root = std::filesystem::temp_directory_path() / "upload_bench";
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / "pcm");
    std::filesystem::create_directories(root / "dsd");
    std::unique_ptr<Peer> peer;
    if (host == "fast")
        peer = std::make_unique<FastPeer>();
    else
        peer = std::make_unique<PythonPeer>();
    if (!peer->started())
        return 1;
    std::printf("peak memory before: %ld MiB\n", peakMiB());

    bool ok = true;
    uint64_t state = 0x9E3779B97F4A7C15ULL;
    for (const std::string kind : {"pcm", "dsd"}) {
        if (which != "both" && which != kind)
            continue;
        const bool dsd = kind == "dsd";
        std::vector<uint64_t> files;
        for (uint64_t done = 0; done < totalSeconds; done += kFileSeconds) {
            const uint64_t seconds = std::min(kFileSeconds, totalSeconds - done);
            char name[32];
            std::snprintf(name, sizeof name, "%02zu.%s", files.size() + 1, dsd ? "dsf" : "wav");
            const std::filesystem::path file = root / kind / name;
            files.push_back(dsd ? writeDsf(file, seconds, state) : writeWav(file, seconds, state));
        }
        ok = run(*peer, kind.c_str(), root / kind, files, dsd ? 705600 : 176400, minutes, roundCount) && ok;
        std::filesystem::remove_all(root / kind);
    }
    std::filesystem::remove_all(root);
    return ok ? 0 : 1;
}
