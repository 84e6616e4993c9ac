// The temporary folder a test writes its fixtures in, and the independent
// tools (sox, flac, ffmpeg) that make some of them at test time; shared by
// the opening, tag and block reader tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fixture_keeper.h"

namespace audiotest {

// Removed with its files at the end; they are kept first where
// AUDIO_KEEP_FIXTURES asks for them.
class TempDir {
public:
    TempDir()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "audio-test-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr)
            ADD_FAILURE() << "mkdtemp failed";
        dir = tmpl;
    }
    ~TempDir()
    {
        digesttest::keepFixtures(dir);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string operator/(const std::string& name) const { return (dir / name).string(); }
    std::string write(const std::string& name, const std::string& bytes) const
    {
        const std::string p = *this / name;
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return p;
    }

private:
    std::filesystem::path dir;
};

// Runs a shell command with the tools' chatter discarded, of every part of
// a compound command; true on exit code 0.
inline bool run(const std::string& command)
{
    return std::system(("(" + command + ") >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace audiotest
