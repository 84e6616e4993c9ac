// Executable path from /proc/self/exe and the per-user configuration folder.
#include "Platform/Paths.h"

#include <cstdlib>
#include <unistd.h>
#include <vector>

namespace KALDO::Platform {

namespace {

// readlink cuts silently, so the buffer grows until the path fits.
constexpr size_t FIRST_PATH_BUFFER = 32;
constexpr size_t PATH_BUFFER_LIMIT = 1 << 20;

}  // namespace

std::string executablePath()
{
    std::vector<char> buffer(FIRST_PATH_BUFFER);
    while (buffer.size() <= PATH_BUFFER_LIMIT) {
        const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n <= 0)
            return {};
        if (static_cast<size_t>(n) < buffer.size())
            return std::string(buffer.data(), static_cast<size_t>(n));
        buffer.resize(buffer.size() * 2);
    }
    return {};
}

std::string applicationDataFolder()
{
    // Relative values are ignored, as the XDG base directory rules ask.
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config != nullptr && config[0] == '/')
        return config;
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/')
        return std::string(home) + "/.config";
    return {};
}

}  // namespace KALDO::Platform
