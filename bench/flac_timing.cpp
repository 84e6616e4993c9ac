// FLAC decoding speed: WAV::readFLAC, one second per call as the upload
// worker asks, beside `flac -d -c FILE > /dev/null` on the same file.
//
//   flac_timing [FILE.flac]
//
// Without a file, five minutes of 24-bit/96 kHz stereo (pink noise, which
// compresses like music rather than like a sine) are made with sox and flac
// in a temporary folder. Each figure is the best of five runs.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "WAV.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// Seconds for one whole read of the file; -1 when it cannot be opened.
double readOnce(const std::string& path, bool widen, uint64_t* bytes)
{
    const auto start = Clock::now();
    WAV wav;
    if (!wav.open(path, widen)) return -1;
    const KALDO::StreamFormat& f = wav.pcm2ch32b ? wav.outFormat : wav.format;
    const uint64_t second = uint64_t(f.sampleRate()) * f.bitsPerSample() * f.channels() / 8;
    *bytes = 0;
    while (!wav.atEnd) {
        KALDO::Buffer block;
        wav.readFLAC(block, second);
        if (block.size() == 0) break;
        *bytes += block.size();
    }
    return seconds(start);
}

double toolOnce(const std::string& path)
{
    const auto start = Clock::now();
    if (std::system(("flac -s -d -c '" + path + "' > /dev/null").c_str()) != 0) return -1;
    return seconds(start);
}

}  // namespace

int main(int argc, char** argv)
{
    std::filesystem::path dir;
    std::string path;
    if (argc > 1) {
        path = argv[1];
    } else {
        dir = std::filesystem::temp_directory_path() / "flac_timing";
        std::filesystem::create_directories(dir);
        path = (dir / "bench.flac").string();
        const std::string make = "sox -R -n -r 96000 -b 24 -c 2 -t wav - synth 300 pinknoise vol 0.5 2>/dev/null"
                                 " | flac -s -o '" + path + "' - ";
        std::printf("making %s\n", path.c_str());
        if (std::system(make.c_str()) != 0) {
            std::fprintf(stderr, "could not make the file\n");
            return 1;
        }
    }
    // libFLAC's per-decode lines would interleave with the figures.
    std::freopen("/dev/null", "w", stderr);

    double tool = 1e9, plain = 1e9, wide = 1e9;
    uint64_t plainBytes = 0, wideBytes = 0;
    for (int run = 0; run < 5; ++run) {
        const double t = toolOnce(path);
        const double p = readOnce(path, false, &plainBytes);
        const double w = readOnce(path, true, &wideBytes);
        if (t < 0 || p < 0 || w < 0) {
            std::printf("failed to decode %s\n", path.c_str());
            return 1;
        }
        tool = std::min(tool, t);
        plain = std::min(plain, p);
        wide = std::min(wide, w);
    }
    std::fflush(stdout);
    std::printf("file: %s (%ju bytes)\n", path.c_str(), uintmax_t(std::filesystem::file_size(path)));
    std::printf("flac -d -c FILE > /dev/null : %.3f s\n", tool);
    std::printf("WAV::readFLAC               : %.3f s  (%.2f x the tool, %ju bytes)\n", plain, plain / tool,
                uintmax_t(plainBytes));
    std::printf("WAV::readFLAC widened       : %.3f s  (%.2f x the tool, %ju bytes)\n", wide, wide / tool,
                uintmax_t(wideBytes));
    if (!dir.empty()) std::filesystem::remove_all(dir);
    return 0;
}
