// Time of a whole upload of an album to the test host on loopback, beside a
// plain copy of the same number of bytes over one loopback TCP connection to
// the same host, and the process's peak memory.
//
//   upload_bench [MINUTES [pcm|dsd|both]]
//
// MINUTES (default 60) of 16-bit/44.1 kHz stereo WAV and of DSD64 stereo DSF
// are written as files of five minutes each into a temporary folder (an hour
// is about 0.6 GB of WAV and 2.5 GB of DSF) and removed afterwards. The test
// host runs without recording or digests, so it only reads and acknowledges.
#include "../../tests/app/TestHost.h"
#include "Network/Socket/Socket.h"
#include "UploadWorker.h"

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

// The bytes of every frame the upload sends for these files: the format
// frame, 3 + 3 frames of silence, the audio frames and a tag per file (titles
// of two bytes) and the quit marker.
uint64_t uploadBytes(const std::vector<uint64_t>& files, uint64_t perSecond)
{
    constexpr uint64_t dataHeader = 9 + 1 + 8;
    uint64_t total = dataHeader + 6 * (dataHeader + perSecond) + (9 + 1 + 20);
    for (const uint64_t audio : files)
        total += (audio + perSecond - 1) / perSecond * dataHeader + audio + (9 + 1 + 2);
    return total;
}

bool run(TestHost& host, const char* kind, const std::filesystem::path& folder, const std::vector<uint64_t>& files,
         uint64_t perSecond, double minutes)
{
    static int copies = 0;
    QString last;
    UploadWorker worker(host.endpoint(), folder, false, false);
    QObject::connect(&worker, &UploadWorker::message, &worker,
                     [&last](WORKER_ID, WORKER_MSG, const QString& text, uint64_t) { last = text; });
    const auto start = std::chrono::steady_clock::now();
    worker.process();
    const double upload = secondsSince(start);
    if (last != QLatin1String("finish")) {
        std::printf("%s: the upload ended with \"%s\"\n", kind, qPrintable(last));
        return false;
    }
    const long peak = peakMiB();

    // The same number of bytes in pieces of one second, without frames or
    // acknowledgements, to a sink of the same host.
    const uint64_t total = uploadBytes(files, perSecond);
    const uint16_t sinkPort = static_cast<uint16_t>(host.command("upload sinkport").mid(3).toUInt());
    const std::vector<uint8_t> piece(perSecond, 0x5A);
    KALDO::Socket copy;
    const auto copyStart = std::chrono::steady_clock::now();
    if (!copy.open(KALDO::KIND_TCP_DUAL) || !copy.connect(TestHost::endpointOn(sinkPort)))
        return false;
    for (uint64_t sent = 0; sent < total;) {
        const uint64_t n = std::min<uint64_t>(piece.size(), total - sent);
        if (!copy.send({piece.data(), n}))
            return false;
        sent += n;
    }
    copy.close();
    const QString counted = host.command(QStringLiteral("upload sinkwait %1 600").arg(++copies));
    const double plain = secondsSince(copyStart);

    const double seconds = minutes * 60;
    std::printf("%s: %.0f min of audio, %llu bytes: upload %.2f s (%.0fx real time), plain copy %.2f s "
                "(upload/copy %.2f), peak memory %ld MiB [sink: %s]\n",
                kind, minutes, static_cast<unsigned long long>(total), upload, seconds / upload, plain,
                upload / plain, peak, qPrintable(counted));
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
        if (type != QtDebugMsg)
            std::fprintf(stderr, "%s\n", qPrintable(text));
    });
    const double minutes = argc > 1 ? std::atof(argv[1]) : 60;
    const std::string which = argc > 2 ? argv[2] : "both";
    const uint64_t totalSeconds = static_cast<uint64_t>(minutes * 60);
    if (totalSeconds == 0)
        return 2;

    const std::filesystem::path root = std::filesystem::temp_directory_path() / "upload_bench";
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / "pcm");
    std::filesystem::create_directories(root / "dsd");
    TestHost host({"--upload", "digest=0"});
    if (!host.started())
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
        ok = run(host, kind.c_str(), root / kind, files, dsd ? 705600 : 176400, minutes) && ok;
        std::filesystem::remove_all(root / kind);
    }
    std::filesystem::remove_all(root);
    return ok ? 0 : 1;
}
