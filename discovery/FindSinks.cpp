// The sink queries of every host found: its target queries, its description
// and one query per sink it reports, each host within its share of the time
// left.
#include "Find.h"

#include "ConnectionBuffer.h"

#include "Network/Endpoint.h"
#include "Network/Socket/EthernetBuffer.h"

#include <cstring>
#include <optional>

namespace SORVANE {

using KALDO::Endpoint;
using KALDO::PsTime;

namespace {

// One presence bit per sink number; hosts send the map in a 1024-byte
// payload of which only the first half is read.
constexpr size_t PRESENCE_MAP_SIZE = 512;
constexpr uint32_t PRESENCE_PAYLOAD_SIZE = 1024;
// From this count on the map cannot describe every sink and is ignored.
constexpr uint32_t MAP_IGNORED_FROM = 4096;
// Only the first occurrence in a host's description is replaced, by the host's IPv6 address in
// brackets.
const std::string ADDRESS_PLACEHOLDER = "[myaddress]";

// The first mode flag wins, tested in the order 1, 2, 4: flags FIND_MODE2 | FIND_MODE4 give 2.
// Without any mode flag the result is 0, and sinkInfo then gives up.
uint16_t queryMode(int flags)
{
    if (flags & FIND_MODE1)
        return 1;
    if (flags & FIND_MODE2)
        return 2;
    if (flags & FIND_MODE4)
        return 4;
    return 0;
}

// Tests the host's mode mask against the same flag queryMode picks; mode 1 also accepts a mask of
// 0. Without a mode flag nothing is accepted, so the sink count stays 0.
bool modeAccepts(uint16_t mask, int flags)
{
    if (flags & FIND_MODE1)
        return (mask & 1) != 0 || mask == 0;
    if (flags & FIND_MODE2)
        return (mask & 2) != 0;
    if (flags & FIND_MODE4)
        return (mask & 4) != 0;
    return false;
}

// sinkInfo leaves the sink as Endpoint{} when the host offers none, and such results are skipped;
// the scope is not compared.
bool isZeroEndpoint(const Endpoint& e)
{
    return e.addr == std::array<uint8_t, 16>{} && e.portNumber() == 0;
}

}  // namespace

// Runs before the first sink query of a host and again before each sinkInfo; when pre-queries are
// off it always succeeds.
bool Find::preQuery(const Endpoint& target)
{
    if (!config.sendPreQuery)
        return true;
    ConnectionBuffer pre(socket, target);
    ConnectionBuffer preReply(socket);
    return sendAck(pre, target, CMD_PRE_QUERY_REPLY, preReply, &REQUEST_TIMEOUT);
}

bool Find::findSinks(const TargetMap& targets, SinkMap& out, int flags)
{
    out.clear();
    // A run started by findTargets is kept, so the sink queries share its deadline; otherwise a
    // new run starts here.
    if (runDeadline_ == 0)
        startRun();
    // The hosts that answered their identification go first, so responders
    // that stayed silent then only have the time those leave.
    const bool ok = querySinksInTurn(targets, true, out, flags) && querySinksInTurn(targets, false, out, flags);
    hostDeadline_ = 0;
    // Clearing the run makes the next findSinks or findTargets start a fresh one.
    runDeadline_ = 0;
    return ok;
}

bool Find::querySinksInTurn(const TargetMap& targets, bool answered, SinkMap& out, int flags)
{
    // left counts only this group's hosts, so each host gets the time left divided by the hosts
    // still to go. With 6 s left and 3 hosts the first gets 2 s; if it takes 0.5 s, the next gets
    // 5.5 / 2 = 2.75 s.
    size_t left = 0;
    for (const auto& entry : targets)
        left += (unanswered_.count(entry.first) == 0) == answered ? 1 : 0;
    for (const auto& [endpoint, info] : targets) {
        if ((unanswered_.count(endpoint) == 0) != answered)
            continue;
        hostDeadline_ = 0;
        const PsTime now = KALDO::nowPs();
        // Once the run is over, the remaining hosts yield no sinks, and that is still a success.
        if (KALDO::isAtOrAfter(&now, &runDeadline_))
            return true;
        // left is at least 1 here because the current host was counted.
        hostDeadline_ = KALDO::deadlineAfter(now, KALDO::remainingUntil(runDeadline_, now) / left);
        --left;
        if (!querySinks(endpoint, info, out, flags))
            return false;
    }
    return true;
}

// The order is identification, pre-query, a sink query with no number and no mode, the
// description, then one query per present sink. Any failed exchange fails the whole findSinks.
bool Find::querySinks(const Endpoint& target, const TargetInfo& info, SinkMap& out, int flags)
{
    if (!identify(target))
        return false;
    std::array<uint8_t, PRESENCE_MAP_SIZE> presence;
    // All ones, so a host that sends no map has every number up to its count queried.
    presence.fill(0xFF);

    if (!preQuery(target))
        return false;

    // Sink number 0 in both parameters and mode 0, as sinkInfo's queries put the number in the
    // first or second parameter and the mode last.
    ConnectionBuffer first(socket, target, 0, 0, 0);
    ConnectionBuffer firstReply(socket);
    if (!sendAck(first, target, CMD_SINK_REPLY, firstReply, &REQUEST_TIMEOUT))
        return false;
    uint32_t count = 0;
    // An empty reply leaves the count at 0: no sinks are queried, but the description is still
    // asked for.
    if (firstReply.buffer->length != 0) {
        ConnectionBuffer* modeReply = &firstReply;
        std::optional<ConnectionBuffer> second;
        std::optional<ConnectionBuffer> secondReply;
        // A nonzero parameter 2 calls for a second query naming the mode; its reply then stands
        // for the host, and an empty one yields no count.
        if (firstReply.param(2) != 0) {
            second.emplace(socket, target, 0, 0, queryMode(flags));
            secondReply.emplace(socket);
            if (!sendAck(*second, target, CMD_SINK_REPLY, *secondReply, &REQUEST_TIMEOUT))
                return false;
            modeReply = secondReply->buffer->length != 0 ? &*secondReply : nullptr;
        }
        if (modeReply && modeAccepts(modeReply->param(2), flags)) {
            // The count is read only under FIND_SINK_PARAM0; otherwise it stays 0 and the loop
            // below queries nothing.
            if (flags & FIND_SINK_PARAM0)
                count = modeReply->param(0);
            // Only a payload of exactly 1024 bytes replaces the all-ones map.
            if (modeReply->payloadLength() == PRESENCE_PAYLOAD_SIZE)
                std::memcpy(presence.data(), modeReply->payloadData(), PRESENCE_MAP_SIZE);
        }
    }

    ConnectionBuffer ask(socket, target, CMD_DESCRIPTION);
    ConnectionBuffer answer(socket);
    if (!sendAck(ask, target, CMD_DESCRIPTION_REPLY, answer, &REQUEST_TIMEOUT))
        return false;
    std::string description;
    answer.payload(description);
    const size_t at = description.find(ADDRESS_PLACEHOLDER);
    if (at != std::string::npos) {
        std::string address;
        KALDO::formatIPv6(target.addr.data(), address);
        description.replace(at, ADDRESS_PLACEHOLDER.size(), "[" + address + "]");
    }

    std::optional<Endpoint> previous;
    int queries = 0;
    // Sink s is bit s & 7 of byte s / 8: s = 10 reads bit 2 of byte 1. From a count of 4096 on,
    // every number is tried.
    for (uint32_t s = 1; s <= count; ++s) {
        // count < MAP_IGNORED_FROM keeps s / 8 inside the map.
        if (count < MAP_IGNORED_FROM && !((presence[s / 8] >> (s & 7)) & 1))
            continue;
        // Only the numbers present in the map count toward the cap; stopping here keeps the sinks
        // found so far and still succeeds.
        if (queries == MAX_SINK_QUERIES || limitPassed())
            break;
        ++queries;
        Endpoint sink{};
        uint16_t version = 0;
        std::string name;
        uint16_t extra[4] = {0, 0, 0, 0};
        if (!sinkInfo(target, flags, static_cast<uint16_t>(s), sink, version, name, extra))
            return false;
        if (isZeroEndpoint(sink))
            continue;
        // Keyed by the sink endpoint, so a later sink on the same port overwrites the earlier
        // entry.
        SinkInfo& entry = out[sink];
        entry.product = info.product;
        entry.reserved = 0;
        entry.sinkNumber = static_cast<uint16_t>(s);
        entry.version = version;
        entry.targetName = info.name;
        entry.description = description;
        entry.target = target;
        entry.sinkName = name;
        entry.extra = {extra[0], extra[1], extra[2], extra[3]};
        // From the second sink on, each new sink and the one before it are marked: with sinks A, B
        // and C, B marks A and B, and C marks B and C.
        if (previous) {
            entry.multiSink = 1;
            const auto earlierSink = out.find(*previous);
            if (earlierSink != out.end())
                earlierSink->second.multiSink = 1;
        }
        previous = sink;
    }
    return true;
}

bool Find::sinkInfo(const Endpoint& target, int flags, uint16_t sinkNumber, Endpoint& sink, uint16_t& version,
                    std::string& name, uint16_t extra[4])
{
    // The outputs are reset first, so every early return leaves a zero sink, which querySinks
    // skips.
    sink = Endpoint{};
    for (int i = 0; i < 4; ++i)
        extra[i] = 0;
    if (!preQuery(target))
        return false;
    const uint16_t mode = queryMode(flags);
    if (mode == 0)
        return false;
    std::optional<ConnectionBuffer> query;
    if (flags & FIND_SINK_PARAM0)
        query.emplace(socket, target, sinkNumber, 0, mode);
    else if (flags & FIND_SINK_PARAM1)
        query.emplace(socket, target, 0, sinkNumber, mode);
    else
        return false;
    ConnectionBuffer reply(socket);
    if (!sendAck(*query, target, CMD_SINK_REPLY, reply, &REQUEST_TIMEOUT))
        return false;
    // Parameter 2 is the sink's port; 0 means no sink, and the result is a success with a zero
    // sink.
    if (reply.buffer->length == 0 || reply.param(2) == 0)
        return true;
    version = reply.param(3);
    reply.payload(name);
    // A version above a nonzero maxVersion drops the sink, though version and name are already
    // set.
    if (config.maxVersion != 0 && config.maxVersion < version)
        return true;
    sink.addr = target.addr;
    sink.scope = target.scope;
    sink.setPort(reply.param(2));
    // Whenever FIND_MODE4 is among the flags, even if queryMode chose another mode, no extra
    // values are asked for and they stay zero.
    if (flags & FIND_MODE4)
        return true;

    // The extra query goes to the sink's own endpoint, the host address with the sink port; an
    // empty answer leaves the extras at zero.
    ConnectionBuffer ask(socket, sink, CMD_SINK_EXTRA);
    ConnectionBuffer answer(socket);
    if (!sendAck(ask, sink, CMD_SINK_EXTRA_REPLY, answer, &REQUEST_TIMEOUT))
        return false;
    if (answer.buffer->length != 0) {
        for (int i = 0; i < 4; ++i)
            extra[i] = answer.param(i);
    }
    return true;
}

}  // namespace SORVANE
