// The raw Ethernet sender in network namespaces: frames sent through the
// real libpcap with openPcap and sendList, captured on the far end of a
// veth by an AF_PACKET socket of the test's own; the device chosen by its
// exact name; loading the library by injected names; and the log records
// of the failures, some of them made by a stand-in library (fake_pcap.cpp).
#include "Network/Socket/PcapApi.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <dlfcn.h>
#include <glob.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "Network/Log.h"
#include "Network/Socket/Socket.h"
#include "Network/Socket/UDPV6.h"
#include "NetNamespace.h"
#include "loopback_peer.h"

using namespace KALDO;
using loopback::Fd;

namespace {

// IEEE local experimental EtherType: nothing else on the test links uses it.
constexpr uint16_t TEST_ETHERTYPE = 0x88b5;

std::vector<std::string> records;

void collect(const char* line)
{
    records.emplace_back(line);
}

// The message of a record, checked to be of severity 3 without facility.
std::string messageOf(const std::string& line)
{
    if (line.rfind("<3>", 0) != 0)
        return "not severity 3: " + line;
    const size_t at = line.find(" localhost ");
    return at == std::string::npos ? line : line.substr(at + 11);
}

std::vector<std::string> messages()
{
    std::vector<std::string> out;
    for (const std::string& line : records)
        out.push_back(messageOf(line));
    return out;
}

// A broadcast frame of exactly size bytes with the test's EtherType.
std::string frameOf(size_t size, uint8_t tag)
{
    std::string f(size, '\0');
    for (size_t i = 0; i < 6; ++i)
        f[i] = '\xff';
    const char source[6] = {0x02, 0, 0, 0, 0, static_cast<char>(tag)};
    std::memcpy(&f[6], source, 6);
    f[12] = static_cast<char>(TEST_ETHERTYPE >> 8);
    f[13] = static_cast<char>(TEST_ETHERTYPE & 0xff);
    for (size_t i = 14; i < size; ++i)
        f[i] = static_cast<char>(tag + i);
    return f;
}

// Packets over frames, each with a header room in front (offset 4) that
// must not go out.
class Packets {
public:
    explicit Packets(const std::vector<std::string>& frames)
    {
        for (const std::string& frame : frames) {
            auto p = std::make_unique<UDPV6EBuffer>(nullptr, 0);
            p->prepare(static_cast<int32_t>(frame.size()), 4);
            std::memset(p->data, 0xee, 4);
            std::memcpy(p->data + 4, frame.data(), frame.size());
            pointers_.push_back(p.get());
            owned_.push_back(std::move(p));
        }
    }
    BufferList list() { return {pointers_.data(), pointers_.size()}; }

private:
    std::vector<std::unique_ptr<UDPV6EBuffer>> owned_;
    std::vector<EthernetBuffer*> pointers_;
};

// An AF_PACKET socket on one interface of a namespace, taking the frames of
// the test's EtherType that arrive there.
class Capture {
public:
    bool open(netns::Namespace& ns, const std::string& interfaceName, std::string& why)
    {
        netns::Inside inside(ns);
        if (!inside.ok()) {
            why = inside.why();
            return false;
        }
        fd_ = Fd(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(TEST_ETHERTYPE)));
        sockaddr_ll a{};
        a.sll_family = AF_PACKET;
        a.sll_protocol = htons(TEST_ETHERTYPE);
        a.sll_ifindex = static_cast<int>(::if_nametoindex(interfaceName.c_str()));
        if (!fd_.valid() || a.sll_ifindex == 0 ||
            ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            why = "capture socket on " + interfaceName + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }

    // Frames until count have come (then a short wait for any extra one),
    // or until nothing comes for a while.
    std::vector<std::string> frames(size_t count)
    {
        std::vector<std::string> out;
        while (loopback::waitFor(fd_.get(), POLLIN, out.size() < count ? 2000 : 100)) {
            char chunk[4096];
            const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
            if (n < 0)
                break;
            out.emplace_back(chunk, static_cast<size_t>(n));
        }
        return out;
    }

private:
    Fd fd_;
};

// The runtime library's own file, for a copy under a name of the test's.
std::string realLibraryPath()
{
    glob_t found{};
    std::string path;
    if (::glob("/usr/lib/*/libpcap.so.0.8", 0, nullptr, &found) == 0 && found.gl_pathc > 0)
        path = found.gl_pathv[0];
    ::globfree(&found);
    return path;
}

// Two namespaces: A holds the sender's ends, B the far ends.
//   pa     <-> pb       fe80::a
//   veth1x <-> veth1xp  fe80::c   (made first, so it comes first in lists)
//   eth1   <-> eth1p    fe80::e1
class RawSend : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        a = std::make_unique<netns::Namespace>(netns::uniqueName("kpa"));
        b = std::make_unique<netns::Namespace>(netns::uniqueName("kpb"));
        why = !a->ok() ? a->why() : b->why();
        if (!a->ok() || !b->ok())
            return;
        std::string w;
        ok = netns::link(*a, "pa", "fe80::a", *b, "pb", "", w) &&
             netns::link(*a, "veth1x", "fe80::c", *b, "veth1xp", "", w) &&
             netns::link(*a, "eth1", "fe80::e1", *b, "eth1p", "", w);
        if (!ok)
            why = w;
    }
    static void TearDownTestSuite()
    {
        a.reset();
        b.reset();
    }

    void SetUp() override
    {
        ASSERT_TRUE(ok) << why;
        records.clear();
        logger.sink = collect;
        installLogger(&logger);
        Platform::setPacketLibraryNames({});
    }
    void TearDown() override
    {
        installLogger(nullptr);
        Platform::setPacketLibraryNames({});
    }

    // A KIND_PCAP socket opened on the interface of namespace A.
    bool openOn(Socket& s, const std::string& interfaceName)
    {
        netns::Inside inside(*a);
        return inside.ok() && s.open(KIND_PCAP) && s.openPcap(a->indexOf(interfaceName));
    }

    static std::unique_ptr<netns::Namespace> a, b;
    static std::string why;
    static bool ok;
    Logger logger;
};

std::unique_ptr<netns::Namespace> RawSend::a, RawSend::b;
std::string RawSend::why;
bool RawSend::ok = false;

TEST_F(RawSend, OnePacketGoesOutThroughSendpacket)
{
    Capture capture;
    std::string w;
    ASSERT_TRUE(capture.open(*b, "pb", w)) << w;
    UDPV6 s;
    {
        netns::Inside inside(*a);
        ASSERT_TRUE(inside.ok()) << inside.why();
        ASSERT_TRUE(s.open(KIND_PCAP));
        ASSERT_TRUE(static_cast<EthernetSocket&>(s).openRaw(a->indexOf("pa")));
    }
    ASSERT_TRUE(s.pcap);
    EXPECT_NE(s.pcap->adapter, nullptr);
    EXPECT_EQ(s.handle(), Platform::INVALID_HANDLE);
    const std::string frame = frameOf(60, 1);
    Packets packets({frame});
    ASSERT_TRUE(s.sendList(packets.list()));
    EXPECT_EQ(capture.frames(1), std::vector<std::string>{frame});
    EXPECT_TRUE(messages().empty());
}

TEST_F(RawSend, ThreePacketsOfOneSocketArriveAsThreeFrames)
{
    Capture capture;
    std::string w;
    ASSERT_TRUE(capture.open(*b, "pb", w)) << w;
    UDPV6 s;
    ASSERT_TRUE(openOn(s, "pa"));
    const std::vector<std::string> frames = {frameOf(60, 1), frameOf(70, 2), frameOf(80, 3)};
    Packets packets(frames);
    ASSERT_TRUE(s.sendList(packets.list()));
    EXPECT_EQ(capture.frames(3), frames);
    EXPECT_TRUE(messages().empty());
}

TEST_F(RawSend, TheDiscoverySendsThroughTheStatesEntryPoint)
{
    Capture capture;
    std::string w;
    ASSERT_TRUE(capture.open(*b, "pb", w)) << w;
    Socket s;
    ASSERT_TRUE(openOn(s, "pa"));
    s.pcap->logErrors = 0;
    const std::string frame = frameOf(78, 7);
    EXPECT_EQ(s.pcap->pcap_sendpacket(s.pcap->adapter, reinterpret_cast<const uint8_t*>(frame.data()),
                                      static_cast<int>(frame.size())),
              0);
    EXPECT_EQ(capture.frames(1), std::vector<std::string>{frame});
    s.close();
    EXPECT_FALSE(s.pcap);
    EXPECT_EQ(s.kind, KIND_PCAP);
}

TEST_F(RawSend, DeviceIsChosenByItsExactName)
{
    Capture onEth1, onVeth1x;
    std::string w;
    ASSERT_TRUE(onEth1.open(*b, "eth1p", w)) << w;
    ASSERT_TRUE(onVeth1x.open(*b, "veth1xp", w)) << w;
    UDPV6 s;
    ASSERT_TRUE(openOn(s, "eth1"));
    const std::string frame = frameOf(64, 9);
    Packets packets({frame});
    ASSERT_TRUE(s.sendList(packets.list()));
    EXPECT_EQ(onEth1.frames(1), std::vector<std::string>{frame});
    EXPECT_TRUE(onVeth1x.frames(0).empty());
}

TEST_F(RawSend, ReopeningReplacesTheState)
{
    Capture capture;
    std::string w;
    ASSERT_TRUE(capture.open(*b, "eth1p", w)) << w;
    UDPV6 s;
    ASSERT_TRUE(openOn(s, "pa"));
    ASSERT_TRUE(openOn(s, "eth1"));
    const std::string frame = frameOf(61, 4);
    Packets packets({frame});
    ASSERT_TRUE(s.sendList(packets.list()));
    EXPECT_EQ(capture.frames(1), std::vector<std::string>{frame});
}

TEST_F(RawSend, OverLongFrameFailsWithARecordUnlessLoggingIsOff)
{
    UDPV6 s;
    ASSERT_TRUE(openOn(s, "pa"));
    Packets one({frameOf(3000, 5)});  // over the MTU of 1500
    EXPECT_FALSE(s.sendList(one.list()));
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(messages()[0].rfind("Error sending the packet: ", 0), 0U) << messages()[0];
    EXPECT_GT(messages()[0].size(), std::string("Error sending the packet: ").size());

    records.clear();
    s.pcap->logErrors = 0;
    EXPECT_FALSE(s.sendList(one.list()));
    EXPECT_TRUE(records.empty());
}

TEST_F(RawSend, QueueStopsAtTheFrameTheLibraryRefuses)
{
    Capture capture;
    std::string w;
    ASSERT_TRUE(capture.open(*b, "pb", w)) << w;
    UDPV6 s;
    ASSERT_TRUE(openOn(s, "pa"));
    const std::string first = frameOf(60, 1);
    Packets packets({first, frameOf(3000, 2), frameOf(80, 3)});
    EXPECT_FALSE(s.sendList(packets.list()));
    EXPECT_EQ(capture.frames(1), std::vector<std::string>{first});
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(messages()[0].rfind("Error sending the packet wue: ", 0), 0U) << messages()[0];
}

TEST_F(RawSend, IndexNoInterfaceCarriesGivesARecord)
{
    Socket s;
    {
        netns::Inside inside(*a);
        ASSERT_TRUE(inside.ok()) << inside.why();
        ASSERT_TRUE(s.open(KIND_PCAP));
        EXPECT_FALSE(s.openPcap(4000000));
    }
    EXPECT_EQ(messages(), std::vector<std::string>{"not foud intrface: 4000000"});
    ASSERT_TRUE(s.pcap);  // the state stays attached until close
    EXPECT_EQ(s.pcap->adapter, nullptr);
}

TEST_F(RawSend, LibraryThatDoesNotLoadIsTriedAgainAtTheNextOpen)
{
    const std::string real = realLibraryPath();
    ASSERT_FALSE(real.empty()) << "libpcap.so.0.8 (package libpcap0.8) is not installed";
    const std::string folder = "/tmp/kaldo-pcap-" + std::to_string(::getpid());
    ::mkdir(folder.c_str(), 0700);
    const std::string injected = folder + "/libpcap-test.so";
    ::unlink(injected.c_str());
    Platform::setPacketLibraryNames({injected});

    Socket s;
    netns::Inside inside(*a);
    ASSERT_TRUE(inside.ok()) << inside.why();
    ASSERT_TRUE(s.open(KIND_PCAP));
    EXPECT_FALSE(s.openPcap(a->indexOf("pa")));
    EXPECT_TRUE(records.empty());
    ASSERT_TRUE(s.pcap);
    EXPECT_EQ(s.pcap->pcap_sendpacket, nullptr);
    EXPECT_FALSE(s.openPcap(a->indexOf("pa")));  // still nothing there

    ASSERT_EQ(::symlink(real.c_str(), injected.c_str()), 0) << std::strerror(errno);
    const bool opened = s.openPcap(a->indexOf("pa"));
    ::unlink(injected.c_str());
    ::rmdir(folder.c_str());
    EXPECT_TRUE(opened);
    EXPECT_TRUE(records.empty());
}

TEST_F(RawSend, NamesAreTriedInTurn)
{
    Platform::setPacketLibraryNames({"libkaldo-no-such-packet-library.so.9", "libpcap.so.0.8"});
    Socket s;
    ASSERT_TRUE(openOn(s, "pa"));
    EXPECT_NE(s.pcap->adapter, nullptr);
}

TEST_F(RawSend, LibraryWithoutTheEntryPointsFailsWithoutARecord)
{
    Platform::setPacketLibraryNames({"libz.so.1", "libc.so.6"});
    Socket s;
    EXPECT_FALSE(openOn(s, "pa"));
    EXPECT_TRUE(records.empty());
    ASSERT_TRUE(s.pcap);
    EXPECT_EQ(s.pcap->adapter, nullptr);
}

TEST_F(RawSend, OnlyPcapSocketsOpen)
{
    Socket s;
    ASSERT_TRUE(s.open(KIND_UDP_V6));
    const int fd = s.handle();
    EXPECT_FALSE(s.openPcap(1));
    EXPECT_EQ(s.handle(), fd);
    EXPECT_FALSE(s.pcap);
    EXPECT_TRUE(records.empty());
}

// ---- failures made by the stand-in library ----

using Configure = void (*)(const char* devices, int failList, int failOpen, int failSend);
using Sent = const char* (*)();

class FakeLibrary : public RawSend {
protected:
    void SetUp() override
    {
        RawSend::SetUp();
        if (HasFatalFailure())
            return;
        module = ::dlopen(FAKE_PCAP_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(module, nullptr) << ::dlerror();
        configure = reinterpret_cast<Configure>(::dlsym(module, "fake_pcap_configure"));
        sent = reinterpret_cast<Sent>(::dlsym(module, "fake_pcap_sent"));
        ASSERT_NE(configure, nullptr);
        ASSERT_NE(sent, nullptr);
        Platform::setPacketLibraryNames({FAKE_PCAP_PATH});
    }
    void TearDown() override
    {
        RawSend::TearDown();
        if (module != nullptr)
            ::dlclose(module);
    }

    void* module = nullptr;
    Configure configure = nullptr;
    Sent sent = nullptr;
};

struct OpenCase {
    const char* name;
    const char* devices;  // the stand-in's device list
    int failList;
    int failOpen;
    bool opened;
    std::vector<std::string> records;  // "pa" is the adapter asked for
};

// Shown by its row name in test listings.
void PrintTo(const OpenCase& c, std::ostream* os)
{
    *os << c.name;
}

class FakeOpen : public FakeLibrary, public testing::WithParamInterface<OpenCase> {};

TEST_P(FakeOpen, OpensOrLogs)
{
    const OpenCase& c = GetParam();
    configure(c.devices, c.failList, c.failOpen, 0);
    Socket s;
    EXPECT_EQ(openOn(s, "pa"), c.opened);
    EXPECT_EQ(messages(), c.records);
    ASSERT_TRUE(s.pcap);
    EXPECT_EQ(s.pcap->adapter != nullptr, c.opened);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FakeOpen,
    testing::Values(
        OpenCase{"ExactNameAmongOthersOpens", "any,apa,pa,pab", 0, 0, true, {}},
        OpenCase{"NamesThatOnlyContainTheAdapterAreNotIt",
                 "apa,pab,nflog",
                 0,
                 0,
                 false,
                 {"not foud pcap interface: pa", "apa", "pab", "nflog"}},
        OpenCase{"EmptyDeviceListLogsTheAdapterAlone", "", 0, 0, false, {"not foud pcap interface: pa"}},
        OpenCase{"RefusedListingLogsTheLibrarysText", "pa", 1, 0, false, {"Error in pcap_findalldevs: fake list failure"}},
        OpenCase{"RefusedOpenLogsTheDevice",
                 "pa",
                 0,
                 1,
                 false,
                 {"Unable to open the adapter. pa is not supported by WinPcap"}}),
    [](const testing::TestParamInfo<OpenCase>& info) { return std::string(info.param.name); });

TEST_F(FakeLibrary, RecordsAreMadeOnlyWhileLoggingIsOn)
{
    configure("pa", 0, 0, 1);
    UDPV6 s;
    ASSERT_TRUE(openOn(s, "pa"));
    Packets one({frameOf(60, 1)});
    EXPECT_FALSE(s.sendList(one.list()));
    EXPECT_EQ(messages(), std::vector<std::string>{"Error sending the packet: fake send failure"});
    records.clear();
    s.pcap->logErrors = 0;
    configure("pa", 0, 0, 1);
    EXPECT_FALSE(s.sendList(one.list()));
    EXPECT_TRUE(records.empty());
}

TEST_F(FakeLibrary, QueueOfThreeIsSentBackToBackThroughSendpacket)
{
    configure("pa", 0, 0, 0);
    UDPV6 s;
    ASSERT_TRUE(openOn(s, "pa"));
    Packets three({frameOf(60, 1), frameOf(70, 2), frameOf(80, 3)});
    EXPECT_TRUE(s.sendList(three.list()));
    EXPECT_STREQ(sent(), "60 70 80");
    EXPECT_TRUE(records.empty());
}

TEST_F(FakeLibrary, QueueThatSendsLessThanItHoldsFails)
{
    configure("pa", 0, 0, 2);
    UDPV6 s;
    ASSERT_TRUE(openOn(s, "pa"));
    Packets three({frameOf(60, 1), frameOf(70, 2), frameOf(80, 3)});
    EXPECT_FALSE(s.sendList(three.list()));
    EXPECT_STREQ(sent(), "60");
    EXPECT_EQ(messages(), std::vector<std::string>{"Error sending the packet wue: fake send failure"});
}

TEST_F(FakeLibrary, FramesThatDoNotFitTheQueueAreLeftOut)
{
    configure("pa", 0, 0, 0);
    UDPV6 s;
    ASSERT_TRUE(openOn(s, "pa"));
    // 1 MiB holds the first frame with its header but not the second too.
    Packets two({frameOf(600'000, 1), frameOf(600'000, 2)});
    EXPECT_FALSE(s.sendList(two.list()));
    EXPECT_STREQ(sent(), "600000");
    EXPECT_EQ(messages(), std::vector<std::string>{"Error sending the packet wue: fake send failure"});
}

TEST_F(FakeLibrary, CloseReleasesTheAdapter)
{
    configure("pa", 0, 0, 0);
    Socket s;
    ASSERT_TRUE(openOn(s, "pa"));
    s.close();  // the stand-in frees its handle: ASan sees a leak otherwise
    EXPECT_FALSE(s.pcap);
}

}  // namespace
