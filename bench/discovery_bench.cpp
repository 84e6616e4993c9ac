// Time of whole discoveries (findTargets, then findSinks, as the dialog runs
// them) against the test host in network namespaces. Needs root.
//
//   discovery_bench [RUNS]
//
// Three set-ups, each timed RUNS times (default 10): loopback only (a host
// on ::1 in the client's namespace), one veth link with one host, one veth
// link with ten hosts. Printed beside each: the listening windows alone
// (passes x interfaces x 30 ms), so what is left is the per-host exchanges.
//
// Then a machine with many links, as one that runs containers has: 10, 24,
// 25, 80 and 200 veth links, a host on ::1 and one behind the last link, with
// the raw copy (as root with the packet library) and without it. For a slow
// packet library, put the tests' stand-in first on the library path as
// libpcap.so.0.8 and set FAKE_PCAP_SLOW="open,close" in milliseconds.
#include "DiscoveryNet.h"
#include "HostProcess.h"
#include "stats.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Setup {
    const char* name;
    int links;     // 0 or 1
    int hosts;     // on the link, or on ::1 without one
};

struct ManyLinks {
    const char* name;
    int links;
    bool raw;
};

// The figures of several whole discoveries from one namespace.
struct Timed {
    std::vector<double> targets;
    std::vector<double> totals;
    size_t sinks = 0;
};

bool timeRuns(netns::Namespace& client, const SORVANE::FindConfig& config, int runs, Timed& out)
{
    for (int i = 0; i < runs; ++i) {
        const disctest::RunResult r = disctest::discoverFrom(client, config);
        if (!r.why.empty() || !r.opened || !r.targetsOk || !r.sinksOk) {
            std::fprintf(stderr, "run failed: %s\n", r.why.c_str());
            return false;
        }
        out.targets.push_back(r.targetsMs);
        out.totals.push_back(r.totalMs);
        out.sinks = r.sinks.size();
    }
    return true;
}

bool runSetup(const Setup& setup, int runs)
{
    netns::Namespace client(netns::uniqueName("dbc"));
    netns::Namespace far(netns::uniqueName("dbh"));
    if (!client.ok() || !far.ok()) {
        std::fprintf(stderr, "%s\n", (client.ok() ? far.why() : client.why()).c_str());
        return false;
    }
    std::string why;
    std::vector<std::unique_ptr<disctest::HostProcess>> hosts;
    if (setup.links == 0) {
        hosts.push_back(std::make_unique<disctest::HostProcess>(
            client.name(), std::vector<std::string>{"--bind", "::1", "--port", "0"}));
    } else {
        if (!netns::link(client, "vC", "fe80::c", far, "vH", "", why)) {
            std::fprintf(stderr, "%s\n", why.c_str());
            return false;
        }
        for (int i = 0; i < setup.hosts; ++i) {
            char address[32];
            std::snprintf(address, sizeof address, "fe80::b%x", i + 1);
            if (!netns::addAddress(far, "vH", address, why)) {
                std::fprintf(stderr, "%s\n", why.c_str());
                return false;
            }
            hosts.push_back(std::make_unique<disctest::HostProcess>(
                far.name(), std::vector<std::string>{"--bind", std::string(address) + "%vH", "--port", "0"}));
        }
    }
    for (const auto& host : hosts) {
        if (!host->started()) {
            std::fprintf(stderr, "a test host did not start\n");
            return false;
        }
    }

    // Interfaces the client listens on: ::1, and the link's address.
    const int interfaces = 1 + setup.links;
    const double windows = 2 * interfaces * 30.0;
    Timed timed;
    if (!timeRuns(client, disctest::controllerConfig(), runs, timed))
        return false;
    const bench::Spread whole = bench::spreadOf(timed.totals);
    std::printf("%-28s hosts %2d sinks %2zu  findTargets median %7.1f ms  whole median %7.1f ms"
                "  (min %7.1f, max %7.1f)  windows alone %5.0f ms\n",
                setup.name, setup.hosts, timed.sinks, bench::spreadOf(timed.targets).median, whole.median, whole.least,
                whole.most, windows);
    return true;
}

// A host on ::1 and one behind the last of many links.
bool runManyLinks(const ManyLinks& setup, int runs)
{
    netns::Namespace client(netns::uniqueName("dmlc"));
    netns::Namespace far(netns::uniqueName("dmlh"));
    if (!client.ok() || !far.ok()) {
        std::fprintf(stderr, "%s\n", (client.ok() ? far.why() : client.why()).c_str());
        return false;
    }
    std::string why;
    const std::string last = "h" + std::to_string(setup.links);
    if (!netns::manyLinks(client, "c", far, "h", setup.links, why) || !netns::addAddress(far, last, "fe80::b", why)) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return false;
    }
    disctest::HostProcess near(client.name(), {"--bind", "::1", "--port", "0", "--name", "Near"});
    disctest::HostProcess behind(far.name(), {"--bind", "fe80::b%" + last, "--port", "0", "--name", "Behind"});
    if (!near.started() || !behind.started()) {
        std::fprintf(stderr, "a test host did not start\n");
        return false;
    }
    SORVANE::FindConfig config = disctest::controllerConfig();
    config.useRaw = setup.raw ? 1 : 0;
    Timed timed;
    if (!timeRuns(client, config, runs, timed))
        return false;
    const bench::Spread whole = bench::spreadOf(timed.totals);
    std::printf("%-28s sinks %2zu  findTargets median %7.1f ms  whole median %7.1f ms  (min %7.1f, max %7.1f)\n",
                setup.name, timed.sinks, bench::spreadOf(timed.targets).median, whole.median, whole.least, whole.most);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const Setup setups[] = {
        {"loopback only", 0, 1},
        {"one link, one host", 1, 1},
        {"one link, ten hosts", 1, 10},
    };
    for (const Setup& setup : setups) {
        if (!runSetup(setup, runs))
            return 1;
    }
    const ManyLinks many[] = {
        {"10 links, raw copy", 10, true},   {"10 links, UDP alone", 10, false},
        {"24 links, raw copy", 24, true},   {"25 links, raw copy", 25, true},
        {"80 links, raw copy", 80, true},   {"80 links, UDP alone", 80, false},
        {"200 links, raw copy", 200, true}, {"200 links, UDP alone", 200, false},
    };
    for (const ManyLinks& setup : many) {
        if (!runManyLinks(setup, runs))
            return 1;
    }
    return 0;
}
