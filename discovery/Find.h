// The client side of the discovery: finds the hosts on every IPv6 link,
// identifies this controller to each and lists their sinks. Runs
// synchronously on the caller's thread; a whole run is bounded in time.
#pragma once

#include "FindConfig.h"
#include "TargetInfo.h"

#include "Network/Endpoint.h"
#include "Network/PsTime.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace KALDO {
class EthernetBuffer;
class EthernetSocket;
class PcapDevices;
}  // namespace KALDO

namespace SORVANE {

class ConnectionBuffer;

struct LocalInterface {
    KALDO::Endpoint address{};        // port 0, scope the interface index (0 for ::1)
    uint32_t mtu = 0;
    uint32_t interfaceIndex = 0;      // kept also for ::1
    std::array<uint8_t, 6> mac{};
};

constexpr uint16_t DISCOVERY_PORT = 19642;
constexpr KALDO::PsTime REQUEST_TIMEOUT = 30 * KALDO::PS_PER_MILLISECOND;
// Listening time per interface and pass.
constexpr KALDO::PsTime LISTEN_WINDOW = 30 * KALDO::PS_PER_MILLISECOND;
constexpr uint32_t RECEIVE_SIZE = 4096;
constexpr int REQUEST_TRIES = 3;
// A whole discovery (findTargets and then findSinks) ends within 5 s; the
// budget leaves room for the last polls and a loaded machine.
constexpr KALDO::PsTime RUN_BUDGET = 4500 * KALDO::PS_PER_MILLISECOND;
// Sink queries per host, whatever count the host reports.
constexpr int MAX_SINK_QUERIES = 256;
// Once a window or a try has ended, datagrams already queued are still read,
// but no more than this many, so a flood cannot keep the loop going.
constexpr uint32_t MAX_LATE_POLLS = 256;
// Datagrams thrown away before a request goes out, at most.
constexpr uint32_t MAX_DRAIN = 1024;
// Hosts whose answers to resent requests are still to come, at most.
constexpr size_t MAX_STALE_ANSWERS = 16;

class Find {
public:
    explicit Find(const FindConfig& config);
    ~Find();
    Find(const Find&) = delete;
    Find& operator=(const Find&) = delete;

    bool open(const std::vector<KALDO::Endpoint>& restrict);
    bool open();
    std::vector<LocalInterface> getInterfaces(bool includeLoopback);
    bool findTargets(TargetMap& out);
    bool findSinks(const TargetMap& targets, SinkMap& out, int flags);
    bool sinkInfo(const KALDO::Endpoint& target, int flags, uint16_t sinkNumber,
                  KALDO::Endpoint& sink, uint16_t& version, std::string& name,
                  uint16_t extra[4]);
    bool identify(const KALDO::Endpoint& peer);
    uint64_t checkTarget(uint64_t product) const;
    bool sendRaw(const LocalInterface& iface, const ConnectionBuffer& request,
                 const KALDO::Endpoint& destination);
    bool sendAck(ConnectionBuffer& request, const KALDO::Endpoint& peer, uint16_t awaited,
                 ConnectionBuffer& reply, const KALDO::PsTime* timeout);

    std::vector<LocalInterface> interfaces;
    uint8_t includeLoopback = 0;
    KALDO::EthernetSocket* socket = nullptr;
    uint8_t ownsSocket = 1;
    std::vector<KALDO::Endpoint> extraTargets;
    uint16_t boundPort = 0;           // host byte order; 0 until open succeeds
    FindConfig config;

private:
    // Junk: an empty or over-long datagram consumed before the end, which
    // must not end a window or a try the way the end itself does.
    enum class Received { Datagram, Nothing, Junk, Failed };
    // How one exchange went: the socket failed; nothing went out because the
    // time was up; the send was refused for this peer; no answer; or the peer
    // answered (the reply kept, or ended by the peer).
    enum class Outcome { Failed, NotSent, Refused, Unanswered, Answered };
    // An answer a host still owes to a request it was sent more than once.
    struct StaleAnswer {
        KALDO::Endpoint peer{};
        std::vector<uint8_t> bytes;
        uint32_t left = 0;
    };

    void startRun();
    KALDO::PsTime limit() const;
    bool limitPassed() const;
    KALDO::PsTime boundedEnd(KALDO::PsTime now, KALDO::PsTime duration) const;
    Received receiveBefore(KALDO::EthernetBuffer* packet, KALDO::Endpoint& source, KALDO::PsTime end,
                           uint32_t& latePolls);
    bool drainQueued(KALDO::EthernetBuffer* scratch);
    Outcome exchange(ConnectionBuffer& request, const KALDO::Endpoint& peer, uint16_t awaited,
                     ConnectionBuffer& reply, const KALDO::PsTime* timeout);
    Outcome identifyPeer(const KALDO::Endpoint& peer);
    void expectRepeats(const KALDO::Endpoint& peer, const KALDO::EthernetBuffer& answer, uint32_t count);
    bool isStaleAnswer(const KALDO::Endpoint& source, const KALDO::EthernetBuffer& packet);
    bool querySinksInTurn(const TargetMap& targets, bool answered, SinkMap& out, int flags);
    bool searchInTurn(ConnectionBuffer& request, const std::vector<LocalInterface>& list,
                      std::map<KALDO::Endpoint, std::unique_ptr<ConnectionBuffer>>& responders,
                      KALDO::PsTime rawAllowance);
    bool searchAtOnce(ConnectionBuffer& request, const std::vector<LocalInterface>& list,
                      std::map<KALDO::Endpoint, std::unique_ptr<ConnectionBuffer>>& responders,
                      KALDO::PsTime rawCopiesEnd);
    bool listen(std::map<KALDO::Endpoint, std::unique_ptr<ConnectionBuffer>>& responders, KALDO::PsTime window);
    // The request on one interface: by UDP, with its raw copy when withRaw,
    // and to the extra targets. False when nothing went out.
    bool sendDiscover(ConnectionBuffer& request, const LocalInterface& iface, bool withRaw);
    void sendRawCopy(ConnectionBuffer& request, const LocalInterface& iface);
    // The raw copies go round the links of a pass: a link is due until it
    // has had its copy in the current round.
    void startRawRound(const std::vector<LocalInterface>& list);
    bool rawCopyDue(const LocalInterface& iface) const;
    // Whether one more copy, as long as the last one took, ends by shareEnd.
    bool rawCopyFits(KALDO::PsTime shareEnd) const;
    void sendRawCopyInRound(ConnectionBuffer& request, const LocalInterface& iface);
    // The pre-query the configuration asks for ahead of the sink queries;
    // false only when the socket failed.
    bool preQuery(const KALDO::Endpoint& target);
    bool querySinks(const KALDO::Endpoint& target, const TargetInfo& info, SinkMap& out, int flags);

    // Deadline of the whole discovery, set by findTargets (or by findSinks
    // called on its own); 0 outside a discovery.
    KALDO::PsTime runDeadline_ = 0;
    // The share of the remaining time one host's sink queries may take, so
    // a host that reports many silent sinks cannot starve the others.
    KALDO::PsTime hostDeadline_ = 0;
    // Answers still owed by hosts that were asked more than once.
    std::vector<StaleAnswer> stale_;
    // Responders of this run that left their identification unanswered.
    std::set<KALDO::Endpoint> unanswered_;
    // The packet library's devices for the raw copies of one search pass.
    std::unique_ptr<KALDO::PcapDevices> devices_;
    // The links of the current pass that a raw copy can go to, those that
    // had theirs in the current round, the time the copies of this run took
    // and the time the last one took (its open and its close).
    std::set<uint32_t> rawLinks_;
    std::set<uint32_t> rawRound_;
    KALDO::PsTime rawSpent_ = 0;
    KALDO::PsTime rawCost_ = 0;
};

}  // namespace SORVANE
