// The discovery's results: the hosts that answered and their sinks.
#pragma once

#include "Network/Endpoint.h"

#include <array>
#include <cstdint>
#include <map>
#include <string>

namespace SORVANE {

// One host, keyed by the source endpoint of its answer (address, UDP port,
// scope): every later request goes there.
struct TargetInfo {
    uint64_t product = 0;
    std::string name;
};
using TargetMap = std::map<KALDO::Endpoint, TargetInfo>;

// One sink, keyed by its endpoint: the host's address and scope with the
// sink's TCP port.
struct SinkInfo {
    uint64_t product = 0;
    uint16_t reserved = 0;
    uint16_t sinkNumber = 0;          // 1 to the host's sink count
    uint16_t version = 0;
    std::string targetName;
    std::string description;
    KALDO::Endpoint target{};         // the host's TargetMap key
    std::string sinkName;
    uint8_t multiSink = 0;            // the host yielded two or more sinks
    std::array<uint16_t, 4> extra{};
};
using SinkMap = std::map<KALDO::Endpoint, SinkInfo>;

enum SinkFlags : int {
    FIND_MODE1 = 0x01,
    FIND_MODE2 = 0x02,
    FIND_MODE4 = 0x04,
    FIND_SINK_PARAM0 = 0x08,
    FIND_SINK_PARAM1 = 0x10,
};

}  // namespace SORVANE
