// Network namespaces for tests: a private network for the whole test process
// (only loopback, so nothing a test sends leaves the machine), and named
// namespaces joined by veth pairs for tests that need real links.
//
// They need root (CAP_SYS_ADMIN, CAP_NET_ADMIN). Where that is missing they
// return false with the reason, and the caller fails the test with it: a
// test that needs a namespace never skips silently.
#pragma once

#include <sched.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace netns {

// Runs a shell command; true when it exited with 0. Its output goes to the
// test's stderr so a failed set-up shows why.
inline bool sh(const std::string& command, std::string* why = nullptr)
{
    const int status = std::system((command + " 1>&2").c_str());
    if (status == 0)
        return true;
    if (why)
        *why = "command failed (status " + std::to_string(status) + "): " + command;
    return false;
}

// Moves the calling thread, and every thread and process it starts later,
// into a fresh network namespace with only loopback up. Call it before any
// thread is started (first thing in main or in the first test).
inline bool enterPrivateNetwork(std::string& why)
{
    if (::unshare(CLONE_NEWNET) != 0) {
        why = std::string("cannot make a private network namespace (unshare: ") + std::strerror(errno) +
              "); these tests need root";
        return false;
    }
    return sh("ip link set lo up", &why);
}

// A named namespace (ip netns) that is removed with the object. Processes
// run in it through prefix() ("ip netns exec NAME ").
class Namespace {
public:
    explicit Namespace(std::string name) : name_(std::move(name))
    {
        sh("ip netns del " + name_ + " 2>/dev/null || true");
        ok_ = sh("ip netns add " + name_, &why_) && sh("ip -n " + name_ + " link set lo up", &why_);
        if (!ok_)
            why_ += "; these tests need root and ip netns";
    }
    ~Namespace() { sh("ip netns del " + name_ + " 2>/dev/null || true"); }
    Namespace(const Namespace&) = delete;
    Namespace& operator=(const Namespace&) = delete;

    bool ok() const { return ok_; }
    const std::string& why() const { return why_; }
    const std::string& name() const { return name_; }
    std::string prefix() const { return "ip netns exec " + name_ + " "; }

    // Runs the calling thread inside this namespace until leave(). Sockets
    // made meanwhile stay in it.
    bool enter(std::string& why)
    {
        const std::string path = "/run/netns/" + name_;
        const int target = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (target < 0) {
            why = "cannot open " + path + ": " + std::strerror(errno);
            return false;
        }
        if (home_ < 0)
            home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const bool entered = ::setns(target, CLONE_NEWNET) == 0;
        if (!entered)
            why = std::string("setns into ") + name_ + ": " + std::strerror(errno);
        ::close(target);
        return entered;
    }
    void leave()
    {
        if (home_ >= 0) {
            (void)::setns(home_, CLONE_NEWNET);
            ::close(home_);
            home_ = -1;
        }
    }

private:
    std::string name_;
    std::string why_;
    bool ok_ = false;
    int home_ = -1;
};

// One veth pair between two namespaces, each end with a link-local address
// that is usable at once (nodad) and no address of the kernel's own.
// Example: link(a, "vA", "fe80::a", b, "vB", "fe80::b").
inline bool link(const Namespace& a, const std::string& ifA, const std::string& addrA, const Namespace& b,
                 const std::string& ifB, const std::string& addrB, std::string& why)
{
    const std::string na = a.name(), nb = b.name();
    return sh("ip link add " + ifA + " netns " + na + " type veth peer name " + ifB + " netns " + nb, &why) &&
           sh("ip -n " + na + " link set " + ifA + " addrgenmode none", &why) &&
           sh("ip -n " + nb + " link set " + ifB + " addrgenmode none", &why) &&
           sh("ip -n " + na + " link set " + ifA + " up", &why) &&
           sh("ip -n " + nb + " link set " + ifB + " up", &why) &&
           (addrA.empty() || sh("ip -n " + na + " -6 addr add " + addrA + "/64 dev " + ifA + " nodad", &why)) &&
           (addrB.empty() || sh("ip -n " + nb + " -6 addr add " + addrB + "/64 dev " + ifB + " nodad", &why));
}

}  // namespace netns
