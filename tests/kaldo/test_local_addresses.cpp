// The local IPv6 interface list inside a network namespace with veth pairs:
// link-local addresses with their indexes, MTU and MAC, ::1 on request,
// one address on two interfaces, interfaces that are down or whose address
// is tentative, an index above 65535, and the interface options a bind to
// a link-local address sets.
#include "Network/LocalAddresses.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "Network/Socket/UDPV6.h"
#include "NetNamespace.h"
#include "Platform/Interfaces.h"
#include "loopback_peer.h"
#include "socket_fixtures.h"

using namespace KALDO;
using socket_test::intOption;

#ifndef SO_BINDTOIFINDEX
// Supplies the option's Linux number where the C library headers lack the name, so the
// SO_BINDTOIFINDEX reads below still compile.
#define SO_BINDTOIFINDEX 62
#endif

namespace {

using Mac = std::array<uint8_t, 6>;

// These hardware addresses match the ones SetUpTestSuite gives d1, d2, dn1, t1 and big, so the
// rows of LINK_LOCAL can check each entry's mac.
constexpr Mac MAC_D1 = {0x02, 0, 0, 0, 0, 0x01};
constexpr Mac MAC_D2 = {0x02, 0, 0, 0, 0, 0x02};
constexpr Mac MAC_DOWN = {0x02, 0, 0, 0, 0, 0x03};
constexpr Mac MAC_TENTATIVE = {0x02, 0, 0, 0, 0, 0x04};
constexpr Mac MAC_BIG = {0x02, 0, 0, 0, 0, 0x09};
// Loopback has no hardware address, so its row expects the value-initialised array.
constexpr Mac NO_MAC = {};

// Output of a shell command, for checks against iproute2.
std::string outputOf(const std::string& command)
{
    // Returns whatever was read, or an empty string when popen fails; the command's exit status is
    // not checked.
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return out;
    char chunk[512];
    size_t n;
    // Reads in 512-byte chunks until fread returns 0, which covers both end of output and a read
    // error.
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
        out.append(chunk, n);
    ::pclose(pipe);
    return out;
}

// One namespace for the whole test process:
//   d1 <-> d2        up; fe80::1 on both, fe80::11, 2001:db8::5, febf::7,
//                    fe81::8 on d1; d1 MTU 9000
//   big <-> bigp     up; big has index 65537 and fe80::9
//   dn1 <-> dn2      down; fe80::3 on dn1
//   t1 <-> t2        t1 up without carrier (t2 down): fe80::4 stays tentative
class LocalAddresses : public testing::Test {
protected:
    // Runs once for the suite. A failure is stored in why and ok rather than asserted, so each
    // test then fails in SetUp with the reason.
    static void SetUpTestSuite()
    {
        ns = std::make_unique<netns::Namespace>(netns::uniqueName("kla"));
        why = ns->why();
        if (!ns->ok())
            return;
        std::string w;
        // The && chain stops at the first step that fails, and w then holds that step's text. big
        // is made directly with ip rather than with vethPair. Automatic address generation is
        // turned off on both of its ends, because kernel-generated fe80 addresses would add
        // entries that LINK_LOCAL does not list, and expectEntries compares sizes.
        const bool made =
            netns::vethPair(*ns, "d1", "d2", w) && netns::vethPair(*ns, "dn1", "dn2", w) &&
            netns::vethPair(*ns, "t1", "t2", w) && ns->ip("link add name big index 65537 type veth peer name bigp", w) &&
            ns->ip("link set big addrgenmode none", w) && ns->ip("link set bigp addrgenmode none", w) &&
            ns->ip("link set d1 mtu 9000 address 02:00:00:00:00:01", w) &&
            ns->ip("link set d2 address 02:00:00:00:00:02", w) && ns->ip("link set dn1 address 02:00:00:00:00:03", w) &&
            ns->ip("link set t1 address 02:00:00:00:00:04", w) && ns->ip("link set big address 02:00:00:00:00:09", w) &&
            ns->ip("link set d1 up", w) && ns->ip("link set d2 up", w) && ns->ip("link set big up", w) &&
            ns->ip("link set bigp up", w) && ns->ip("link set t1 up", w) && netns::addAddress(*ns, "d1", "fe80::1", w) &&
            netns::addAddress(*ns, "d2", "fe80::1", w) && netns::addAddress(*ns, "d1", "fe80::11", w) &&
            netns::addAddress(*ns, "d1", "2001:db8::5", w) && netns::addAddress(*ns, "d1", "febf::7", w) &&
            netns::addAddress(*ns, "d1", "fe81::8", w) && netns::addAddress(*ns, "big", "fe80::9", w) &&
            netns::addAddress(*ns, "dn1", "fe80::3", w) &&
            ns->ip("-6 addr add fe80::4/64 dev t1", w);  // with duplicate detection, which cannot run
        // w is copied only on failure, so a successful set-up keeps the namespace's own why text.
        if (!made)
            why = w;
        ok = made;
    }
    static void TearDownTestSuite() { ns.reset(); }

    // An ASSERT in SetUp ends the test before its body runs, so no test touches a namespace that
    // is only half built.
    void SetUp() override { ASSERT_TRUE(ok) << why; }

    // These are shared by every test in the suite and by LocalBind, and are reset once in
    // TearDownTestSuite.
    static std::unique_ptr<netns::Namespace> ns;
    static std::string why;
    static bool ok;
};

std::unique_ptr<netns::Namespace> LocalAddresses::ns;
std::string LocalAddresses::why;
bool LocalAddresses::ok = false;

// Describes one entry the map must hold: an address, the interface it sits on, and that
// interface's MTU and MAC.
struct Expected {
    const char* address;
    const char* interfaceName;
    uint32_t mtu;
    Mac mac;
};

// Only fe80:-prefixed addresses appear here. d1's 2001:db8::5, febf::7 and fe81::8 must be absent.
// dn1 (down) and t1 (tentative) are listed all the same. Only d1 has MTU 9000, from the set-up;
// the others keep 1500.
const std::vector<Expected> LINK_LOCAL = {
    {"fe80::1", "d1", 9000, MAC_D1},   {"fe80::1", "d2", 1500, MAC_D2},     {"fe80::11", "d1", 9000, MAC_D1},
    {"fe80::3", "dn1", 1500, MAC_DOWN}, {"fe80::4", "t1", 1500, MAC_TENTATIVE}, {"fe80::9", "big", 1500, MAC_BIG},
};

// Compares sizes first, so any extra entry fails even when every expected row is found. Each row
// is looked up under the key of its address with port 0 and the interface index as scope.
// adapterName, friendlyName and description must all equal the interface name. An ASSERT here ends
// only this helper, not the calling test.
void expectEntries(const AdapterMap& map, const std::vector<Expected>& expected, netns::Namespace& ns)
{
    EXPECT_EQ(map.size(), expected.size());
    for (const Expected& e : expected) {
        // An index of 0 means the namespace has no interface of that name.
        const unsigned index = ns.indexOf(e.interfaceName);
        ASSERT_NE(index, 0U) << e.interfaceName;
        const auto found = map.find(loopback::endpoint(e.address, 0, index));
        ASSERT_NE(found, map.end()) << e.address << "%" << e.interfaceName << " (index " << index << ")";
        EXPECT_EQ(found->second.adapterName, e.interfaceName) << e.address;
        EXPECT_EQ(found->second.friendlyName, e.interfaceName) << e.address;
        EXPECT_EQ(found->second.description, e.interfaceName) << e.address;
        EXPECT_EQ(found->second.mtu, e.mtu) << e.address << "%" << e.interfaceName;
        EXPECT_EQ(found->second.mac, e.mac) << e.address << "%" << e.interfaceName;
    }
}

TEST_F(LocalAddresses, LinkLocalAddressesOfEveryInterfaceWhateverTheirState)
{
    // The set-up is what the rows say: t1's address is tentative.
    ASSERT_NE(outputOf("ip -n " + ns->name() + " -6 addr show dev t1").find("tentative"), std::string::npos);

    netns::Inside inside(*ns);
    ASSERT_TRUE(inside.ok()) << inside.why();
    AdapterMap map;
    // Puts a stale entry in the map first; it must be gone afterwards, because the function
    // replaces the map's contents rather than adding to them.
    map[loopback::endpoint("fe80::dead", 0, 3)] = AdapterInfo{};  // emptied first
    ASSERT_TRUE(getMyLocalAddresV6(map, false));
    expectEntries(map, LINK_LOCAL, *ns);
    // With the loopback flag false, no ::1 entry under lo's index 1 may appear.
    EXPECT_EQ(map.count(loopback::endpoint("::1", 0, 1)), 0U);
}

TEST_F(LocalAddresses, LoopbackOnRequestUnderItsIndex)
{
    netns::Inside inside(*ns);
    ASSERT_TRUE(inside.ok()) << inside.why();
    AdapterMap map;
    ASSERT_TRUE(getMyLocalAddresV6(map, true));
    std::vector<Expected> expected = LINK_LOCAL;
    // lo's MTU of 65536 and all-zero MAC are what the loopback row expects.
    expected.push_back({"::1", "lo", 65536, NO_MAC});
    expectEntries(map, expected, *ns);
    // Confirms that lo really has index 1, the scope other tests use for the ::1 key.
    EXPECT_EQ(ns->indexOf("lo"), 1U);
}

TEST_F(LocalAddresses, SameAddressOnTwoInterfacesGivesTwoEntries)
{
    netns::Inside inside(*ns);
    ASSERT_TRUE(inside.ok()) << inside.why();
    AdapterMap map;
    ASSERT_TRUE(getMyLocalAddresV6(map, false));
    std::set<uint32_t> scopes;
    // Entries are keyed by address and scope together, so fe80::1 on d1 and on d2 must give two
    // keys. Only the address part is compared here, to collect their scopes.
    for (const auto& [key, info] : map) {
        if (key.addr == loopback::endpoint("fe80::1", 0).addr)
            scopes.insert(key.scope);
    }
    EXPECT_EQ(scopes, (std::set<uint32_t>{ns->indexOf("d1"), ns->indexOf("d2")}));
}

TEST_F(LocalAddresses, OtherAddressesAreDropped)
{
    netns::Inside inside(*ns);
    ASSERT_TRUE(inside.ok()) << inside.why();
    AdapterMap map;
    ASSERT_TRUE(getMyLocalAddresV6(map, true));
    for (const auto& [key, info] : map) {
        std::string text;
        key.addressToString(text);
        // rfind with position 0 is a starts-with test.
        EXPECT_TRUE(text.rfind("fe80:", 0) == 0 || text == "::1") << text;
    }
    const uint32_t d1 = ns->indexOf("d1");
    for (const char* dropped : {"2001:db8::5", "febf::7", "fe81::8"})
        EXPECT_EQ(map.count(loopback::endpoint(dropped, 0, d1)), 0U) << dropped;
}

TEST_F(LocalAddresses, IndexAbove65535IsKeptWhole)
{
    netns::Inside inside(*ns);
    ASSERT_TRUE(inside.ok()) << inside.why();
    AdapterMap map;
    ASSERT_TRUE(getMyLocalAddresV6(map, false));
    // 65537 truncated to 16 bits would be 1 (65537 & 0xFFFF). The second check makes sure no such
    // truncated key appears.
    EXPECT_EQ(map.count(loopback::endpoint("fe80::9", 0, 65537)), 1U);
    EXPECT_EQ(map.count(loopback::endpoint("fe80::9", 0, 1)), 0U);
}

TEST_F(LocalAddresses, ThroughTheDatagramSocket)
{
    netns::Inside inside(*ns);
    ASSERT_TRUE(inside.ok()) << inside.why();
    UDPV6 socket;
    AdapterMap map;
    // Called through the EthernetSocket base. With loopback requested, the count is the six
    // link-local rows plus ::1.
    ASSERT_TRUE(static_cast<EthernetSocket&>(socket).localAddresses(map, true));
    EXPECT_EQ(map.size(), LINK_LOCAL.size() + 1);
}

// tiedToDevice is true for the link-local rows: binding there ties the socket to the interface,
// which changes which options Linux accepts.
struct BindCase {
    const char* name;
    const char* interfaceName;
    const char* address;  // bound with the interface's index as its scope
    bool tiedToDevice;
};

// Shown by its row name in test listings.
void PrintTo(const BindCase& c, std::ostream* os)
{
    *os << c.name;
}

// Inherits the suite's namespace and the ok check in SetUp.
class LocalBind : public LocalAddresses, public testing::WithParamInterface<BindCase> {};

// Binding to fe80::x%N ties the socket to interface N (what the unicast
// option would ask for), and Linux then refuses IPV6_UNICAST_IF with EINVAL;
// the bind ignores that refusal. Where Linux takes it (::1%N, a socket not
// tied to a device), the unicast option holds the index in network byte
// order, all 32 bits of it.
TEST_P(LocalBind, SetsTheInterfaceOptions)
{
    const BindCase& c = GetParam();
    netns::Inside inside(*ns);
    ASSERT_TRUE(inside.ok()) << inside.why();
    const uint32_t index = ns->indexOf(c.interfaceName);
    UDPV6 socket;
    ASSERT_TRUE(socket.openUdp());
    // local is not const because bind writes the port it got back into it.
    Endpoint local = loopback::endpoint(c.address, 0, index);
    ASSERT_TRUE(socket.bind(local)) << "lastError " << socket.lastError;
    EXPECT_NE(local.portNumber(), 0);
    EXPECT_EQ(socket.scope, index);
    // The multicast interface is set to the index in every case.
    EXPECT_EQ(intOption(socket.handle(), IPPROTO_IPV6, IPV6_MULTICAST_IF), static_cast<int>(index));
    // Only a link-local bind ties the socket to a device; otherwise SO_BINDTOIFINDEX must read 0.
    const int device = c.tiedToDevice ? static_cast<int>(index) : 0;
    EXPECT_EQ(intOption(socket.handle(), SOL_SOCKET, SO_BINDTOIFINDEX), device);
    if (c.tiedToDevice)
        EXPECT_EQ(intOption(socket.handle(), IPPROTO_IPV6, IPV6_UNICAST_IF), 0);
    else
        EXPECT_EQ(static_cast<uint32_t>(intOption(socket.handle(), IPPROTO_IPV6, IPV6_UNICAST_IF)), htonl(index));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LocalBind,
    testing::Values(BindCase{"BindToLinkLocalTiesTheSocketToTheInterface_d2", "d2", "fe80::1", true},
                    BindCase{"BindToLinkLocalTiesTheSocketToTheInterface_big", "big", "fe80::9", true},
                    BindCase{"BindToLoopbackWithScopeSetsBothOptions_d2", "d2", "::1", false},
                    BindCase{"BindToLoopbackWithScopeSetsBothOptions_big", "big", "::1", false}),
    [](const testing::TestParamInfo<BindCase>& info) { return std::string(info.param.name); });

TEST_F(LocalAddresses, BindToLinkLocalWithoutScopeSetsNoOption)
{
    netns::Inside inside(*ns);
    ASSERT_TRUE(inside.ok()) << inside.why();
    UDPV6 socket;
    ASSERT_TRUE(socket.openUdp());
    // Preset to a nonzero scope, to show that the failed bind resets it to 0.
    socket.scope = 9;
    Endpoint local = loopback::endpoint("fe80::1", 0, 0);
    // Linux refuses a link-local address without an interface.
    EXPECT_FALSE(socket.bind(local));
    EXPECT_EQ(socket.lastError, WSAEINVAL);
    EXPECT_EQ(socket.scope, 0U);
    // A bind that fails leaves both interface options unset.
    EXPECT_EQ(intOption(socket.handle(), IPPROTO_IPV6, IPV6_MULTICAST_IF), 0);
    EXPECT_EQ(intOption(socket.handle(), IPPROTO_IPV6, IPV6_UNICAST_IF), 0);
}

// Stands in for the interface listing and reports failure without filling the vector.
bool failingList(std::vector<Platform::InterfaceAddress>&)
{
    return false;
}

TEST(LocalAddressesFailure, UnreadableListEmptiesTheMap)
{
    AdapterMap map;
    map[loopback::endpoint("fe80::1", 0, 2)] = AdapterInfo{};
    Platform::InterfaceCalls& calls = Platform::interfaceCalls();
    // Restored before the EXPECTs, so later tests go back to the real listing.
    const Platform::InterfaceCalls saved = calls;
    calls.list = failingList;
    const bool result = getMyLocalAddresV6(map, true);
    calls = saved;
    EXPECT_FALSE(result);
    // The stale entry is gone even though the listing failed.
    EXPECT_TRUE(map.empty());
}

TEST(LocalAddressesFailure, DuplicateKeyKeepsTheInterfaceListedLast)
{
    // Captures nothing and has the same shape as failingList, so it can become a plain function
    // pointer.
    static const auto twoWithOneKey = [](std::vector<Platform::InterfaceAddress>& out) {
        Platform::InterfaceAddress a;
        a.addr = loopback::endpoint("fe80::1", 0).addr;
        a.index = 4;
        a.name = "first";
        a.mtu = 1000;
        Platform::InterfaceAddress b = a;
        b.name = "second";
        b.mtu = 2000;
        out = {a, b};
        return true;
    };
    Platform::InterfaceCalls& calls = Platform::interfaceCalls();
    const Platform::InterfaceCalls saved = calls;
    // The unary + turns the captureless lambda into a function pointer.
    calls.list = +twoWithOneKey;
    AdapterMap map;
    const bool result = getMyLocalAddresV6(map, false);
    calls = saved;
    ASSERT_TRUE(result);
    ASSERT_EQ(map.size(), 1U);
    // Both entries share address fe80::1 and index 4, so they make one key; the later one,
    // "second" with MTU 2000, overwrites the first.
    EXPECT_EQ(map.begin()->second.adapterName, "second");
    EXPECT_EQ(map.begin()->second.mtu, 2000U);
}

}  // namespace
