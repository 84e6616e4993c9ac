// Throughput of the inner loops of the block readers, each beside a plain
// memcpy of the same number of bytes on the same machine: DSD packing
// (DSF and DSDIFF layouts, and readDSF over a cached file), PCM widening
// (the loop alone and WAV::widenPcm2ch32b with its block exchange). The
// loops run with their vector kernels (plain:0) and on the plain loops
// beside them (plain:1).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "PcmWiden.h"
#include "ReadRese.h"
#include "VectorKernels.h"
#include "WAV.h"

namespace {

// The plain loops for one benchmark when its argument `arg` is 1.
class PlainLoops {
public:
    PlainLoops(const benchmark::State& state, int arg) { forcePlainLoops(state.range(arg) != 0); }
    ~PlainLoops() { forcePlainLoops(false); }
    PlainLoops(const PlainLoops&) = delete;
    PlainLoops& operator=(const PlainLoops&) = delete;
};

std::vector<uint8_t> randomBytes(size_t n)
{
    std::mt19937 gen(42);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = uint8_t(gen());
    return v;
}

KALDO::StreamFormat dsdStereo()
{
    KALDO::StreamFormat f;
    f.setChannels(2);
    f.setSampleRate(2822400);
    f.merge(KALDO::FORMAT_DSD_WORD32);
    return f;
}

// One second of DSD64 stereo: 705,600 bytes in, 705,600 bytes out.
constexpr size_t kDsdSecond = 2822400 / 8 * 2;

void BM_Memcpy(benchmark::State& state)
{
    const size_t n = size_t(state.range(0));
    const std::vector<uint8_t> in = randomBytes(n);
    std::vector<uint8_t> out(n);
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), n);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}
// 705,600 bytes: one second of DSD64 stereo, or of 88.2 kHz widened;
// 352,800: one second of 44.1 kHz widened.
BENCHMARK(BM_Memcpy)->Arg(kDsdSecond)->Arg(352800);

// DSF: each channel's 4096-byte block, earliest sample in bit 0.
void BM_PackDsfLayout(benchmark::State& state)
{
    const PlainLoops loops(state, 0);
    const size_t block = 4096, groupBytes = 2 * block;
    const std::vector<uint8_t> in = randomBytes(kDsdSecond);
    std::vector<uint8_t> out(kDsdSecond + 64);
    WAV::ReadRese packer;
    packer.init(dsdStereo());
    for (auto _ : state) {
        size_t at = 0;
        for (size_t g = 0; g + groupBytes <= in.size(); g += groupBytes)
            at += 8 * packer.pushBytes(in.data() + g, block, 1, block, true, out.data() + at);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kDsdSecond / groupBytes * groupBytes));
}
BENCHMARK(BM_PackDsfLayout)->ArgName("plain")->Arg(0)->Arg(1);

// DSDIFF: one byte per channel in turn, earliest sample in bit 7; 8 samples
// pending so every word straddles two input words.
void BM_PackDffLayout(benchmark::State& state)
{
    const PlainLoops loops(state, 0);
    const std::vector<uint8_t> in = randomBytes(kDsdSecond);
    std::vector<uint8_t> out(kDsdSecond + 64);
    WAV::ReadRese packer;
    packer.init(dsdStereo());
    const uint8_t lead[2] = {0xAA, 0x55};
    packer.push(lead, 8, out.data());
    for (auto _ : state) {
        benchmark::DoNotOptimize(packer.pushBytes(in.data(), kDsdSecond / 2, 2, 1, false, out.data()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kDsdSecond));
}
BENCHMARK(BM_PackDffLayout)->ArgName("plain")->Arg(0)->Arg(1);

// readDSF over a 10-second file in the page cache, one second per call:
// the stream read of each block group plus the packing.
void BM_ReadDsfFile(benchmark::State& state)
{
    const std::filesystem::path path = std::filesystem::temp_directory_path() / "bench_audio.dsf";
    {
        const uint32_t block = 4096;
        const uint64_t samples = 2822400ull * 10;
        const uint64_t groups = samples / (8 * block);
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        auto le = [&f](uint64_t v, int n) {
            for (int i = 0; i < n; ++i) f.put(char(v >> (8 * i)));
        };
        const uint64_t data = groups * 2 * block;
        f.write("DSD ", 4), le(28, 8), le(92 + data, 8), le(0, 8);
        f.write("fmt ", 4), le(52, 8), le(1, 4), le(0, 4), le(2, 4), le(2, 4), le(2822400, 4), le(1, 4);
        le(groups * 8 * block, 8), le(block, 4), le(0, 4);
        f.write("data", 4), le(12 + data, 8);
        const std::vector<uint8_t> bytes = randomBytes(size_t(data));
        f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    uint64_t total = 0;
    for (auto _ : state) {
        WAV wav;
        if (!wav.open(path, false)) {
            state.SkipWithError("open failed");
            break;
        }
        WAV::ReadRese packer;
        packer.init(wav.format);
        KALDO::Buffer block;
        while (!wav.atEnd && !wav.stream.fail()) {
            wav.readDSF(block, kDsdSecond, packer);
            if (block.size() == 0) break;
            total += block.size();
        }
    }
    state.SetBytesProcessed(int64_t(total));
    std::filesystem::remove(path);
}
BENCHMARK(BM_ReadDsfFile)->Unit(benchmark::kMillisecond);

// One second of 44.1 kHz (88.2 kHz for 24-bit) audio widened; bytes counted
// as delivered (two 32-bit channels per frame).
void BM_WidenLoop(benchmark::State& state)
{
    const PlainLoops loops(state, 2);
    const unsigned width = unsigned(state.range(0)), channels = unsigned(state.range(1));
    const size_t frames = width == 3 ? 88200 : 44100;
    const std::vector<uint8_t> in = randomBytes(frames * width * channels);
    std::vector<uint8_t> out(frames * 8);
    for (auto _ : state) {
        widenTo2ch32(in.data(), frames * channels, width, channels, width == 1, out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.size()));
}
BENCHMARK(BM_WidenLoop)
    ->ArgNames({"width", "ch", "plain"})
    ->ArgsProduct({{1}, {1, 2}, {0, 1}})
    ->ArgsProduct({{2}, {1, 2}, {0, 1}})
    ->ArgsProduct({{3}, {1, 2}, {0, 1}});

// WAV::widenPcm2ch32b as the readers call it: the block widened into the
// reader's spare storage, which is then exchanged in. Each round also
// refills the block with the stored samples (one memcpy of the input), which
// the readers do not pay.
void BM_WidenPcm2ch32b(benchmark::State& state)
{
    const unsigned width = unsigned(state.range(0)), channels = unsigned(state.range(1));
    const size_t frames = width == 3 ? 88200 : 44100;
    const std::vector<uint8_t> in = randomBytes(frames * width * channels);
    WAV wav;
    wav.format.setChannels(int(channels));
    wav.format.setSampleRate(44100);
    wav.format.merge(width == 1 ? KALDO::SAMPLE_PCM8 : width == 2 ? KALDO::SAMPLE_PCM16 : KALDO::SAMPLE_PCM24);
    KALDO::Buffer block;
    for (auto _ : state) {
        block.resize(in.size());
        std::memcpy(block.data(), in.data(), in.size());
        wav.widenPcm2ch32b(block, false);
        benchmark::DoNotOptimize(block.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frames * 8));
}
BENCHMARK(BM_WidenPcm2ch32b)->ArgNames({"width", "ch"})->Args({2, 2})->Args({3, 2});

// readWAV widened over a 10-second 16-bit stereo file in the page cache,
// one second (352,800 delivered bytes) per call.
void BM_ReadWavWidened(benchmark::State& state)
{
    const std::filesystem::path path = std::filesystem::temp_directory_path() / "bench_audio.wav";
    {
        const uint32_t data = 44100 * 4 * 10;
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        auto le = [&f](uint64_t v, int n) {
            for (int i = 0; i < n; ++i) f.put(char(v >> (8 * i)));
        };
        f.write("RIFF", 4), le(36 + data, 4), f.write("WAVEfmt ", 8), le(16, 4);
        le(1, 2), le(2, 2), le(44100, 4), le(44100 * 4, 4), le(4, 2), le(16, 2);
        f.write("data", 4), le(data, 4);
        const std::vector<uint8_t> bytes = randomBytes(data);
        f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    uint64_t total = 0;
    for (auto _ : state) {
        WAV wav;
        if (!wav.open(path, true)) {
            state.SkipWithError("open failed");
            break;
        }
        KALDO::Buffer block;
        while (!wav.atEnd && !wav.stream.fail()) {
            wav.readWAV(block, 352800);
            if (block.size() == 0) break;
            total += block.size();
        }
    }
    state.SetBytesProcessed(int64_t(total));
    std::filesystem::remove(path);
}
BENCHMARK(BM_ReadWavWidened)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
