// Programs a discovery test starts beside the client, in network namespaces:
// the test host (tests/host/quillon_host.py) and small peers of the tests'
// own, each steered by lines on its stdin and stdout.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace disctest {

// One datagram the host received, from its "discovery log".
struct HostLogEntry {
    double ms = 0;  // CLOCK_MONOTONIC, as the client's clock
    std::string from;
    std::string to;
    std::string kind;
    std::string cmd;
    std::string param;
    std::string state;
    double lateMs = -1;  // how long after it was due the first reply left; -1: none left
    std::string hex;
};

inline std::vector<HostLogEntry> parseHostLog(const std::vector<std::string>& lines)
{
    std::vector<HostLogEntry> out;
    for (const std::string& line : lines) {
        HostLogEntry e;
        std::istringstream words(line);
        std::string word;
        while (words >> word) {
            const size_t eq = word.find('=');
            if (eq == std::string::npos)
                continue;
            const std::string key = word.substr(0, eq), value = word.substr(eq + 1);
            if (key == "t")
                e.ms = std::strtod(value.c_str(), nullptr);
            else if (key == "from")
                e.from = value;
            else if (key == "to")
                e.to = value;
            else if (key == "kind")
                e.kind = value;
            else if (key == "cmd")
                e.cmd = value;
            else if (key == "param")
                e.param = value;
            else if (key == "state")
                e.state = value;
            else if (key == "late")
                e.lateMs = value == "-" ? -1 : std::strtod(value.c_str(), nullptr);
            else if (key == "hex")
                e.hex = value;
        }
        out.push_back(e);
    }
    return out;
}

// Whether any first reply in the record left boundMs or more after it was
// due: the host itself ran late, as a busy machine makes it.
inline bool answeredLate(const std::vector<HostLogEntry>& entries, double boundMs)
{
    for (const HostLogEntry& e : entries) {
        if (e.lateMs >= boundMs)
            return true;
    }
    return false;
}

// A program the test starts (in a namespace when netns is given) and
// steers over its stdin and stdout, one line at a time.
class PeerProcess {
public:
    PeerProcess(const std::string& netns, std::vector<std::string> command)
    {
        std::vector<std::string> argv;
        if (!netns.empty())
            argv = {"ip", "netns", "exec", netns};
        argv.insert(argv.end(), command.begin(), command.end());

        int toPeer[2], fromPeer[2];
        if (::pipe2(toPeer, O_CLOEXEC) != 0)
            return;
        if (::pipe2(fromPeer, O_CLOEXEC) != 0) {
            ::close(toPeer[0]);
            ::close(toPeer[1]);
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(toPeer[0], 0);
            ::dup2(fromPeer[1], 1);
            std::vector<char*> args;
            for (std::string& a : argv)
                args.push_back(a.data());
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        ::close(toPeer[0]);
        ::close(fromPeer[1]);
        in_ = toPeer[1];
        out_ = fromPeer[0];
    }

    // Closing its stdin ends the peer; one that lingers is killed.
    ~PeerProcess()
    {
        if (in_ >= 0) {
            (void)!::write(in_, "quit\n", 5);
            ::close(in_);
        }
        if (pid_ > 0) {
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            int status = 0;
            while (::waitpid(pid_, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > end) {
                    ::kill(pid_, SIGKILL);
                    ::waitpid(pid_, &status, 0);
                    break;
                }
                ::usleep(10000);
            }
        }
        if (out_ >= 0)
            ::close(out_);
    }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // The reply line, or "" when the peer said nothing in time.
    std::string command(const std::string& line)
    {
        const std::string text = line + "\n";
        if (in_ < 0 || ::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            return {};
        return readLine();
    }

    // A reply of "OK N" and N lines: the N lines.
    std::vector<std::string> lines(const std::string& line)
    {
        const std::string reply = command(line);
        std::vector<std::string> out;
        if (reply.rfind("OK ", 0) != 0)
            return out;
        const int count = std::atoi(reply.c_str() + 3);
        for (int i = 0; i < count; ++i)
            out.push_back(readLine());
        return out;
    }

    // A hang guard only: every command answers at once.
    std::string readLine(int timeoutMs = 20000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const size_t nl = pending_.find('\n');
            if (nl != std::string::npos) {
                std::string line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || out_ < 0)
                return {};
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char chunk[4096];
            const ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0)
                return {};
            pending_.append(chunk, static_cast<size_t>(n));
        }
    }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string pending_;
};

// The test host with its switches.
class HostProcess : public PeerProcess {
public:
    HostProcess(const std::string& netns, const std::vector<std::string>& switches)
        : PeerProcess(netns, withHost(switches))
    {
        const std::string first = readLine();
        if (first.rfind("PORT ", 0) == 0)
            tcpPort = static_cast<uint16_t>(std::atoi(first.c_str() + 5));
    }

    bool started() const { return tcpPort != 0; }

    // The host's record of what it received.
    std::vector<HostLogEntry> log() { return parseHostLog(lines("discovery log")); }

    // The record once it holds at least count datagrams: the host reads its
    // socket on a thread of its own, and on a busy machine it may not yet
    // have read what the client sent last. After a few seconds without them,
    // the record as it is.
    std::vector<HostLogEntry> logOnce(size_t count)
    {
        const std::vector<std::string> waited = lines("discovery waitlog " + std::to_string(count) + " 5");
        return waited.empty() && count != 0 ? log() : parseHostLog(waited);
    }

    // The entries of one kind ("discover", "identify", "target1", "sink",
    // ...); "sink" covers every sink query.
    std::vector<HostLogEntry> logOf(const std::string& kind) { return ofKind(log(), kind); }

    static std::vector<HostLogEntry> ofKind(const std::vector<HostLogEntry>& entries, const std::string& kind)
    {
        std::vector<HostLogEntry> out;
        for (const HostLogEntry& e : entries) {
            if (e.kind == kind || (kind == "sink" && e.kind.rfind("sink", 0) == 0))
                out.push_back(e);
        }
        return out;
    }

    uint16_t tcpPort = 0;

private:
    static std::vector<std::string> withHost(const std::vector<std::string>& switches)
    {
        std::vector<std::string> argv = {TEST_PYTHON, TEST_HOST_DIR "/quillon_host.py"};
        argv.insert(argv.end(), switches.begin(), switches.end());
        return argv;
    }
};

}  // namespace disctest
