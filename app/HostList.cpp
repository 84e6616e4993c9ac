// Records, item texts and the chosen row of the host list.
#include "HostList.h"

#include <algorithm>

bool sameSink(const TargetRecord& a, const TargetRecord& b)
{
    // Only the address and the sink number count, so one sink reached through another port or
    // scope still matches.
    return a.endpoint.addr == b.endpoint.addr && a.sinkNumber == b.sinkNumber;
}

HostList HostList::fromSinks(const SORVANE::SinkMap& sinks, const TargetRecord& previous)
{
    HostList list;
    // The map's order puts ::1 before every fe80:: address, and of two
    // entries that differ only in port or scope the first one wins.
    for (const auto& [endpoint, sink] : sinks) {
        TargetRecord record;
        record.endpoint = endpoint;
        record.sinkNumber = sink.sinkNumber;
        // A later map entry for a sink already listed is dropped before it gets a name.
        const bool listed = std::any_of(list.records.begin(), list.records.end(),
                                        [&](const TargetRecord& r) { return sameSink(r, record); });
        if (listed)
            continue;
        record.name = sink.multiSink ? sink.targetName + ":" + sink.sinkName : sink.targetName;
        const auto twin = std::find_if(list.records.begin(), list.records.end(),
                                       [&](const TargetRecord& r) { return r.name == record.name; });
        // When the name is already taken, both the earlier row and this one are marked, so each
        // can carry its address.
        if (twin != list.records.end()) {
            twin->duplicateName = true;
            record.duplicateName = true;
        }
        list.records.push_back(std::move(record));
    }

    int loopbackRow = -1;
    for (size_t row = 0; row < list.records.size(); ++row) {
        const TargetRecord& record = list.records[row];
        std::string text = record.name;
        if (record.duplicateName) {
            std::string address;
            // Rows that share a name get their IPv6 address in brackets so the user can tell them
            // apart.
            KALDO::formatIPv6(record.endpoint.addr.data(), address);
            text += " [" + address + "]";
        }
        if (record.endpoint.isLoopback()) {
            text += " (current)";
            // Only the first loopback row is remembered, as the fallback choice.
            if (loopbackRow < 0)
                loopbackRow = static_cast<int>(row);
        }
        list.itemTexts.push_back(std::move(text));
        // The first row that matches the previous selection wins, even over a loopback row.
        if (list.chosen < 0 && sameSink(record, previous))
            list.chosen = static_cast<int>(row);
    }
    if (list.records.empty())
        return list;
    // If nothing matched the previous selection, the first loopback row is chosen, otherwise row
    // 0; with rows [fe80 A, ::1 B] and no match, row 1 is chosen.
    if (list.chosen < 0)
        list.chosen = loopbackRow >= 0 ? loopbackRow : 0;
    return list;
}
