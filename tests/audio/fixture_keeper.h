// Keeps the files a test wrote when AUDIO_KEEP_FIXTURES names a folder: each
// goes to FOLDER/<digest of its bytes>/<its name>, so one run of the suite
// leaves every fixture it opened, under the name that gives its title, for
// audio_digest to describe with two builds of the readers.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "sha256.h"

namespace digesttest {

inline void keepFixtures(const std::filesystem::path& dir)
{
    const char* keep = std::getenv("AUDIO_KEEP_FIXTURES");
    if (keep == nullptr || *keep == '\0') return;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        if (!entry.is_regular_file(ec)) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::filesystem::path to = std::filesystem::path(keep) / Sha256::of(bytes).substr(0, 16);
        std::filesystem::create_directories(to, ec);
        std::filesystem::copy_file(entry.path(), to / entry.path().filename(),
                                   std::filesystem::copy_options::skip_existing, ec);
    }
}

}  // namespace digesttest
