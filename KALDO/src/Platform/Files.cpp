// Settings file access over open/read/write/rename.
#include "Platform/Files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace KALDO::Platform {

namespace {

constexpr int TEMP_NAME_ATTEMPTS = 100;

// The C string a path becomes must be the whole path.
bool usablePath(const std::string& path)
{
    return !path.empty() && path.find('\0') == std::string::npos;
}

bool writeAllAt(int fd, const char* data, size_t size, off_t offset)
{
    while (size > 0) {
        const ssize_t n = pwrite(fd, data, size, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

bool cutTo(int fd, off_t size)
{
    return ftruncate(fd, size) == 0;
}

std::string folderOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// A new, empty file beside target; -1 when none can be made.
int createTemporary(const std::string& target, std::string& name)
{
    static std::atomic<unsigned> counter{0};
    const std::string stem = folderOf(target) + ".settings-" + std::to_string(getpid()) + "-";
    for (int attempt = 0; attempt < TEMP_NAME_ATTEMPTS; ++attempt) {
        name = stem + std::to_string(counter++) + ".tmp";
        const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// Errors of creating a file that mean the folder takes no new entries from
// this user (its permissions, an immutable folder, a read-only mount), as
// opposed to a full disk or a missing folder.
bool refusedByFolder(int error)
{
    return error == EACCES || error == EPERM || error == EROFS;
}

// Overwrites a regular file with bytes, for a folder that takes no new file to
// rename over it. The part beyond the old end is written first, so a full disk
// or a size limit fails the save before any old byte changes; the file is then
// cut back and holds its old content. Only a failure after that (an I/O error
// while overwriting blocks the file already has, or in the sync) leaves the
// new bytes as far as they got, with old ones behind them.
bool rewriteInPlace(const std::string& target, const std::string& bytes)
{
    const int fd = open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return false;
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    const off_t oldSize = ok ? st.st_size : 0;
    const auto newSize = static_cast<off_t>(bytes.size());
    if (ok && newSize > oldSize) {
        ok = writeAllAt(fd, bytes.data() + oldSize, static_cast<size_t>(newSize - oldSize), oldSize);
        if (!ok)
            cutTo(fd, oldSize);  // the save has failed either way
    }
    ok = ok && writeAllAt(fd, bytes.data(), static_cast<size_t>(std::min(oldSize, newSize)), 0);
    ok = ok && (newSize >= oldSize || cutTo(fd, newSize));
    ok = ok && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    return ok;
}

}  // namespace

bool readRegularFile(const std::string& path, uint64_t maxSize, Buffer& out)
{
    if (!usablePath(path))
        return false;
    // O_NONBLOCK: a FIFO must not hang the open; it is refused below.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return false;
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
              static_cast<uint64_t>(st.st_size) <= maxSize;
    if (ok) {
        const auto size = static_cast<uint64_t>(st.st_size);
        out.resize(size);
        uint64_t done = 0;
        while (ok && done < size) {
            const ssize_t n = read(fd, out.data() + done, size - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                ok = false;  // an error, or the file shrank under us
            else
                done += static_cast<uint64_t>(n);
        }
    }
    close(fd);
    return ok;
}

bool replaceFile(const std::string& path, const std::string& bytes)
{
    if (!usablePath(path))
        return false;
    // Writing through a symbolic link replaces the file it points to, as an
    // ordinary write would, not the link.
    std::string target = path;
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char* resolved = realpath(path.c_str(), nullptr);
        if (resolved == nullptr)
            return false;
        target = resolved;
        std::free(resolved);
    }
    const bool exists = stat(target.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode))
        return false;
    // The rename would replace a file the user may not write as long as the
    // folder allows it; such a file is left alone. A file without any write
    // bit counts as read-only for the superuser too, who may write anything.
    if (exists && ((st.st_mode & 0222) == 0 || faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0))
        return false;

    std::string temporary;
    const int fd = createTemporary(target, temporary);
    if (fd < 0) {
        // A shared folder may refuse new files while the user may still write
        // the file itself: then the file is written in place. Any other
        // failure (a full disk among them) leaves the file alone.
        return exists && refusedByFolder(errno) && rewriteInPlace(target, bytes);
    }
    bool ok = true;
    if (exists)
        ok = fchmod(fd, st.st_mode & 07777) == 0;
    ok = ok && writeAllAt(fd, bytes.data(), bytes.size(), 0);
    ok = ok && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    ok = ok && rename(temporary.c_str(), target.c_str()) == 0;
    if (!ok)
        unlink(temporary.c_str());
    return ok;
}

}  // namespace KALDO::Platform
