// The request exchange against the test host on [::1] in a namespace of the
// test's own: tries and deadlines seen from the host's receive times, the
// replies that are ignored or end the exchange, floods that must not
// stretch it, late replies that must not answer the next request, and the
// bytes of every request of one host's queries.
#include "ConnectionBuffer.h"
#include "DiscoveryNet.h"
#include "Find.h"
#include "HostProcess.h"

#include "Network/Socket/EthernetBuffer.h"
#include "Network/Socket/UDPV6.h"

#include "NetNamespace.h"
#include "loopback_peer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <thread>

using namespace SORVANE;
using disctest::HostLogEntry;
using disctest::controllerConfig;
using disctest::HostProcess;

namespace {

constexpr double NOMINAL_TRY_MS = static_cast<double>(REQUEST_TIMEOUT / KALDO::PS_PER_MILLISECOND);

KALDO::Endpoint loopbackHost()
{
    return loopback::endpoint("::1", DISCOVERY_PORT);
}

double msSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// What one description exchange left in the reply, and how long it took.
struct Description {
    int32_t length = -1;  // of the kept reply; 0: none was kept
    std::string text;
    double ms = 0;
};

// A namespace with only loopback, the test host on [::1]:19642 inside it,
// and the test's thread inside it too.
class Exchange : public ::testing::Test {
protected:
    void SetUp() override
    {
        ns = std::make_unique<netns::Namespace>(netns::uniqueName("dxe"));
        ASSERT_TRUE(ns->ok()) << ns->why();
        host = std::make_unique<HostProcess>(ns->name(), std::vector<std::string>{"--bind", "::1", "--port", "0"});
        ASSERT_TRUE(host->started()) << "the test host did not start in " << ns->name();
        inside = std::make_unique<netns::Inside>(*ns);
        ASSERT_TRUE(inside->ok()) << inside->why();
    }
    void TearDown() override
    {
        inside.reset();
        host.reset();
        ns.reset();
    }

    // Replaces the host's rules and empties its record.
    void rules(const std::vector<std::string>& list)
    {
        ASSERT_EQ(host->command("discovery off"), "OK");
        for (const std::string& rule : list)
            ASSERT_EQ(host->command("discovery on " + rule), "OK") << rule;
        ASSERT_EQ(host->command("discovery clear"), "OK");
    }

    // One description request to the host and its tries, on a fresh socket:
    // nothing of an earlier exchange can reach it.
    void askDescription(Description& out)
    {
        Find find(controllerConfig());
        ASSERT_TRUE(find.open());
        ConnectionBuffer request(find.socket, loopbackHost(), CMD_DESCRIPTION);
        ConnectionBuffer reply(find.socket);
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(find.sendAck(request, loopbackHost(), CMD_DESCRIPTION_REPLY, reply, &REQUEST_TIMEOUT));
        out.ms = msSince(start);
        out.length = reply.buffer->length;
        reply.payload(out.text);
    }

    // The host's sinks, queried as the dialog queries them, on a fresh socket.
    void querySinks(SinkMap& sinks)
    {
        Find find(controllerConfig());
        ASSERT_TRUE(find.open());
        TargetMap targets;
        targets[loopbackHost()] = TargetInfo{0, "Quillon Test Host"};
        ASSERT_TRUE(find.findSinks(targets, sinks, FIND_MODE4 | FIND_SINK_PARAM0));
    }

    std::unique_ptr<netns::Namespace> ns;
    std::unique_ptr<HostProcess> host;
    std::unique_ptr<netns::Inside> inside;
};

}  // namespace

TEST_F(Exchange, TriesAndRepliesOfOneDescriptionRequest)
{
    struct Row {
        const char* name;
        std::vector<std::string> rules;
        bool kept;
        size_t requests;
    };
    const Row rows[] = {
        {"silent host: three identical requests", {"description=silent"}, false, 3},
        {"reply from another port is ignored", {"description=otherport"}, false, 3},
        {"reply with the request's own command ends it", {"description=echo"}, false, 1},
        {"awaited command without FINAL ends it", {"description=nofinal"}, false, 1},
        {"final reply after 10 ms is kept", {"description=wait:10"}, true, 1},
        // Answered only once the request has come again, not after so many
        // milliseconds: the second try is the one answered however the
        // machine schedules the host.
        {"a late reply answers the second try", {"description=after:1"}, true, 2},
        {"invalid datagrams first are dropped", {"description=short,type,length,negative,reply"}, true, 1},
        // Nothing can be read of them; they are dropped like invalid ones
        // and the try goes on to its end.
        {"an over-long datagram first is dropped", {"description=oversize,reply"}, true, 1},
        {"a zero-length datagram first is dropped", {"description=empty,reply"}, true, 1},
        {"another command first is dropped", {"description=cmd:9,reply"}, true, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Made again only when the host's own record shows it answered late
        // (a try's count or a reply the client gave up on), a few times at most.
        Description reply;
        std::vector<HostLogEntry> seen;
        for (int attempt = 0; attempt < 3; ++attempt) {
            ASSERT_NO_FATAL_FAILURE(rules(row.rules));
            ASSERT_NO_FATAL_FAILURE(askDescription(reply));
            seen = HostProcess::ofKind(host->logOnce(row.requests), "description");
            if (!disctest::answeredLate(seen, NOMINAL_TRY_MS / 2))
                break;
        }
        if (row.kept) {
            EXPECT_NE(reply.length, 0);
            EXPECT_EQ(reply.text, "Quillon test host [myaddress]");
        } else {
            EXPECT_EQ(reply.length, 0);
        }
        ASSERT_EQ(seen.size(), row.requests);
        for (const HostLogEntry& e : seen)
            EXPECT_EQ(e.hex, "64001000100000000000000000000000");
        if (row.requests == 3) {
            // Each try waits its 30 ms, measured by when the requests came
            // to the host's socket, which is when the client sent them.
            for (size_t i = 1; i < seen.size(); ++i) {
                const double gap = seen[i].ms - seen[i - 1].ms;
                EXPECT_GE(gap, NOMINAL_TRY_MS - 1) << "try " << i;
                EXPECT_LE(gap, NOMINAL_TRY_MS * 5) << "try " << i;
            }
            EXPECT_GE(reply.ms, 3 * NOMINAL_TRY_MS - 5);
            EXPECT_LE(reply.ms, 3 * NOMINAL_TRY_MS * 5);
        }
    }
}

TEST_F(Exchange, FloodsNeverStretchAnExchangePastItsDeadline)
{
    // Each request draws a flood that lasts far longer than the exchange's
    // three tries. An exchange that every stray datagram drew out would end
    // only once the floods had stopped; the flood still coming when it is
    // over shows that it kept its deadline, however slowly the machine ran.
    constexpr int floodMs = 3000;
    const char* floods[] = {"short", "negative", "cmd:9", "trap", "oversize"};
    for (const char* form : floods) {
        SCOPED_TRACE(form);
        ASSERT_NO_FATAL_FAILURE(
            rules({"description=silent,flood:2:" + std::to_string(floodMs) + ":" + std::string(form)}));
        Find find(controllerConfig());
        ASSERT_TRUE(find.open());
        ConnectionBuffer request(find.socket, loopbackHost(), CMD_DESCRIPTION);
        ConnectionBuffer reply(find.socket);
        ASSERT_TRUE(find.sendAck(request, loopbackHost(), CMD_DESCRIPTION_REPLY, reply, &REQUEST_TIMEOUT));
        EXPECT_EQ(reply.buffer->length, 0);
        const KALDO::PsTime floodLength = floodMs * KALDO::PS_PER_MILLISECOND;
        EXPECT_EQ(static_cast<KALDO::UDPV6*>(find.socket)->waitReadable(&floodLength), KALDO::READY_READABLE)
            << "the flood was over before the exchange was: it stretched the exchange";
        EXPECT_EQ(HostProcess::ofKind(host->logOnce(REQUEST_TRIES), "description").size(),
                  static_cast<size_t>(REQUEST_TRIES));
    }
}

TEST_F(Exchange, ALateReplyAlreadyQueuedIsNotTheNextRequestsAnswer)
{
    // The host answers the target query, then sends a sink reply that reads
    // as sink 1 on port 1 ("trap"); by the time sink 1 is asked for, it
    // waits in the socket, alone or behind a datagram that reads as nothing.
    struct Row {
        const char* name;
        const char* rule;
    };
    const Row rows[] = {
        {"alone", "target1=reply,trap"},
        {"behind a zero-length datagram", "target1=reply,empty,trap"},
        {"behind an over-long datagram", "target1=reply,oversize,trap"},
        {"behind both", "target1=reply,empty,oversize,empty,trap"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_NO_FATAL_FAILURE(rules({row.rule, "sink1=wait:5"}));
        Find find(controllerConfig());
        ASSERT_TRUE(find.open());
        ConnectionBuffer query(find.socket, loopbackHost(), 0, 0, 0);
        ConnectionBuffer answer(find.socket);
        ASSERT_TRUE(find.sendAck(query, loopbackHost(), CMD_SINK_REPLY, answer, &REQUEST_TIMEOUT));
        ASSERT_NE(answer.buffer->length, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));

        KALDO::Endpoint sink{};
        uint16_t version = 0;
        std::string name;
        uint16_t extra[4] = {9, 9, 9, 9};
        ASSERT_TRUE(find.sinkInfo(loopbackHost(), FIND_MODE4 | FIND_SINK_PARAM0, 1, sink, version, name, extra));
        EXPECT_EQ(name, "Main");
        EXPECT_EQ(sink.portNumber(), host->tcpPort);
        EXPECT_EQ(version, 1);
        EXPECT_EQ(extra[0], 0) << "the extra values are cleared";
    }
}

// A host that answers after the request was sent again answers every copy;
// the answers to the copies come while the next requests wait, and must not
// be taken for theirs. A host that answers in time sees each request once.
// The late host answers each copy only when the next datagram comes from
// the controller (after:N), never after so many milliseconds: how many
// copies went out, and which request waits when a late answer comes, is
// then the same however the machine schedules the two.
TEST_F(Exchange, AHostThatAnswersLateKeepsItsSinksUnderTheirNumbers)
{
    ASSERT_EQ(host->command("discovery sink clear"), "OK");
    for (const char* spec : {"1:5001:1:One", "2:5002:1:Two", "3:5003:1:Three"})
        ASSERT_EQ(host->command(std::string("discovery sink add ") + spec), "OK") << spec;
    struct Row {
        const char* name;
        std::vector<std::string> rules;
        std::set<std::string> late;  // the requests the rules make late
        size_t copiesOfLate;
    };
    const std::set<std::string> targetQueries = {"target1", "target2"}, sinkQueries = {"sink1", "sink2", "sink3"};
    std::set<std::string> all = {"identify", "description"};
    all.insert(targetQueries.begin(), targetQueries.end());
    all.insert(sinkQueries.begin(), sinkQueries.end());
    const Row rows[] = {
        {"answers within a try: each request once", {}, {}, 1},
        {"sink queries answered once sent again", {"sink=after:1"}, sinkQueries, 2},
        {"sink queries answered after two more copies", {"sink=after:2"}, sinkQueries, 3},
        {"target queries answered once sent again: their answers look alike", {"target=after:1"}, targetQueries,
         2},
        {"every request answered once sent again",
         {"identify=after:1", "target=after:1", "description=after:1", "sink=after:1"}, all, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        size_t requests = 0;
        for (const std::string& kind : all)
            requests += row.late.count(kind) ? row.copiesOfLate : 1;
        // A host that the machine kept from answering within a try is sent
        // a request once more than its rule makes, and may be given up on:
        // the row is made again then, only when the host's own record shows
        // such a late answer, a few times at most.
        for (int attempt = 0;; ++attempt) {
            SCOPED_TRACE("attempt " + std::to_string(attempt + 1));
            ASSERT_NO_FATAL_FAILURE(rules(row.rules));
            SinkMap sinks;
            ASSERT_NO_FATAL_FAILURE(querySinks(sinks));
            const std::vector<HostLogEntry> record = host->logOnce(requests);
            if (attempt < 2 && disctest::answeredLate(record, NOMINAL_TRY_MS / 2))
                continue;

            std::map<uint16_t, std::pair<uint16_t, std::string>> byPort;
            for (const auto& [key, info] : sinks)
                byPort[key.portNumber()] = {info.sinkNumber, info.sinkName};
            const std::map<uint16_t, std::pair<uint16_t, std::string>> expected = {
                {5001, {1, "One"}}, {5002, {2, "Two"}}, {5003, {3, "Three"}}};
            EXPECT_EQ(byPort, expected);
            for (const auto& [key, info] : sinks)
                EXPECT_EQ(info.description, "Quillon test host [::1]");

            std::map<std::string, size_t> seen;
            for (const HostLogEntry& e : record)
                ++seen[e.kind];
            for (const std::string& kind : all)
                EXPECT_EQ(seen[kind], row.late.count(kind) ? row.copiesOfLate : 1) << kind;
            EXPECT_EQ(seen.size(), 7u) << "nothing else went out";
            break;
        }
    }
}

TEST_F(Exchange, RequestBytesOfOneHostsQueries)
{
    rules({});
    SinkMap sinks;
    ASSERT_NO_FATAL_FAILURE(querySinks(sinks));
    ASSERT_EQ(sinks.size(), 1u);

    const std::vector<HostLogEntry> seen = host->log();
    const char* expected[][2] = {
        {"identify", "64002f0016000100ffffffffffffffff"
                     "5175696c6c6f6e436f6e74726f6c6c6572"
                     "00000000000000"},
        {"target1", "64001000020000000000000000000100"},
        {"target2", "64001000020000000000000004000100"},
        {"description", "64001000100000000000000000000000"},
        {"sink1", "64001000020000000100000004000100"},
    };
    ASSERT_EQ(seen.size(), std::size(expected));
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].kind, expected[i][0]) << i;
        EXPECT_EQ(seen[i].hex, expected[i][1]) << i;
    }
    const SinkInfo& info = sinks.begin()->second;
    EXPECT_EQ(info.description, "Quillon test host [::1]");
    EXPECT_EQ(info.sinkName, "Main");
}

// Only a failure of the socket itself fails the exchange; a send refused
// for the one peer is that peer not answering, and is not tried again.
TEST_F(Exchange, SocketFailureFailsTheExchangeAndARefusedPeerIsSilence)
{
    struct Row {
        const char* name;
        bool closeSocket;
        uint16_t port;
        bool result;
    };
    const Row rows[] = {
        {"the socket closed under the exchange", true, DISCOVERY_PORT, false},
        {"a peer on port 0, which the platform refuses to send to", false, 0, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Find find(controllerConfig());
        ASSERT_TRUE(find.open());
        if (row.closeSocket)
            static_cast<KALDO::UDPV6*>(find.socket)->close();
        KALDO::Endpoint peer = loopbackHost();
        peer.setPort(row.port);
        ConnectionBuffer request(find.socket, peer, CMD_DESCRIPTION);
        ConnectionBuffer reply(find.socket);
        // Tries of 10 s: one that waited for an answer stands out however
        // busy the machine is, so half a try is the bound.
        const KALDO::PsTime longTry = 10 * KALDO::PS_PER_SECOND;
        const double halfTryMs = static_cast<double>(longTry / 2 / KALDO::PS_PER_MILLISECOND);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(find.sendAck(request, peer, CMD_DESCRIPTION_REPLY, reply, &longTry), row.result);
        EXPECT_EQ(reply.buffer->length, 0);
        EXPECT_LT(msSince(start), halfTryMs) << "no try waited for an answer";
    }
}
