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
#include <net/if.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

// A name no other test process uses at the same time: ctest runs tests in
// parallel, each in its own process. Keep stem short for interface names
// (at most 15 bytes in all).
inline std::string uniqueName(const std::string& stem)
{
    return stem + std::to_string(::getpid());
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

    // Runs "ip -n NAME " followed by args.
    bool ip(const std::string& args, std::string& why) const { return sh("ip -n " + name_ + " " + args, &why); }

    // The index of an interface of this namespace, 0 when there is none.
    unsigned indexOf(const std::string& interfaceName)
    {
        if (home_ >= 0)  // the calling thread is inside already
            return ::if_nametoindex(interfaceName.c_str());
        std::string why;
        if (!enter(why))
            return 0;
        const unsigned index = ::if_nametoindex(interfaceName.c_str());
        leave();
        return index;
    }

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
        const bool fresh = home_ < 0;
        if (fresh)
            home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const bool entered = ::setns(target, CLONE_NEWNET) == 0;
        if (!entered) {
            why = std::string("setns into ") + name_ + ": " + std::strerror(errno);
            if (fresh && home_ >= 0) {
                ::close(home_);
                home_ = -1;
            }
        }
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

// Runs the calling thread inside a namespace for the life of the object.
class Inside {
public:
    explicit Inside(Namespace& ns) : ns_(ns) { ok_ = ns_.enter(why_); }
    ~Inside()
    {
        if (ok_)
            ns_.leave();
    }
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;

    bool ok() const { return ok_; }
    const std::string& why() const { return why_; }

private:
    Namespace& ns_;
    std::string why_;
    bool ok_ = false;
};

// An IPv6 address usable at once (nodad) on an interface of the namespace.
inline bool addAddress(const Namespace& ns, const std::string& interfaceName, const std::string& address,
                       std::string& why)
{
    return ns.ip("-6 addr add " + address + "/64 dev " + interfaceName + " nodad", why);
}

// One veth pair between two namespaces, each end with a link-local address
// that is usable at once (nodad) and no address of the kernel's own.
// Example: link(a, "vA", "fe80::a", b, "vB", "fe80::b").
inline bool link(const Namespace& a, const std::string& ifA, const std::string& addrA, const Namespace& b,
                 const std::string& ifB, const std::string& addrB, std::string& why)
{
    return sh("ip link add " + ifA + " netns " + a.name() + " type veth peer name " + ifB + " netns " + b.name(),
              &why) &&
           a.ip("link set " + ifA + " addrgenmode none", why) && b.ip("link set " + ifB + " addrgenmode none", why) &&
           a.ip("link set " + ifA + " up", why) && b.ip("link set " + ifB + " up", why) &&
           (addrA.empty() || addAddress(a, ifA, addrA, why)) && (addrB.empty() || addAddress(b, ifB, addrB, why));
}

// As a machine that runs containers has them: count veth links from a to b,
// a's ends named <stemA>1 ... <stemA>N, each with the link-local address
// fe80::c:<i in hex> (nodad), b's ends <stemB>1 ... up without an address.
// Made through "ip -batch", since a few thousand ip commands one by one
// take far longer than the links themselves.
inline bool manyLinks(const Namespace& a, const std::string& stemA, const Namespace& b, const std::string& stemB,
                      int count, std::string& why)
{
    const std::string base = "/tmp/netns-links-" + std::to_string(::getpid()) + "-" + a.name();
    std::string create, sideA, sideB;
    for (int i = 1; i <= count; ++i) {
        const std::string n = std::to_string(i);
        char address[32];
        std::snprintf(address, sizeof address, "fe80::c:%x", static_cast<unsigned>(i));
        create += "link add " + stemA + n + " netns " + a.name() + " type veth peer name " + stemB + n + " netns " +
                  b.name() + "\n";
        sideA += "link set " + stemA + n + " addrgenmode none\nlink set " + stemA + n + " up\naddr add " + address +
                 "/64 dev " + stemA + n + " nodad\n";
        sideB += "link set " + stemB + n + " addrgenmode none\nlink set " + stemB + n + " up\n";
    }
    const auto write = [&](const std::string& path, const std::string& text) {
        FILE* f = std::fopen(path.c_str(), "w");
        if (f == nullptr) {
            why = "cannot write " + path + ": " + std::strerror(errno);
            return false;
        }
        const bool whole = std::fwrite(text.data(), 1, text.size(), f) == text.size();
        return std::fclose(f) == 0 && whole;
    };
    const bool ok = write(base + ".links", create) && write(base + ".a", sideA) && write(base + ".b", sideB) &&
                    sh("ip -batch " + base + ".links", &why) && a.ip("-batch " + base + ".a", why) &&
                    b.ip("-batch " + base + ".b", why);
    for (const char* suffix : {".links", ".a", ".b"})
        std::remove((base + suffix).c_str());
    return ok;
}

// A veth pair with both ends inside one namespace (made there, so the names
// never meet the root namespace's), no address of the kernel's own, both
// ends down.
inline bool vethPair(const Namespace& ns, const std::string& ifA, const std::string& ifB, std::string& why)
{
    return ns.ip("link add " + ifA + " type veth peer name " + ifB, why) &&
           ns.ip("link set " + ifA + " addrgenmode none", why) && ns.ip("link set " + ifB + " addrgenmode none", why);
}

}  // namespace netns
