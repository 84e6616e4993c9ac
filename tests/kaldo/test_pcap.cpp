// The raw Ethernet sender in network namespaces: frames sent through the
// real libpcap with openPcap and sendList, captured on the far end of a
// veth by an AF_PACKET socket of the test's own; the device chosen by its
// exact name; loading the library by injected names; the log records of
// the failures, some of them made by a stand-in library (fake_pcap.cpp);
// and one sender closed by two threads at once.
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

#include <atomic>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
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
    testing::AssertionResult open(netns::Namespace& ns, const std::string& interfaceName)
    {
        netns::Inside inside(ns);
        if (!inside.ok())
            return testing::AssertionFailure() << inside.why();
        fd_ = Fd(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(TEST_ETHERTYPE)));
        sockaddr_ll a{};
        a.sll_family = AF_PACKET;
        a.sll_protocol = htons(TEST_ETHERTYPE);
        a.sll_ifindex = static_cast<int>(::if_nametoindex(interfaceName.c_str()));
        if (!fd_.valid() || a.sll_ifindex == 0 ||
            ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            return testing::AssertionFailure() << "capture socket on " << interfaceName << ": " << std::strerror(errno);
        return testing::AssertionSuccess();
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
    ASSERT_TRUE(capture.open(*b, "pb"));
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

TEST_F(RawSend, TheDiscoverySendsThroughTheStatesEntryPoint)
{
    Capture capture;
    ASSERT_TRUE(capture.open(*b, "pb"));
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

// Frames of the sizes given, each tagged with its place in the queue.
std::vector<std::string> framesOf(const std::vector<size_t>& sizes)
{
    std::vector<std::string> frames;
    for (size_t i = 0; i < sizes.size(); ++i)
        frames.push_back(frameOf(sizes[i], static_cast<uint8_t>(i + 1)));
    return frames;
}

struct SendCase {
    const char* name;
    std::vector<std::string> opens;  // interfaces of A opened in turn; the last one counts
    std::vector<size_t> sizes;       // of the queue's frames
    bool sent;
    const char* arrivesAt;           // the far end in B that gets the frames
    size_t arrive;                   // how many of the queue's first frames get there
    const char* record;              // the start of the one record, nullptr: none
};

// Shown by its row name in test listings.
void PrintTo(const SendCase& c, std::ostream* os)
{
    *os << c.name;
}

class RawSendQueue : public RawSend, public testing::WithParamInterface<SendCase> {};

// Every far end listens: the frames reach the one of the interface opened
// last and no other.
TEST_P(RawSendQueue, ArrivesOnlyAtTheOpenedDevice)
{
    const SendCase& c = GetParam();
    const char* farEnds[] = {"pb", "veth1xp", "eth1p"};
    Capture captures[std::size(farEnds)];
    for (size_t i = 0; i < std::size(farEnds); ++i)
        ASSERT_TRUE(captures[i].open(*b, farEnds[i]));
    UDPV6 s;
    for (const std::string& name : c.opens)
        ASSERT_TRUE(openOn(s, name)) << name;
    const std::vector<std::string> frames = framesOf(c.sizes);
    Packets packets(frames);
    EXPECT_EQ(s.sendList(packets.list()), c.sent);
    for (size_t i = 0; i < std::size(farEnds); ++i) {
        const bool here = std::string(farEnds[i]) == c.arrivesAt;
        const std::vector<std::string> expected(frames.begin(), frames.begin() + (here ? c.arrive : 0));
        EXPECT_EQ(captures[i].frames(expected.size()), expected) << farEnds[i];
    }
    if (c.record == nullptr) {
        EXPECT_TRUE(messages().empty());
    } else {
        ASSERT_EQ(records.size(), 1U);
        EXPECT_EQ(messages()[0].rfind(c.record, 0), 0U) << messages()[0];
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RawSendQueue,
    testing::Values(
        SendCase{"ThreePacketsOfOneSocketArriveAsThreeFrames", {"pa"}, {60, 70, 80}, true, "pb", 3, nullptr},
        SendCase{"DeviceIsChosenByItsExactName", {"eth1"}, {64}, true, "eth1p", 1, nullptr},
        SendCase{"ReopeningReplacesTheState", {"pa", "eth1"}, {61}, true, "eth1p", 1, nullptr},
        // 3000 bytes are over the MTU of 1500.
        SendCase{"QueueStopsAtTheFrameTheLibraryRefuses", {"pa"}, {60, 3000, 80}, false, "pb", 1,
                 "Error sending the packet wue: "}),
    [](const testing::TestParamInfo<SendCase>& info) { return std::string(info.param.name); });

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
using Count = int (*)();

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
        closes = reinterpret_cast<Count>(::dlsym(module, "fake_pcap_closes"));
        ASSERT_NE(configure, nullptr);
        ASSERT_NE(sent, nullptr);
        ASSERT_NE(closes, nullptr);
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
    Count closes = nullptr;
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

struct FakeSendCase {
    const char* name;
    int failSend;                      // the stand-in's n-th send fails; 0: none
    std::vector<size_t> sizes;         // of the queue's frames
    bool sent;
    const char* handed;                // the sizes of the frames the stand-in took
    std::vector<std::string> records;
};

// Shown by its row name in test listings.
void PrintTo(const FakeSendCase& c, std::ostream* os)
{
    *os << c.name;
}

class FakeSend : public FakeLibrary, public testing::WithParamInterface<FakeSendCase> {};

TEST_P(FakeSend, SendsTheQueueOrLogs)
{
    const FakeSendCase& c = GetParam();
    configure("pa", 0, 0, c.failSend);
    UDPV6 s;
    ASSERT_TRUE(openOn(s, "pa"));
    Packets packets(framesOf(c.sizes));
    EXPECT_EQ(s.sendList(packets.list()), c.sent);
    EXPECT_STREQ(sent(), c.handed);
    EXPECT_EQ(messages(), c.records);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FakeSend,
    testing::Values(
        FakeSendCase{"QueueOfThreeIsSentBackToBackThroughSendpacket", 0, {60, 70, 80}, true, "60 70 80", {}},
        FakeSendCase{"QueueThatSendsLessThanItHoldsFails", 2, {60, 70, 80}, false, "60",
                     {"Error sending the packet wue: fake send failure"}},
        // 1 MiB holds the first frame with its header but not the second too.
        FakeSendCase{"FramesThatDoNotFitTheQueueAreLeftOut", 0, {600'000, 600'000}, false, "600000",
                     {"Error sending the packet wue: fake send failure"}}),
    [](const testing::TestParamInfo<FakeSendCase>& info) { return std::string(info.param.name); });

TEST_F(FakeLibrary, CloseReleasesTheAdapter)
{
    configure("pa", 0, 0, 0);
    Socket s;
    ASSERT_TRUE(openOn(s, "pa"));
    s.close();  // the stand-in frees its handle: ASan sees a leak otherwise
    EXPECT_FALSE(s.pcap);
}

// Two threads close one sender at the same moment, round after round: the
// adapter is closed once each time. Both threads spin at the start line
// rather than sleep there, so neither waits for a wake-up and their closes
// overlap as closely as they can.
TEST_F(FakeLibrary, TwoThreadsClosingOneSenderCloseItsAdapterOnce)
{
    constexpr int kRounds = 500;
    configure("pa", 0, 0, 0);
    for (int round = 1; round <= kRounds; ++round) {
        Socket s;
        ASSERT_TRUE(openOn(s, "pa"));
        std::atomic<int> atStart{0};
        const auto closer = [&] {
            atStart.fetch_add(1);
            while (atStart.load() < 2) {
            }
            s.close();
        };
        std::thread other(closer);
        closer();
        other.join();
        ASSERT_EQ(closes(), round) << "in round " << round;
        EXPECT_FALSE(s.pcap);
    }
}

}  // namespace
