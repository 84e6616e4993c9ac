// The host list after a discovery: which sinks become rows, their texts,
// and which row is selected, from the discovery's sink map and the record
// selected before.
#include "HostList.h"
#include "loopback_peer.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace {

// One discovered sink: its endpoint fields, then what goes into the SinkInfo.
struct Sink {
    const char* address;
    uint16_t port;
    uint32_t scope;
    uint16_t number;
    const char* host;
    const char* sink;
    bool multiSink;
};

struct Previous {
    // The previous selection's endpoint always gets scope 2 when the test builds it.
    const char* address;   // nullptr: nothing selected yet (all zero)
    uint16_t number;
    uint16_t port;
};

struct HostListCase {
    const char* name;
    std::vector<Sink> sinks;
    Previous previous;
    // Per row: item text, then "@port%scope #sink" of the record; a "*"
    // behind the text marks a duplicate name.
    std::vector<std::string> rows;
    // The index of the selected row; -1 when there are no rows.
    int chosen;
};

KALDO::Endpoint endpointOf(const char* address, uint16_t port, uint32_t scope)
{
    // A failed parse marks the case as failed and names the address that could not be read.
    bool read = false;
    const KALDO::Endpoint endpoint = loopback::endpoint(address, port, scope, &read);
    EXPECT_TRUE(read) << address;
    return endpoint;
}

std::string describe(const std::string& text, const TargetRecord& record)
{
    // Encodes a row as text, "*" if the name is a duplicate, then " @port%scope #sink". For
    // example, "X [::1] (current)* @19700%0 #1".
    return text + (record.duplicateName ? "*" : "") + " @" + std::to_string(record.endpoint.portNumber()) + "%" +
           std::to_string(record.endpoint.scope) + " #" + std::to_string(record.sinkNumber);
}

// The cases show these rules. Entries differing only in scope or port collapse to the smallest.
// Equal host names, empty ones included but not names differing in case, get their address in
// brackets and the duplicate mark. A host with several sinks shows host:sink, and ::1 rows read
// "(current)" and come first. The previous sink is found again by address and sink number even if
// its port changed; otherwise the ::1 row is chosen, or else row 0.
const HostListCase kCases[] = {
    {"nothing found", {}, {nullptr, 0, 0}, {}, -1},
    {"entries differing only in scope give one row, the smaller scope",
     {{"fe80::7", 19700, 3, 1, "Den", "", false}, {"fe80::7", 19700, 2, 1, "Den", "", false}},
     {nullptr, 0, 0},
     {"Den @19700%2 #1"},
     0},
    {"entries differing only in port give one row, the smaller port",
     {{"fe80::7", 19800, 2, 1, "Den", "", false}, {"fe80::7", 19700, 2, 1, "Den", "", false}},
     {nullptr, 0, 0},
     {"Den @19700%2 #1"},
     0},
    {"one name on two hosts shows each address; ::1 first and current",
     {{"fe80::1", 19700, 2, 1, "X", "", false}, {"::1", 19700, 0, 1, "X", "", false}},
     {nullptr, 0, 0},
     {"X [::1] (current)* @19700%0 #1", "X [fe80::1]* @19700%2 #1"},
     0},
    {"a host with two sinks lists host:sink",
     {{"fe80::2", 19701, 2, 1, "X", "A", true}, {"fe80::2", 19702, 2, 2, "X", "B", true}},
     {nullptr, 0, 0},
     {"X:A @19701%2 #1", "X:B @19702%2 #2"},
     0},
    {"a host on this machine is current",
     {{"::1", 19700, 0, 1, "Studio", "", false}},
     {nullptr, 0, 0},
     {"Studio (current) @19700%0 #1"},
     0},
    {"three equal names are all marked",
     {{"fe80::1", 1, 2, 1, "X", "", false}, {"fe80::2", 1, 2, 1, "X", "", false}, {"fe80::3", 1, 2, 1, "X", "", false}},
     {nullptr, 0, 0},
     {"X [fe80::1]* @1%2 #1", "X [fe80::2]* @1%2 #1", "X [fe80::3]* @1%2 #1"},
     0},
    {"empty names are equal names",
     {{"fe80::1", 1, 2, 1, "", "", false}, {"fe80::2", 1, 2, 1, "", "", false}},
     {nullptr, 0, 0},
     {" [fe80::1]* @1%2 #1", " [fe80::2]* @1%2 #1"},
     0},
    {"names differing in case are not equal",
     {{"fe80::1", 1, 2, 1, "Den", "", false}, {"fe80::2", 1, 2, 1, "den", "", false}},
     {nullptr, 0, 0},
     {"Den @1%2 #1", "den @1%2 #1"},
     0},
    {"the previous sink is selected again at its new row and port",
     {{"::1", 19700, 0, 1, "Studio", "", false},
      {"fe80::2", 19801, 2, 1, "Y", "A", true},
      {"fe80::2", 19802, 2, 2, "Y", "B", true}},
     {"fe80::2", 2, 19702},
     {"Studio (current) @19700%0 #1", "Y:A @19801%2 #1", "Y:B @19802%2 #2"},
     2},
    {"a previous sink no longer found falls back to ::1",
     {{"fe80::1", 19700, 2, 1, "A", "", false}, {"::1", 19700, 0, 1, "B", "", false}},
     {"fe80::9", 1, 19700},
     {"B (current) @19700%0 #1", "A @19700%2 #1"},
     0},
    {"without ::1 the fallback is the first row",
     {{"fe80::2", 19700, 2, 1, "B", "", false}, {"fe80::1", 19700, 2, 1, "A", "", false}},
     {"fe80::9", 1, 19700},
     {"A @19700%2 #1", "B @19700%2 #1"},
     0},
    {"a previous address with another sink number is another sink",
     {{"::1", 19700, 0, 1, "S", "", false}, {"fe80::2", 19701, 2, 1, "Y", "", false}},
     {"fe80::2", 3, 19701},
     {"S (current) @19700%0 #1", "Y @19701%2 #1"},
     0},
    {"the selection counts among several loopback sinks",
     {{"::1", 19701, 0, 1, "S", "A", true}, {"::1", 19702, 0, 2, "S", "B", true}},
     {"::1", 2, 19702},
     {"S:A (current) @19701%0 #1", "S:B (current) @19702%0 #2"},
     1},
};

class HostListTable : public testing::TestWithParam<HostListCase> {};

TEST_P(HostListTable, RowsAndChoice)
{
    const HostListCase& c = GetParam();
    SORVANE::SinkMap sinks;
    for (const Sink& s : c.sinks) {
        SORVANE::SinkInfo info;
        info.sinkNumber = s.number;
        info.targetName = s.host;
        info.sinkName = s.sink;
        info.multiSink = s.multiSink ? 1 : 0;
        // The map is keyed by endpoint, so each case lists distinct endpoints.
        sinks[endpointOf(s.address, s.port, s.scope)] = info;
    }
    // A default-constructed TargetRecord stands for nothing selected before.
    TargetRecord previous;
    if (c.previous.address) {
        previous.endpoint = endpointOf(c.previous.address, c.previous.port, 2);
        previous.sinkNumber = c.previous.number;
        // The name differs from every found name yet the sink is still chosen again, so matching
        // does not go by name.
        previous.name = "old";
    }

    const HostList list = HostList::fromSinks(sinks, previous);
    // records and itemTexts run in parallel, one entry per row. The row strings are built from
    // both.
    ASSERT_EQ(list.records.size(), list.itemTexts.size());
    std::vector<std::string> rows;
    for (size_t i = 0; i < list.records.size(); ++i)
        rows.push_back(describe(list.itemTexts[i], list.records[i]));
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(list.chosen, c.chosen);
}

INSTANTIATE_TEST_SUITE_P(Dialog, HostListTable, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<HostListCase>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

}  // namespace
