// A temporary file of the harness's own, made once per process, for parsers
// that read from a path.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fuzz {

// A new empty file in the temporary folder whose name begins with stem.
inline std::string makeTempFile(const char* stem)
{
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
    const int fd = mkstemp(tmpl.data());
    if (fd < 0)
        std::abort();
    close(fd);
    return tmpl;
}

inline void writeFile(const std::string& path, const uint8_t* data, size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace fuzz
