// libFuzzer harness for WAV::open: every input is written to one temporary
// file and opened, with and without widening. Crashes, hangs and allocations
// beyond the input's size in any header, tag or chunk walk show up here.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "WAV.h"

namespace {

const std::string& inputPath() {
    static const std::string path = [] {
        std::string tmpl = (std::filesystem::temp_directory_path() / "fuzz-wav-XXXXXX").string();
        const int fd = mkstemp(tmpl.data());
        if (fd < 0)
            std::abort();
        close(fd);
        return tmpl;
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The MP4 walk reports unknown boxes on standard output, the FLAC pass
    // its state on standard error; neither is of interest here.
    if (!std::freopen("/dev/null", "w", stdout))
        return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        std::ofstream out(inputPath(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    for (bool widen : {false, true}) {
        WAV wav;
        wav.open(inputPath(), widen);
    }
    return 0;
}
