// The host list a discovery gives: one record and one item text per listed
// sink, and the row to select. Kept apart from the dialog so the listing
// rules can be checked without a network.
#pragma once

#include "TargetInfo.h"
#include "TargetRecord.h"

#include <string>
#include <vector>

struct HostList {
    std::vector<TargetRecord> records;   // in row order
    std::vector<std::string> itemTexts;  // UTF-8, one per record
    int chosen = -1;                     // row to select; -1 when the list is empty

    // previous: the record selected before; all zero when there was none.
    static HostList fromSinks(const SORVANE::SinkMap& sinks, const TargetRecord& previous);
};

// Same host address and sink number: port and scope may change between
// discoveries without making it another sink.
bool sameSink(const TargetRecord& a, const TargetRecord& b);
