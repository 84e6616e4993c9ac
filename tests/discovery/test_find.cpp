// Parts of Find that need no network: the product filter, and the calls
// that must do nothing before the socket is open or without targets.
#include "ConnectionBuffer.h"
#include "Find.h"

#include <gtest/gtest.h>

using namespace SORVANE;

// checkTarget gives back the product when the filter takes it and ~0 when it does not. The rows
// set the rules: filter 0 takes anything except ~0, product 0 passes every filter, extraProducts
// widen a filter, and filter ~0 takes product 0 alone.
TEST(DiscoveryFilter, ProductFilter)
{
    constexpr uint64_t ANY = 0, NONE = ~0ULL;
    struct Row {
        const char* name;
        uint64_t targetProduct;
        std::vector<uint64_t> extra;
        uint64_t product;
        bool accepted;
    };
    const Row rows[] = {
        {"filter 0 takes every product", ANY, {}, 7, true},
        {"filter 0 never takes ~0", ANY, {}, NONE, false},
        {"product 0 passes any filter", 7, {}, 0, true},
        {"the wanted product", 7, {}, 7, true},
        {"another product", 7, {}, 8, false},
        {"a further accepted product", 7, {9, 8}, 8, true},
        {"default filter: only product 0", NONE, {}, 7, false},
        {"default filter and product 0", NONE, {}, 0, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FindConfig config;
        config.targetProduct = row.targetProduct;
        config.extraProducts = row.extra;
        const Find find(config);
        EXPECT_EQ(find.checkTarget(row.product), row.accepted ? row.product : NONE);
    }
}

// A Find made from a default FindConfig and never opened: boundPort is 0, sendRaw refuses to send,
// and findSinks with an empty target map still returns true but clears the sink map, so an entry
// put there beforehand does not survive.
TEST(DiscoveryFind, NothingGoesOutBeforeOpenOrWithoutTargets)
{
    Find find(FindConfig{});
    EXPECT_EQ(find.boundPort, 0);
    LocalInterface iface;
    iface.address.addr = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    iface.address.scope = 1;
    ConnectionBuffer request(find.socket, KALDO::Endpoint{}, CMD_DISCOVER);
    EXPECT_FALSE(find.sendRaw(iface, request, KALDO::Endpoint{}));

    SinkMap sinks;
    sinks[KALDO::Endpoint{}] = SinkInfo{};
    EXPECT_TRUE(find.findSinks(TargetMap{}, sinks, FIND_MODE4 | FIND_SINK_PARAM0));
    EXPECT_TRUE(sinks.empty());
}
