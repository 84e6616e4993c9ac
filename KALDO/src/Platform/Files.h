// Whole-file reads and replacing writes for small settings files. Only
// regular files are opened, and opening never blocks.
#pragma once

#include "Buffer.h"

#include <cstdint>
#include <string>

namespace KALDO::Platform {

// The whole of a regular file of at most maxSize bytes into out. False for a
// missing file, anything that is not a regular file, a larger file or a
// short read; out is then unspecified.
bool readRegularFile(const std::string& path, uint64_t maxSize, Buffer& out);

// Writes bytes to a new file in the folder of path and renames it over path,
// so a failure at any step leaves the old file as it was. A folder that
// refuses new files gets the existing file overwritten in place instead,
// which keeps the old content when the disk is full but not on an I/O error
// half way. A path that names something other than a regular file, or a file
// the caller may not write (or that has no write permission at all), is
// refused. The folder must exist.
bool replaceFile(const std::string& path, const std::string& bytes);

}  // namespace KALDO::Platform
