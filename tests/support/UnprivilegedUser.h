// Acting as an ordinary user, for tests of what a folder refuses. Root passes
// every permission check (a folder of mode 555 still takes root's new files),
// so such a test switches the effective user and group of the whole process
// to an unprivileged id for the steps it checks, and back afterwards.
//
// Switching needs root. Where it fails, or the folder still takes a new file,
// the helpers return false with the reason and the caller fails the test with
// it: such a test never skips silently.
#pragma once

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace unprivileged {

// "nobody" on Debian; only the numbers matter, no account needs to exist.
constexpr uid_t USER = 65534;
constexpr gid_t GROUP = 65534;

// Why these tests cannot run without root.
inline std::string needsRoot()
{
    return "this test needs root: it sets up files of root's and of uid " + std::to_string(USER) +
           " and then acts as that user, because root's own writes pass the permission checks it is about";
}

// Whether the set-up of such a test can run; false with the reason otherwise.
inline bool runsAsRoot(std::string& why)
{
    if (geteuid() == 0)
        return true;
    why = needsRoot();
    return false;
}

// While it lives, the process's files are made and opened as USER.
class AsUser {
public:
    AsUser() : uid_(geteuid()), gid_(getegid()), dumpable_(prctl(PR_GET_DUMPABLE) == 1)
    {
        if (setegid(GROUP) != 0) {
            why_ = failure("setegid");
            return;
        }
        if (seteuid(USER) != 0) {
            why_ = failure("seteuid");
            restore();
            return;
        }
        ok_ = true;
    }
    ~AsUser()
    {
        if (ok_)
            restore();
    }
    AsUser(const AsUser&) = delete;
    AsUser& operator=(const AsUser&) = delete;

    bool ok() const { return ok_; }
    const std::string& why() const { return why_; }

private:
    static std::string failure(const char* call)
    {
        return std::string("cannot act as uid ") + std::to_string(USER) + " (" + call + ": " + std::strerror(errno) +
               "); " + needsRoot();
    }

    void restore()
    {
        // The user first: only root may set the group back.
        if (seteuid(uid_) != 0 || setegid(gid_) != 0)
            std::abort();  // the rest of the run would not be root any more
        // The switch cleared the process's dumpable flag, which core dumps
        // and a debugger attaching to the test need.
        if (dumpable_)
            prctl(PR_SET_DUMPABLE, 1);
    }

    uid_t uid_;
    gid_t gid_;
    bool dumpable_;
    bool ok_ = false;
    std::string why_;
};

// Whether folder refuses a new file to the current user, which is what the
// test set up; false with the reason when it took one (which is removed).
inline bool refusesNewFiles(const std::string& folder, std::string& why)
{
    const std::string probe = folder + "/.probe";
    const int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EACCES || errno == EPERM))
        return true;
    if (fd >= 0) {
        close(fd);
        unlink(probe.c_str());
        why = "the folder " + folder + " still takes new files from uid " + std::to_string(geteuid()) +
              "; the test cannot make it refuse them";
    } else {
        why = "probing " + folder + " for new files failed (" + std::string(std::strerror(errno)) + ")";
    }
    return false;
}

}  // namespace unprivileged
