// Whole discoveries between network namespaces joined by veth links: the
// multicast request on the link, the sinks of many hosts on several links
// and on ::1, the broadcast copy seen on the far side of a link, hostile
// hosts beside good ones, the cap on sink queries, and a machine with
// hundreds of links.
#include "DiscoveryNet.h"
#include "FrameCheck.h"
#include "HostProcess.h"
#include "RawFrame.h"
#include "loopback_peer.h"

#include "Platform/PacketLibrary.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

using namespace SORVANE;
using disctest::discoverFrom;
using disctest::HostLogEntry;
using disctest::HostProcess;
using disctest::PeerProcess;
using disctest::RunResult;

namespace {

std::vector<std::string> hostAt(const std::string& bind, std::vector<std::string> switches = {})
{
    std::vector<std::string> all = {"--bind", bind, "--port", "0"};
    all.insert(all.end(), switches.begin(), switches.end());
    return all;
}

// Namespaces by role, each removed with the object.
struct Namespaces {
    explicit Namespaces(const std::vector<std::string>& stems)
    {
        for (const std::string& stem : stems)
            byName[stem] = std::make_unique<netns::Namespace>(netns::uniqueName(stem));
    }
    netns::Namespace& operator[](const std::string& stem) { return *byName.at(stem); }
    // Empty when every namespace stands, else why not.
    std::string why() const
    {
        for (const auto& [stem, ns] : byName) {
            if (!ns->ok())
                return ns->why();
        }
        return {};
    }
    std::map<std::string, std::unique_ptr<netns::Namespace>> byName;
};

// Starts every host; fails the test when one does not come up.
std::vector<std::unique_ptr<HostProcess>> startHosts(
    const std::vector<std::pair<netns::Namespace*, std::vector<std::string>>>& specs)
{
    std::vector<std::unique_ptr<HostProcess>> hosts;
    for (const auto& [ns, switches] : specs) {
        hosts.push_back(std::make_unique<HostProcess>(ns->name(), switches));
        EXPECT_TRUE(hosts.back()->started()) << "a test host did not start in " << ns->name() << " with "
                                             << switches[1];
    }
    return hosts;
}

// A client namespace joined to a far one by many links (c1 to cN, h1 to hN),
// a host "Near" on the client's ::1 and the far hosts behind the links they
// name, kept for as long as the rows need as many links.
struct LinkedMachine {
    // Empty once it stands with that many links, else why not.
    std::string make(const std::string& namesFrom, int count, const std::vector<std::pair<int, std::string>>& farHosts)
    {
        if (count == links)
            return {};
        stem = namesFrom;
        hosts.clear();
        ns.reset();  // before the new ones take the same names
        links = 0;
        ns = std::make_unique<Namespaces>(std::vector<std::string>{stem + "c", stem + "h"});
        std::string why = ns->why();
        if (!why.empty() || !netns::manyLinks(client(), "c", far(), "h", count, why))
            return why;
        std::vector<std::pair<netns::Namespace*, std::vector<std::string>>> specs = {
            {&client(), hostAt("::1", {"--name", "Near"})}};
        for (size_t i = 0; i < farHosts.size(); ++i) {
            const std::string link = "h" + std::to_string(farHosts[i].first);
            const std::string address = "fe80::b" + std::to_string(i + 1);
            if (!netns::addAddress(far(), link, address, why))
                return why;
            specs.push_back({&far(), hostAt(address + "%" + link, {"--name", farHosts[i].second})});
        }
        hosts = startHosts(specs);
        for (const auto& host : hosts) {
            if (!host->started())
                return "a test host did not start";
        }
        links = count;
        return {};
    }
    netns::Namespace& client() { return (*ns)[stem + "c"]; }
    netns::Namespace& far() { return (*ns)[stem + "h"]; }

    std::string stem;
    std::unique_ptr<Namespaces> ns;
    std::vector<std::unique_ptr<HostProcess>> hosts;
    int links = 0;
};

// The socket tests' stand-in packet library, loaded where the discovery
// loads it, so that both see one device list and one record of the frames.
struct StandInPcap {
    StandInPcap()
    {
        module = ::dlopen(FAKE_PCAP_PATH, RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr)
            return;
        configure = reinterpret_cast<Configure>(::dlsym(module, "fake_pcap_configure"));
        behave = reinterpret_cast<Behave>(::dlsym(module, "fake_pcap_behave"));
        listings = reinterpret_cast<Count>(::dlsym(module, "fake_pcap_listings"));
        sent = reinterpret_cast<Text>(::dlsym(module, "fake_pcap_sent"));
        sentOn = reinterpret_cast<Text>(::dlsym(module, "fake_pcap_sent_on"));
        KALDO::Platform::setPacketLibraryNames({FAKE_PCAP_PATH});
    }
    ~StandInPcap()
    {
        KALDO::Platform::setPacketLibraryNames({});
        if (module != nullptr)
            ::dlclose(module);
    }
    StandInPcap(const StandInPcap&) = delete;
    StandInPcap& operator=(const StandInPcap&) = delete;
    bool ok() const { return configure && behave && listings && sent && sentOn; }
    // "any" and the links c1 to cN, as the library lists them.
    void offerLinks(int links) const
    {
        std::string devices = "any";
        for (int link = 1; link <= links; ++link)
            devices += ",c" + std::to_string(link);
        configure(devices.c_str(), 0, 0, 0);
    }

    using Configure = void (*)(const char* devices, int failList, int failOpen, int failSend);
    using Behave = void (*)(int openMs, int closeMs, int wire);
    using Count = int (*)();
    using Text = const char* (*)();
    void* module = nullptr;
    Configure configure = nullptr;
    Behave behave = nullptr;
    Count listings = nullptr;
    Text sent = nullptr;
    Text sentOn = nullptr;
};

// Where a link appears out of its round in the order the raw copies went
// out (names separated by spaces), or empty: no link may get a second copy
// before every link has had one.
std::string outOfRound(const std::string& sentOn, int links, const std::string& stem = "c")
{
    std::map<std::string, int> copies;
    for (int link = 1; link <= links; ++link)
        copies[stem + std::to_string(link)] = 0;
    std::istringstream order(sentOn);
    int position = 0;
    for (std::string link; order >> link;) {
        ++position;
        int& mine = copies[link];
        for (const auto& [other, count] : copies) {
            if (count < mine)
                return "copy " + std::to_string(position) + " is the second on " + link + " before one on " + other;
        }
        ++mine;
    }
    return {};
}

}  // namespace

TEST(DiscoveryLink, MulticastRequestReachesTheHostAndItsReplyIsKeyedByItsLinkLocalSource)
{
    Namespaces ns({"dmc", "dmh"});
    ASSERT_EQ(ns.why(), "");
    std::string why;
    ASSERT_TRUE(netns::link(ns["dmc"], "vC", "fe80::c", ns["dmh"], "vH", "fe80::b", why)) << why;
    auto hosts = startHosts({{&ns["dmh"], hostAt("fe80::b%vH", {"--name", "Far"})}});
    ASSERT_FALSE(HasFailure());

    const RunResult run = discoverFrom(ns["dmc"], disctest::controllerConfig());
    ASSERT_EQ(run.why, "");
    ASSERT_TRUE(run.opened && run.targetsOk && run.sinksOk);

    const uint32_t scope = ns["dmc"].indexOf("vC");
    ASSERT_NE(scope, 0u);
    ASSERT_EQ(run.targets.size(), 1u);
    const auto& [key, info] = *run.targets.begin();
    EXPECT_EQ(key, loopback::endpoint("fe80::b", DISCOVERY_PORT, scope));
    EXPECT_EQ(info.name, "Far");
    EXPECT_EQ(info.product, 1u);

    // On the host's side: requests to the all-nodes group on the link, all
    // from one link-local source endpoint, then unicast to the host.
    std::set<std::string> sources;
    size_t discovers = 0;
    for (const HostLogEntry& e : hosts[0]->log()) {
        sources.insert(e.from);
        if (e.kind == "discover") {
            ++discovers;
            EXPECT_EQ(e.hex, "64001000000000000000000000000000");
            EXPECT_EQ(e.to.rfind("[ff02::1%", 0), 0u) << e.to;
        } else {
            EXPECT_EQ(e.to.rfind("[fe80::b%", 0), 0u) << e.to;
        }
    }
    EXPECT_GE(discovers, 2u);
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources.begin()->rfind("[fe80::c%", 0), 0u) << *sources.begin();
}

TEST(DiscoveryLink, ListsEverySinkOfEveryHostOncePerLink)
{
    Namespaces ns({"dlc", "dl1", "dl2", "dl3"});
    ASSERT_EQ(ns.why(), "");
    netns::Namespace& client = ns["dlc"];
    std::string why;
    ASSERT_TRUE(netns::link(client, "vC1", "fe80::c1", ns["dl1"], "vH1", "fe80::11", why)) << why;
    ASSERT_TRUE(netns::link(client, "vC2", "fe80::c2", ns["dl2"], "vH2", "fe80::21", why)) << why;
    // One host reached over two links, with the same address on both.
    ASSERT_TRUE(netns::link(client, "vC3", "fe80::c3", ns["dl3"], "vH3", "fe80::3", why)) << why;
    ASSERT_TRUE(netns::link(client, "vC4", "fe80::c4", ns["dl3"], "vH4", "fe80::3", why)) << why;
    for (const char* a : {"fe80::12", "fe80::13", "fe80::14", "fe80::15"})
        ASSERT_TRUE(netns::addAddress(ns["dl1"], "vH1", a, why)) << why;
    for (const char* a : {"fe80::22", "fe80::23", "fe80::24", "fe80::25"})
        ASSERT_TRUE(netns::addAddress(ns["dl2"], "vH2", a, why)) << why;

    netns::Namespace* l1 = &ns["dl1"];
    netns::Namespace* l2 = &ns["dl2"];
    auto hosts = startHosts({
        {&client, hostAt("::1", {"--name", "Loop"})},
        {l1, hostAt("fe80::11%vH1", {"--name", "NoModes", "--mode-mask", "0:4", "--sink", "1:5001"})},
        {l1, hostAt("fe80::12%vH1", {"--name", "Pair", "--sink", "1:5101:1:Left", "--sink", "2:5102:1:Right"})},
        {l1, hostAt("fe80::13%vH1", {"--name", "Odd", "--product", "0", "--presence", "0a", "--sink", "1:5201:1:One",
                                     "--sink", "2:5202:1:Two", "--sink", "3:5203:1:Three"})},
        {l1, hostAt("fe80::14%vH1", {"--name", "ShortMap", "--presence", "02", "--presence-length", "1023",
                                     "--sink", "1:5301", "--sink", "2:5302", "--sink", "3:5303"})},
        {l1, hostAt("fe80::15%vH1", {"--name", "PortZero", "--sink", "1:0", "--sink", "2:5402:1:Kept"})},
        {l2, hostAt("fe80::21%vH2", {"--name", "Quiet", "--on", "sink1=silent", "--sink", "1:6001",
                                     "--sink", "2:6002:1:Talks"})},
        {l2, hostAt("fe80::22%vH2", {"--name", "Versions", "--sink", "1:6101:2:New", "--sink", "2:6102:1:Old"})},
        {l2, hostAt("fe80::23%vH2", {"--name", "Shared", "--sink", "1:6201:1:A", "--sink", "2:6201:1:B"})},
        {l2, hostAt("fe80::24%vH2", {"--name", "Placeholder", "--description", "A [myaddress] B [myaddress]",
                                     "--sink", "1:6301:1:P"})},
        {l2, hostAt("fe80::25%vH2", {"--name", "Foreign", "--product", "99", "--sink", "1:6401"})},
        {&ns["dl3"], hostAt("::", {"--name", "Both", "--sink", "1:7001:1:Wide"})},
    });
    ASSERT_FALSE(HasFailure());
    const uint16_t loopPort = hosts[0]->tcpPort;

    FindConfig config = disctest::controllerConfig();
    config.targetProduct = 1;  // the hosts' product; 99 is another one
    const RunResult run = discoverFrom(client, config);
    ASSERT_EQ(run.why, "");
    ASSERT_TRUE(run.opened && run.targetsOk && run.sinksOk);

    const uint32_t c1 = client.indexOf("vC1"), c2 = client.indexOf("vC2"), c3 = client.indexOf("vC3"),
                   c4 = client.indexOf("vC4");
    const std::string standard = "Quillon test host [myaddress]";
    auto described = [&](const std::string& address) {
        return "Quillon test host [" + address + "]";
    };
    struct Expected {
        const char* address;
        uint32_t scope;
        uint16_t port;
        uint16_t sinkNumber;
        std::string sinkName;
        std::string targetName;
        std::string description;
        uint8_t multiSink;
    };
    const std::vector<Expected> expected = {
        {"::1", 0, loopPort, 1, "Main", "Loop", described("::1"), 0},
        // mask 0 under mode 4: no sinks for NoModes
        {"fe80::12", c1, 5101, 1, "Left", "Pair", described("fe80::12"), 1},
        {"fe80::12", c1, 5102, 2, "Right", "Pair", described("fe80::12"), 1},
        // map byte 0x0A: sinks 1 and 3
        {"fe80::13", c1, 5201, 1, "One", "Odd", described("fe80::13"), 1},
        {"fe80::13", c1, 5203, 3, "Three", "Odd", described("fe80::13"), 1},
        // a 1023-byte map is ignored: every sink up to the count
        {"fe80::14", c1, 5301, 1, "Sink 1", "ShortMap", described("fe80::14"), 1},
        {"fe80::14", c1, 5302, 2, "Sink 2", "ShortMap", described("fe80::14"), 1},
        {"fe80::14", c1, 5303, 3, "Sink 3", "ShortMap", described("fe80::14"), 1},
        // port 0 is no sink
        {"fe80::15", c1, 5402, 2, "Kept", "PortZero", described("fe80::15"), 0},
        // a silent sink is absent
        {"fe80::21", c2, 6002, 2, "Talks", "Quiet", described("fe80::21"), 0},
        // version 2 is above the controller's limit
        {"fe80::22", c2, 6102, 2, "Old", "Versions", described("fe80::22"), 0},
        // two sinks on one port: one entry, the later one
        {"fe80::23", c2, 6201, 2, "B", "Shared", described("fe80::23"), 1},
        {"fe80::24", c2, 6301, 1, "P", "Placeholder", "A [fe80::24] B [myaddress]", 0},
        // one host, two links
        {"fe80::3", c3, 7001, 1, "Wide", "Both", described("fe80::3"), 0},
        {"fe80::3", c4, 7001, 1, "Wide", "Both", described("fe80::3"), 0},
    };
    SinkMap wanted;
    for (const Expected& e : expected) {
        const KALDO::Endpoint key = loopback::endpoint(e.address, e.port, e.scope);
        ASSERT_EQ(wanted.count(key), 0u) << e.address << " " << e.port;
        SinkInfo& info = wanted[key];
        info.sinkNumber = e.sinkNumber;
        info.sinkName = e.sinkName;
        info.targetName = e.targetName;
        info.description = e.description;
        info.multiSink = e.multiSink;
    }
    for (const auto& [key, info] : run.sinks) {
        std::string text;
        key.toString(text);
        SCOPED_TRACE(text + "%" + std::to_string(key.scope));
        const auto found = wanted.find(key);
        ASSERT_NE(found, wanted.end()) << "a sink that should not be listed: " << info.sinkName;
        const SinkInfo& want = found->second;
        EXPECT_EQ(info.sinkNumber, want.sinkNumber);
        EXPECT_EQ(info.sinkName, want.sinkName);
        EXPECT_EQ(info.targetName, want.targetName);
        EXPECT_EQ(info.description, want.description);
        EXPECT_EQ(info.multiSink, want.multiSink);
        EXPECT_EQ(info.version, 1);
        EXPECT_EQ(info.product, want.targetName == "Odd" ? 0u : 1u);
        KALDO::Endpoint host = key;
        host.setPort(DISCOVERY_PORT);
        EXPECT_EQ(info.target, host) << "the sink's host endpoint";
        EXPECT_EQ(info.extra, (std::array<uint16_t, 4>{}));
    }
    EXPECT_EQ(run.sinks.size(), wanted.size());

    // Every host of the right product is a target, the foreign one is not,
    // and the one on two links is two targets.
    std::set<std::string> names;
    for (const auto& [key, info] : run.targets)
        names.insert(info.name + "@" + std::to_string(key.scope));
    EXPECT_EQ(run.targets.size(), 12u);
    EXPECT_EQ(names.count("Foreign@" + std::to_string(c2)), 0u);
    EXPECT_EQ(names.count("NoModes@" + std::to_string(c1)), 1u);
    EXPECT_EQ(names.count("Both@" + std::to_string(c3)), 1u);
    EXPECT_EQ(names.count("Both@" + std::to_string(c4)), 1u);

    // What went out: no pre-query, no extra query; the mask-0 host got no
    // second target query; the foreign host was identified but not asked
    // for its sinks.
    for (auto& host : hosts) {
        for (const HostLogEntry& e : host->log()) {
            EXPECT_NE(e.cmd, "42");
            EXPECT_NE(e.cmd, "74");
        }
    }
    EXPECT_EQ(hosts[1]->logOf("target2").size(), 0u);
    EXPECT_EQ(hosts[1]->logOf("target1").size(), 1u);
    EXPECT_EQ(hosts[10]->logOf("identify").size(), 1u);
    EXPECT_EQ(hosts[10]->logOf("target1").size(), 0u);
    // Sink 2 of the 0x0A map was never asked for.
    for (const HostLogEntry& e : hosts[3]->logOf("sink"))
        EXPECT_NE(e.kind, "sink2");
}

TEST(DiscoveryLink, BroadcastCopyOnTheFarSideAndUdpAloneWithoutThePacketLibrary)
{
    Namespaces ns({"drc", "drh"});
    ASSERT_EQ(ns.why(), "");
    std::string why;
    ASSERT_TRUE(netns::link(ns["drc"], "vC", "fe80::c", ns["drh"], "vH", "fe80::b", why)) << why;
    auto hosts = startHosts({{&ns["drh"], hostAt("fe80::b%vH", {"--name", "Far"})}});
    ASSERT_FALSE(HasFailure());

    struct Row {
        const char* name;
        std::vector<std::string> libraryNames;  // empty: the usual ones
        uint8_t useRaw;
        uint8_t useUdp;
        size_t rawCopies;
        size_t udpCopies;
    };
    const Row rows[] = {
        {"both ways: two passes", {}, 1, 1, 2, 2},
        {"packet library that does not load: UDP alone", {"libpcap-not-here.so.0"}, 1, 1, 0, 2},
        {"UDP only: three passes", {}, 0, 1, 0, 3},
        {"raw only: three passes, answered like UDP", {}, 1, 0, 3, 0},
    };
    std::vector<KALDO::Endpoint> firstTargets;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PeerProcess capture(ns["drh"].name(), {TEST_PYTHON, DISCOVERY_TEST_DIR "/capture.py", "vH"});
        ASSERT_EQ(capture.readLine(), "READY");
        FindConfig config = disctest::controllerConfig();
        config.useRaw = row.useRaw;
        config.useUdp = row.useUdp;
        KALDO::Platform::setPacketLibraryNames(row.libraryNames);
        const RunResult run = discoverFrom(ns["drc"], config);
        KALDO::Platform::setPacketLibraryNames({});
        ASSERT_EQ(run.why, "");
        ASSERT_TRUE(run.opened && run.targetsOk && run.sinksOk);

        std::vector<disctest::DiscoveryFrame> raw, udp;
        for (const std::string& hexText : capture.lines("dump")) {
            disctest::DiscoveryFrame frame;
            if (!disctest::parseDiscoveryFrame(hexText, frame))
                continue;
            if (frame.ethDestination == "ffffffffffff")
                raw.push_back(frame);
            else if (frame.ethDestination == "333300000001")
                udp.push_back(frame);
        }
        ASSERT_EQ(udp.size(), row.udpCopies);
        ASSERT_EQ(raw.size(), row.rawCopies);
        const std::vector<disctest::DiscoveryFrame>& any = udp.empty() ? raw : udp;
        for (const auto& frame : any) {
            EXPECT_EQ(frame.udpData, "64001000000000000000000000000000");
            EXPECT_EQ(frame.source, "fe80000000000000000000000000000c");
            EXPECT_EQ(frame.destination, "ff020000000000000000000000000001");
            EXPECT_EQ(frame.sourcePort, any[0].sourcePort) << "one socket for the whole run";
        }
        for (const auto& frame : raw) {
            EXPECT_EQ(frame.bytes.size(), 78u);
            EXPECT_EQ(frame.hopLimit, 1);
            EXPECT_EQ(disctest::frameSum(frame.bytes), 0xFFFFu) << "UDP checksum";
            if (!udp.empty()) {
                EXPECT_EQ(frame.udpData, udp[0].udpData) << "the same request bytes as the UDP copy";
                EXPECT_EQ(frame.sourcePort, udp[0].sourcePort);
                EXPECT_EQ(frame.ethSource, udp[0].ethSource);
            }
        }

        // The host answers each copy; the search finds the same hosts.
        std::vector<KALDO::Endpoint> keys;
        for (const auto& [key, info] : run.targets)
            keys.push_back(key);
        ASSERT_EQ(keys.size(), 1u);
        if (firstTargets.empty())
            firstTargets = keys;
        EXPECT_EQ(keys, firstTargets);
        EXPECT_EQ(run.sinks.size(), 1u);
        ASSERT_EQ(hosts[0]->command("discovery clear"), "OK");
    }
}

TEST(DiscoveryLink, HostileHostsLeaveTheGoodOnesListedWithinFiveSeconds)
{
    Namespaces ns({"dhc", "dhh"});
    ASSERT_EQ(ns.why(), "");
    std::string why;
    ASSERT_TRUE(netns::link(ns["dhc"], "vC", "fe80::c", ns["dhh"], "vH", "fe80::a1", why)) << why;
    // Addresses order the hosts: the good ones first and last.
    for (const char* a : {"fe80::b1", "fe80::b2", "fe80::b3", "fe80::b4", "fe80::b5", "fe80::b6", "fe80::b7",
                          "fe80::b8", "fe80::b9", "fe80::ba", "fe80::bb", "fe80::bc", "fe80::d9"})
        ASSERT_TRUE(netns::addAddress(ns["dhh"], "vH", a, why)) << why;
    netns::Namespace* h = &ns["dhh"];
    auto hosts = startHosts({
        {h, hostAt("fe80::a1%vH", {"--name", "Good1", "--sink", "1:8101:1:G1a", "--sink", "2:8102:1:G1b"})},
        {h, hostAt("fe80::b1%vH", {"--name", "NoIdent", "--on", "identify=silent", "--sink", "1:9101:1:N"})},
        {h, hostAt("fe80::b2%vH", {"--name", "NoTarget1", "--on", "target1=silent"})},
        {h, hostAt("fe80::b3%vH", {"--name", "NoTarget2", "--on", "target2=silent"})},
        {h, hostAt("fe80::b4%vH", {"--name", "NoDescription", "--on", "description=silent", "--sink", "1:9401:1:D"})},
        {h, hostAt("fe80::b5%vH", {"--name", "NoSinks", "--on", "sink=silent", "--sink", "1:9501", "--sink",
                                   "2:9502"})},
        {h, hostAt("fe80::b6%vH", {"--name", "PortZero", "--on", "discover=portzero"})},
        {h, hostAt("fe80::b7%vH", {"--name", "Many", "--sink-count", "65535", "--on", "sink=silent"})},
        {h, hostAt("fe80::b8%vH", {"--name", "Flood", "--on", "discover=reply,flood:1:6000:short"})},
        {h, hostAt("fe80::b9%vH", {"--name", "Trap", "--on", "discover=reply,flood:1:6000:trap"})},
        {h, hostAt("fe80::ba%vH", {"--name", "Elsewhere", "--on", "identify=otherport", "--on", "target=otherport",
                                   "--on", "description=otherport", "--on", "sink=otherport"})},
        {h, hostAt("fe80::bb%vH", {"--name", "NoFinal", "--on", "discover=nofinal"})},
        {h, hostAt("fe80::bc%vH", {"--name", "Broken", "--on", "discover=short,type,length,negative,silent"})},
        {h, hostAt("fe80::d9%vH", {"--name", "Good2", "--sink", "1:8201:1:G2"})},
    });
    ASSERT_FALSE(HasFailure());

    // Fourteen test hosts share the machine with the client. A run is made
    // again, as a user presses Host again, only when a host it lists short
    // was itself late: its record shows an answer that left half a try or
    // more after it was due. One that answered everything in time and is
    // still missing is the discovery's fault. Each run starts with empty
    // host logs.
    const uint32_t scope = ns["dhc"].indexOf("vC");
    const std::vector<std::pair<size_t, KALDO::Endpoint>> listed = {
        {0, loopback::endpoint("fe80::a1", 8101, scope)},  {0, loopback::endpoint("fe80::a1", 8102, scope)},
        {13, loopback::endpoint("fe80::d9", 8201, scope)}, {1, loopback::endpoint("fe80::b1", 9101, scope)},
        {4, loopback::endpoint("fe80::b4", 9401, scope)},
    };
    const double lateMs = static_cast<double>(REQUEST_TIMEOUT / KALDO::PS_PER_MILLISECOND) / 2;
    RunResult run;
    std::map<KALDO::Endpoint, std::string> names;
    for (int attempt = 0; attempt < 3; ++attempt) {
        for (const auto& host : hosts)
            ASSERT_EQ(host->command("discovery clear"), "OK");
        run = discoverFrom(ns["dhc"], disctest::controllerConfig());
        ASSERT_EQ(run.why, "");
        ASSERT_TRUE(run.opened && run.targetsOk && run.sinksOk);
        EXPECT_LT(run.totalMs, 5000.0) << "the whole discovery is bounded";
        std::cerr << "hostile run: " << run.totalMs << " ms\n";
        names.clear();
        for (const auto& [key, info] : run.sinks)
            names[key] = info.sinkName;
        std::set<size_t> shortHosts;
        for (const auto& [host, sink] : listed) {
            if (names.count(sink) == 0)
                shortHosts.insert(host);
        }
        bool late = false;
        for (size_t host : shortHosts) {
            if (disctest::answeredLate(hosts[host]->log(), lateMs)) {
                std::cerr << "host " << host << " answered late; the run is made again\n";
                late = true;
            }
        }
        if (!late)
            break;
    }
    EXPECT_EQ(names[loopback::endpoint("fe80::a1", 8101, scope)], "G1a");
    EXPECT_EQ(names[loopback::endpoint("fe80::a1", 8102, scope)], "G1b");
    EXPECT_EQ(names[loopback::endpoint("fe80::d9", 8201, scope)], "G2");
    // An unanswered identification still lists the host; an unanswered
    // description leaves it empty.
    EXPECT_EQ(names[loopback::endpoint("fe80::b1", 9101, scope)], "N");
    const auto silentDescription = run.sinks.find(loopback::endpoint("fe80::b4", 9401, scope));
    ASSERT_NE(silentDescription, run.sinks.end());
    EXPECT_EQ(silentDescription->second.description, "");

    // Unanswered identification: three tries, in findTargets and again in
    // findSinks.
    EXPECT_EQ(hosts[1]->logOf("identify").size(), 6u);
    // Discovery replies without FINAL or not valid list nobody.
    for (const auto& [key, info] : run.targets) {
        EXPECT_NE(info.name, "NoFinal");
        EXPECT_NE(info.name, "Broken");
        EXPECT_NE(info.name, "PortZero");
    }
    // The responder on port 0 was heard and skipped, never asked.
    EXPECT_GE(hosts[6]->logOf("discover").size(), 1u);
    EXPECT_EQ(hosts[6]->logOf("identify").size(), 0u);
    for (const auto& [key, info] : run.targets)
        EXPECT_NE(key.portNumber(), 0);
    EXPECT_LE(hosts[7]->logOf("sink").size(), static_cast<size_t>(MAX_SINK_QUERIES));
}

TEST(DiscoveryLink, AtMost256SinkQueriesPerHost)
{
    Namespaces ns({"dsc", "dsh"});
    ASSERT_EQ(ns.why(), "");
    std::string why;
    ASSERT_TRUE(netns::link(ns["dsc"], "vC", "fe80::c", ns["dsh"], "vH", "fe80::e1", why)) << why;
    ASSERT_TRUE(netns::addAddress(ns["dsh"], "vH", "fe80::e2", why)) << why;
    std::vector<std::string> manySinks = {"--name", "Wide"};
    for (int s = 1; s <= 300; ++s) {
        manySinks.push_back("--sink");
        manySinks.push_back(std::to_string(s) + ":" + std::to_string(20000 + s));
    }
    auto hosts = startHosts({
        // A count of 65535 with only sink 1 ("Main") behind it.
        {&ns["dsh"], hostAt("fe80::e1%vH", {"--name", "Sparse", "--sink-count", "65535"})},
        {&ns["dsh"], hostAt("fe80::e2%vH", manySinks)},
    });
    ASSERT_FALSE(HasFailure());

    const RunResult run = discoverFrom(ns["dsc"], disctest::controllerConfig());
    ASSERT_EQ(run.why, "");
    ASSERT_TRUE(run.opened && run.targetsOk && run.sinksOk);
    // Each host has its share of the run's time: the first half of what is
    // left when its queries begin (its second identification), the second
    // the rest. A machine too busy for 256 queries in a share ends them
    // short when the share is over, never earlier: the last query then came
    // within its tries of the share's end.
    const double msPerPs = 1.0 / static_cast<double>(KALDO::PS_PER_MILLISECOND);
    const double deadline = run.startMs + static_cast<double>(RUN_BUDGET) * msPerPs;
    const double lastTries = static_cast<double>(REQUEST_TRIES * REQUEST_TIMEOUT) * msPerPs;
    std::vector<size_t> queried;
    for (size_t h = 0; h < hosts.size(); ++h) {
        SCOPED_TRACE(h == 0 ? "Sparse" : "Wide");
        const std::vector<HostLogEntry> record = hosts[h]->log();
        // A copy of a query that the host answered too late is not another one.
        std::vector<HostLogEntry> asked;
        for (const HostLogEntry& e : HostProcess::ofKind(record, "sink")) {
            if (asked.empty() || asked.back().kind != e.kind)
                asked.push_back(e);
        }
        ASSERT_LE(asked.size(), static_cast<size_t>(MAX_SINK_QUERIES));
        for (size_t i = 0; i < asked.size(); ++i)
            EXPECT_EQ(asked[i].kind, "sink" + std::to_string(i + 1));
        queried.push_back(asked.size());
        if (asked.size() == static_cast<size_t>(MAX_SINK_QUERIES))
            continue;
        const std::vector<HostLogEntry> identified = HostProcess::ofKind(record, "identify");
        ASSERT_FALSE(identified.empty() || asked.empty());
        const double begun = identified.back().ms;
        const double shareEnd = h == 0 ? begun + (deadline - begun) / 2 : deadline;
        std::cerr << "host " << h << " was sent " << asked.size() << " sink queries\n";
        EXPECT_GE(asked.back().ms, shareEnd - lastTries) << "the queries ended short of the cap with time left";
    }
    std::map<std::string, std::vector<uint16_t>> numbers;
    for (const auto& [key, info] : run.sinks)
        numbers[info.targetName].push_back(info.sinkNumber);
    EXPECT_EQ(numbers["Sparse"], std::vector<uint16_t>{1});
    ASSERT_EQ(numbers["Wide"].size(), queried[1]);
    EXPECT_EQ(numbers["Wide"].front(), 1);
    EXPECT_EQ(numbers["Wide"].back(), queried[1]);
}

// Zero-length and over-long datagrams read as empty, like the end of a
// window; hosts flooding them must not end every window at once and hide a
// host whose answer comes behind them. That host sends its own junk ahead of
// its answer on the same socket, one datagram for each window from its first
// request on, so however the machine schedules the hosts, windows that junk
// ended would never reach the answer.
TEST(DiscoveryLink, EmptyAndOverlongDatagramsDoNotEndTheWindows)
{
    Namespaces ns({"djc", "djh"});
    ASSERT_EQ(ns.why(), "");
    std::string why;
    ASSERT_TRUE(netns::link(ns["djc"], "vC", "fe80::c", ns["djh"], "vH", "fe80::a1", why)) << why;
    ASSERT_TRUE(netns::addAddress(ns["djh"], "vH", "fe80::a2", why)) << why;
    ASSERT_TRUE(netns::addAddress(ns["djh"], "vH", "fe80::a3", why)) << why;
    netns::Namespace* h = &ns["djh"];
    auto hosts = startHosts({
        {h, hostAt("fe80::a1%vH", {"--name", "Blank", "--on", "discover=flood:2:3000:empty,silent"})},
        {h, hostAt("fe80::a2%vH", {"--name", "Wide", "--on", "discover=flood:2:3000:oversize,silent"})},
        {h, hostAt("fe80::a3%vH",
                   {"--name", "Behind", "--on", "discover=empty,oversize,empty,reply", "--sink", "1:8301:1:L"})},
    });
    ASSERT_FALSE(HasFailure());

    const RunResult run = discoverFrom(ns["djc"], disctest::controllerConfig());
    ASSERT_EQ(run.why, "");
    ASSERT_TRUE(run.opened && run.targetsOk && run.sinksOk);
    EXPECT_LT(run.totalMs, 5000.0);
    const uint32_t scope = ns["djc"].indexOf("vC");
    const auto behind = run.sinks.find(loopback::endpoint("fe80::a3", 8301, scope));
    ASSERT_NE(behind, run.sinks.end()) << "the host was lost behind the junk";
    EXPECT_EQ(behind->second.targetName, "Behind");
}

// A machine that runs containers has a link for each. However many links it
// has, every link is sent the request in every pass, the hosts heard (one on
// ::1, one behind the last link) are listed with their sinks, and the run
// ends within 5 s. With the few links of an ordinary machine each interface
// still has its own window: its frames all come before the next one's. The
// real packet library opens its adapters here, as slowly as the machine
// does: how many raw copies fit is the stand-in's test, below; here they go
// round the links.
TEST(DiscoveryLink, ManyLinksLeaveTheHostsHeardTheTimeToBeListed)
{
    struct Row {
        const char* name;
        int links;
        uint8_t useRaw;
        bool inTurn;
    };
    const Row rows[] = {
        {"10 links: a window for each interface in turn", 10, 1, true},
        {"200 links with the raw copy", 200, 1, false},
        {"200 links, UDP alone", 200, 0, false},
    };
    LinkedMachine machine;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(machine.make("dl", row.links, {{row.links, "Behind"}}), "");
        PeerProcess capture(machine.far().name(), {TEST_PYTHON, DISCOVERY_TEST_DIR "/capture.py", "--all"});
        ASSERT_EQ(capture.readLine(), "READY");
        FindConfig config = disctest::controllerConfig();
        config.useRaw = row.useRaw;
        const RunResult run = discoverFrom(machine.client(), config);
        ASSERT_EQ(run.why, "");
        EXPECT_TRUE(run.opened && run.targetsOk && run.sinksOk);
        EXPECT_LT(run.totalMs, 5000.0) << "the whole discovery is bounded";

        std::map<std::string, size_t> sinksOf;
        for (const auto& [key, info] : run.sinks)
            ++sinksOf[info.targetName];
        const std::map<std::string, size_t> expected = {{"Behind", 1}, {"Near", 1}};
        EXPECT_EQ(sinksOf, expected) << "both hosts heard are listed with their sinks";

        // The far ends of the links, in the order the frames came.
        const size_t passes = row.useRaw ? 2 : 3;
        std::map<int, size_t> udpOn, rawOn;
        std::vector<int> order;
        std::string rawOrder;
        for (const std::string& line : capture.lines("dump")) {
            const size_t space = line.find(' ');
            disctest::DiscoveryFrame frame;
            if (space == std::string::npos || line[0] != 'h' || !disctest::parseDiscoveryFrame(line.substr(space + 1), frame) ||
                frame.udpData != "64001000000000000000000000000000")
                continue;
            const int link = std::atoi(line.c_str() + 1);
            if (frame.ethDestination == "333300000001") {
                ++udpOn[link];
            } else if (frame.ethDestination == "ffffffffffff") {
                ++rawOn[link];
                rawOrder += (rawOrder.empty() ? "h" : " h") + std::to_string(link);
            } else {
                continue;
            }
            if (order.empty() || order.back() != link)
                order.push_back(link);
        }
        size_t rawCopies = 0;
        for (int link = 1; link <= row.links; ++link) {
            EXPECT_EQ(udpOn[link], passes) << "link " << link << " was not sent the request in every pass";
            EXPECT_LE(rawOn[link], row.useRaw ? passes : 0u) << "link " << link;
            rawCopies += rawOn[link];
        }
        if (row.useRaw) {
            EXPECT_GT(rawCopies, 0u) << "the raw copies went out";
            EXPECT_EQ(outOfRound(rawOrder, row.links, "h"), "");
        }
        if (row.inTurn) {
            std::vector<int> inTurn;
            for (size_t pass = 0; pass < passes; ++pass) {
                for (int link = 1; link <= row.links; ++link)
                    inTurn.push_back(link);
            }
            EXPECT_EQ(order, inTurn) << "each link's copies, then its window, then the next link";
        }
    }
}

// Each raw copy opens an adapter of the packet library; the list of its
// devices, which costs tens of milliseconds with hundreds of links, is taken
// once a pass, whether the links are asked in turn or at once. Counted with
// the socket tests' stand-in library, which takes every frame.
TEST(DiscoveryLink, RawCopiesListThePacketLibrarysDevicesOncePerPass)
{
    struct Row {
        const char* name;
        int links;
    };
    const Row rows[] = {
        {"3 links, in turn", 3},
        {"30 links, at once", 30},
    };
    StandInPcap library;
    ASSERT_TRUE(library.ok()) << ::dlerror();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Namespaces ns({"dpc", "dph"});
        ASSERT_EQ(ns.why(), "");
        std::string why;
        ASSERT_TRUE(netns::manyLinks(ns["dpc"], "c", ns["dph"], "h", row.links, why)) << why;
        std::string frames;
        for (int copy = 0; copy < 2 * row.links; ++copy)
            frames += frames.empty() ? "78" : " 78";
        library.offerLinks(row.links);
        const RunResult run = discoverFrom(ns["dpc"], disctest::controllerConfig());
        ASSERT_EQ(run.why, "");
        EXPECT_TRUE(run.opened && run.targetsOk && run.sinksOk);
        EXPECT_STREQ(library.sent(), frames.c_str()) << "a raw copy on every link in both passes";
        EXPECT_EQ(library.listings(), 2) << "the devices listed once a pass";
        EXPECT_EQ(outOfRound(library.sentOn(), row.links), "");
    }
}

// A packet library that takes 30 to 100 ms to open and close an adapter,
// most of it in the close, as libpcap does on some virtual machines. Its
// frames go out on the links. The raw copies take only their share of the
// time and go round the links, so the run still ends within 5 s and lists
// the hosts heard: with UDP, the host on ::1 and the one behind the last
// link, which hears the UDP request; without UDP, where the raw frame is the
// request, the host behind the first link, which is asked first.
TEST(DiscoveryLink, ASlowPacketLibraryLeavesTheHostsListedWithinFiveSeconds)
{
    struct Row {
        const char* name;
        int links;
        int adapterMs;  // open and close together
        uint8_t useUdp;
    };
    const Row rows[] = {
        {"UDP off, 15 links at 100 ms, in turn", 15, 100, 0},
        {"24 links at 70 ms, in turn", 24, 70, 1},
        {"25 links at 100 ms, at once", 25, 100, 1},
        {"60 links at 100 ms", 60, 100, 1},
        {"200 links at 100 ms", 200, 100, 1},
        {"UDP off, 200 links at 30 ms, at once", 200, 30, 0},
    };
    StandInPcap library;
    ASSERT_TRUE(library.ok()) << ::dlerror();
    LinkedMachine machine;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(machine.make("ds", row.links, {{1, "First"}, {row.links, "Last"}}), "");
        library.offerLinks(row.links);
        library.behave(row.adapterMs / 5, row.adapterMs - row.adapterMs / 5, 1);
        FindConfig config = disctest::controllerConfig();
        config.useUdp = row.useUdp;
        const RunResult run = discoverFrom(machine.client(), config);
        ASSERT_EQ(run.why, "");
        EXPECT_TRUE(run.opened && run.targetsOk && run.sinksOk);
        EXPECT_LT(run.totalMs, 5000.0) << "the whole discovery is bounded";

        std::set<std::string> listed;
        for (const auto& [key, info] : run.sinks)
            listed.insert(info.targetName);
        for (const char* name : {"Near", row.useUdp ? "Last" : "First"})
            EXPECT_EQ(listed.count(name), 1u) << name << " was not listed";
        const std::string order = library.sentOn();
        EXPECT_FALSE(order.empty()) << "raw copies went out";
        EXPECT_EQ(outOfRound(order, row.links), "");
        std::istringstream words(order);
        std::set<std::string> copied;
        size_t copies = 0;
        for (std::string link; words >> link; ++copies)
            copied.insert(link);
        std::cerr << row.name << ": " << run.totalMs << " ms, " << copies << " raw copies on " << copied.size()
                  << " links\n";
    }
}

// A responder that answers from an address this machine has no route back
// to: every send to it is refused. That is one peer not answering, not a
// failed search: the hosts beside it are still listed.
TEST(DiscoveryLink, AResponderWithNoRouteBackLeavesTheOthersListed)
{
    Namespaces ns({"dnc", "dnh"});
    ASSERT_EQ(ns.why(), "");
    std::string why;
    ASSERT_TRUE(netns::link(ns["dnc"], "vC", "fe80::c", ns["dnh"], "vH", "fe80::a1", why)) << why;
    ASSERT_TRUE(netns::addAddress(ns["dnh"], "vH", "fe80::b1", why)) << why;
    // A global address of the host's link; the client's side has no route to
    // it, and it sorts before every link-local address, so it is asked first.
    ASSERT_TRUE(netns::addAddress(ns["dnh"], "vH", "2001:db8::a1", why)) << why;
    netns::Namespace* h = &ns["dnh"];
    auto hosts = startHosts({
        {h, hostAt("fe80::a1%vH", {"--name", "Unroutable", "--on", "discover=from:2001:db8::a1"})},
        {h, hostAt("fe80::b1%vH", {"--name", "Good", "--sink", "1:8101:1:G"})},
    });
    ASSERT_FALSE(HasFailure());

    const RunResult run = discoverFrom(ns["dnc"], disctest::controllerConfig());
    ASSERT_EQ(run.why, "");
    EXPECT_TRUE(run.opened && run.targetsOk && run.sinksOk);
    const uint32_t scope = ns["dnc"].indexOf("vC");
    const auto good = run.sinks.find(loopback::endpoint("fe80::b1", 8101, scope));
    ASSERT_NE(good, run.sinks.end()) << "the healthy host was lost";
    EXPECT_EQ(good->second.sinkName, "G");
    bool heardUnroutable = false;
    for (const auto& [key, info] : run.targets)
        heardUnroutable = heardUnroutable || info.name == "Unroutable";
    EXPECT_TRUE(heardUnroutable) << "a responder that cannot be asked still answered the search";
    EXPECT_EQ(hosts[0]->logOf("identify").size(), 0u) << "nothing reached it";
    EXPECT_LT(run.totalMs, 5000.0);
}

// Responders that answer the search and nothing else cost three whole tries
// each. However many there are, the host identified before them keeps the
// time its sink queries need, nobody is a target without having been asked,
// and the whole run ends within 5 s.
TEST(DiscoveryLink, SilentRespondersCannotStarveAHostAlreadyIdentified)
{
    struct Row {
        const char* name;
        int responders;
    };
    const Row rows[] = {
        {"60 silent responders", 60},
        {"800 silent responders from one address", 800},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Namespaces ns({"dqc", "dqh"});
        ASSERT_EQ(ns.why(), "");
        std::string why;
        ASSERT_TRUE(netns::link(ns["dqc"], "vC", "fe80::c", ns["dqh"], "vH", "fe80::a1", why)) << why;
        ASSERT_TRUE(netns::addAddress(ns["dqh"], "vH", "fe80::b1", why)) << why;
        netns::Namespace* h = &ns["dqh"];
        auto hosts = startHosts({
            {h, hostAt("fe80::a1%vH",
                       {"--name", "Good", "--sink", "1:8101:1:G1", "--sink", "2:8102:1:G2", "--sink", "3:8103:1:G3"})},
            {h, hostAt("fe80::b1%vH", {"--name", "Crowd", "--on",
                                       "discover=silent,crowd:" + std::to_string(row.responders)})},
        });
        ASSERT_FALSE(HasFailure());

        const RunResult run = discoverFrom(ns["dqc"], disctest::controllerConfig());
        ASSERT_EQ(run.why, "");
        EXPECT_TRUE(run.opened && run.targetsOk && run.sinksOk);
        EXPECT_LT(run.totalMs, 5000.0) << "the whole discovery is bounded";
        std::cerr << row.name << ": " << run.targets.size() << " targets, " << run.totalMs << " ms\n";

        const uint32_t scope = ns["dqc"].indexOf("vC");
        std::map<uint16_t, std::string> good;
        for (const auto& [key, info] : run.sinks) {
            if (info.targetName == "Good")
                good[key.portNumber()] = info.sinkName;
        }
        const std::map<uint16_t, std::string> expected = {{8101, "G1"}, {8102, "G2"}, {8103, "G3"}};
        EXPECT_EQ(good, expected);
        EXPECT_EQ(run.targets.count(loopback::endpoint("fe80::a1", DISCOVERY_PORT, scope)), 1u);

        // Every responder listed as a target was sent its identification.
        std::set<std::string> asked;
        for (const HostLogEntry& e : hosts[1]->logOf("identify"))
            asked.insert(e.to.substr(e.to.rfind(':') + 1));
        size_t crowd = 0;
        for (const auto& [key, info] : run.targets) {
            if (info.name != "Crowd")
                continue;
            ++crowd;
            EXPECT_EQ(asked.count(std::to_string(key.portNumber())), 1u)
                << "port " << key.portNumber() << " is a target but was never asked";
        }
        EXPECT_GT(crowd, 0u) << "the crowd was heard";
    }
}
