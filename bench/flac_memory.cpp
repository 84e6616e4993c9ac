// Peak memory of an upload-style read of a long FLAC file: one second per
// call, as the upload worker asks. The decoder works a request at a time, so
// the peak stays near a few seconds of audio whatever the file's length.
//
//   flac_memory [MINUTES | FILE.flac]
//
// Without a file, MINUTES (default 60) of 24-bit/192 kHz stereo are made with
// sox and flac in a temporary folder (for an hour: about a minute and some
// hundreds of megabytes of disk).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "WAV.h"

namespace {

long peakKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv)
{
    std::filesystem::path dir;
    std::string path;
    const std::string arg = argc > 1 ? argv[1] : "60";
    if (arg.find_first_not_of("0123456789") != std::string::npos) {
        path = arg;
    } else {
        const long minutes = std::atol(arg.c_str());
        dir = std::filesystem::temp_directory_path() / "flac_memory";
        std::filesystem::create_directories(dir);
        path = (dir / "long.flac").string();
        // Raw samples through a pipe; flac writes the total sample count back
        // into the stream information because its output is a file.
        const std::string make = "sox -n -r 192000 -b 24 -c 2 -e signed -t raw - synth " + std::to_string(minutes * 60)
                                 + " sine 440 sine 660 2>/dev/null | flac -s -0 --force-raw-format --endian=little"
                                   " --sign=signed --channels=2 --bps=24 --sample-rate=192000 -o '"
                                 + path + "' -";
        std::printf("making %ld minutes of 24-bit/192 kHz stereo in %s\n", minutes, path.c_str());
        std::fflush(stdout);
        if (std::system(make.c_str()) != 0) {
            std::fprintf(stderr, "could not make the file\n");
            return 1;
        }
    }
    std::freopen("/dev/null", "w", stderr);

    const long before = peakKiB();
    const auto start = std::chrono::steady_clock::now();
    WAV wav;
    if (!wav.open(path, false)) {
        std::printf("cannot open %s\n", path.c_str());
        return 1;
    }
    const uint64_t second = uint64_t(wav.format.sampleRate()) * wav.format.bitsPerSample() * wav.format.channels() / 8;
    uint64_t total = 0, held = 0;
    for (;;) {
        KALDO::Buffer block;
        wav.readFLAC(block, second);
        if (block.size() == 0) break;
        total += block.size();
        if (wav.flac.pcm.capacity() > held) held = wav.flac.pcm.capacity();
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long after = peakKiB();
    std::printf("file: %s (%ju bytes on disk)\n", path.c_str(), uintmax_t(std::filesystem::file_size(path)));
    std::printf("decoded: %ju bytes (%.1f s of audio) in %.1f s\n", uintmax_t(total), double(total) / double(second),
                elapsed);
    std::printf("one second of audio: %ju bytes\n", uintmax_t(second));
    std::printf("largest decoded PCM held: %ju bytes (%.2f s of audio)\n", uintmax_t(held),
                double(held) / double(second));
    std::printf("peak resident memory: %ld KiB before reading, %ld KiB after (%.2f s of audio)\n", before, after,
                double(after) * 1024.0 / double(second));
    if (!dir.empty()) std::filesystem::remove_all(dir);
    return 0;
}
