// Runs the test host (tests/host/quillon_host.py) inside a network namespace
// for one test and talks to it over its command channel: one line in, one
// reply line out ("discovery log" answers "OK N" and N lines).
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
            else if (key == "hex")
                e.hex = value;
        }
        out.push_back(e);
    }
    return out;
}

class HostProcess {
public:
    // Runs the host in the namespace netns (empty: the caller's) with these
    // switches.
    HostProcess(const std::string& netns, const std::vector<std::string>& switches)
    {
        std::vector<std::string> argv;
        if (!netns.empty())
            argv = {"ip", "netns", "exec", netns};
        argv.push_back(TEST_PYTHON);
        argv.push_back(TEST_HOST_DIR "/quillon_host.py");
        argv.insert(argv.end(), switches.begin(), switches.end());

        int toHost[2], fromHost[2];
        if (::pipe2(toHost, O_CLOEXEC) != 0)
            return;
        if (::pipe2(fromHost, O_CLOEXEC) != 0) {
            ::close(toHost[0]);
            ::close(toHost[1]);
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(toHost[0], 0);
            ::dup2(fromHost[1], 1);
            std::vector<char*> args;
            for (std::string& a : argv)
                args.push_back(a.data());
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        ::close(toHost[0]);
        ::close(fromHost[1]);
        in_ = toHost[1];
        out_ = fromHost[0];
        const std::string first = readLine(20000);
        if (first.rfind("PORT ", 0) == 0)
            tcpPort = static_cast<uint16_t>(std::atoi(first.c_str() + 5));
    }

    ~HostProcess()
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
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    bool started() const { return tcpPort != 0; }

    // The reply line, or "" when the host said nothing in time.
    std::string command(const std::string& line)
    {
        const std::string text = line + "\n";
        if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            return {};
        return readLine(20000);
    }

    // The host's record of what it received.
    std::vector<HostLogEntry> log()
    {
        const std::string reply = command("discovery log");
        if (reply.rfind("OK ", 0) != 0)
            return {};
        const int count = std::atoi(reply.c_str() + 3);
        std::vector<std::string> lines;
        for (int i = 0; i < count; ++i)
            lines.push_back(readLine(20000));
        return parseHostLog(lines);
    }

    // The entries of one kind ("discover", "identify", "target1", "sink",
    // ...); "sink" covers every sink query.
    std::vector<HostLogEntry> logOf(const std::string& kind)
    {
        std::vector<HostLogEntry> out;
        for (const HostLogEntry& e : log()) {
            if (e.kind == kind || (kind == "sink" && e.kind.rfind("sink", 0) == 0))
                out.push_back(e);
        }
        return out;
    }

    uint16_t tcpPort = 0;

private:
    // A hang guard only: every command answers at once.
    std::string readLine(int timeoutMs)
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

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string pending_;
};

}  // namespace disctest
