#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "host/app/ZVHostNatPunching.h"
#include "peerlink/ZVEndpointText.h"

using namespace corvessa;

namespace {

ZVHostPortHint hint(uint16_t port, std::optional<uint16_t> alternate = std::nullopt,
                    std::optional<uint16_t> mapped = std::nullopt) {
    return ZVHostPortHint{port, alternate, mapped};
}

TEST(HostNatPunching, MappingClasses) {
    struct Case {
        ZVHostPortHint hint;
        const char* expected;
    };
    const Case cases[] = {
        {hint(5000), "unknown"},
        {hint(5000, 5000), "same-port"},
        {hint(5000, 5007), "varying-port"},
        {hint(5000, 5007, 6000), "mapped"},
        {hint(0, 5000), "unknown"},
        {hint(5000, 0), "unknown"},
        {hint(5000, std::nullopt, 0), "unknown"},
    };
    for (const auto& c : cases) EXPECT_EQ(classifyNatMapping(c.hint), c.expected) << c.hint.port;
    EXPECT_TRUE(isPredictableNatMapping(hint(5000, 5031)));
    EXPECT_FALSE(isPredictableNatMapping(hint(5000, 5032)));
    EXPECT_FALSE(isPredictableNatMapping(hint(1000, 1010)));
    EXPECT_FALSE(isPredictableNatMapping(std::nullopt));
}

TEST(HostNatPunching, PlanWithoutRoleStepsThenSpreads) {
    const int p = 40000;
    ZVNatPunchPlan plan = buildPunchPlan(hint(3000, 3000), hint(p, p + 10), std::nullopt);
    EXPECT_EQ(plan.mode, "multi");
    ASSERT_EQ(plan.ports.size(), 32u);
    const std::vector<int> start{p + 20, p + 30, p + 40, p + 50, p + 60, p + 70, p + 80, p + 90, p + 11, p + 9, p + 12, p + 8};
    EXPECT_EQ(std::vector<int>(plan.ports.begin(), plan.ports.begin() + 12), start);
    EXPECT_EQ(std::count(plan.ports.begin(), plan.ports.end(), p), 0);

    EXPECT_EQ(buildPunchPlan(std::nullopt, hint(500, 510), std::nullopt), (ZVNatPunchPlan{"multi", {}, 1}));
    EXPECT_EQ(buildPunchPlan(std::nullopt, std::nullopt, std::nullopt).mode, "single");
    EXPECT_EQ(buildPunchPlan(std::nullopt, hint(p, p, p + 1), std::nullopt).mode, "mapped");
    EXPECT_EQ(buildPunchPlan(hint(3000, 3000), hint(p, p), std::nullopt).mode, "single") << "neither side varies";
}

TEST(HostNatPunching, PlanWithTheHostRole) {
    // A predictable local mapping: a remote step of 20 is predicted, one of 40 collides over 4 sockets.
    auto predicted = buildPunchPlan(hint(5000, 5004), hint(40000, 40020), "host");
    EXPECT_EQ(predicted.mode, "predict");
    EXPECT_EQ(predicted.localSockets, 1);
    auto unrolled = buildPunchPlan(hint(5000, 5004), hint(40000, 40020), std::nullopt).ports;
    ASSERT_GE(unrolled.size(), 3u);
    EXPECT_EQ(predicted.ports.front(), unrolled[2]) << "the host moves the first two ports to the end";
    EXPECT_EQ(predicted.ports[predicted.ports.size() - 2], unrolled[0]);

    auto collision = buildPunchPlan(hint(5000, 5004), hint(40000, 40040), "host");
    EXPECT_EQ(collision.mode, "collision");
    EXPECT_EQ(collision.localSockets, 4);

    EXPECT_EQ(buildPunchPlan(hint(5000, 5100), hint(40000, 40040), "host").mode, "unpredictable");
    EXPECT_EQ(buildPunchPlan(hint(5000, 5100), hint(40000, 40040, 7), "host").mode, "mapped");
    EXPECT_EQ(buildPunchPlan(hint(5000, 5100), hint(40000, 40000), "host").mode, "multi");
}

ZVHostNatPunchCommand dualCommand(int32_t offset, uint64_t writtenAt) {
    ZVHostNatPunchCommand command;
    command.requestID = "req";
    command.remote = *parseIPv4Endpoint("198.51.100.7", 40000);
    command.remoteHint = hint(40000, 40010);
    command.localHint = hint(3000, 3000);
    command.enabled = true;
    command.scopeToken.push_back('-');  // not assigned from a literal, which GCC 12 misreads as an oversized copy
    command.dual = true;
    command.startOffsetMs = offset;
    command.writtenAtMs = writtenAt;
    return command;
}

TEST(HostNatPunching, DualStartOffsetAge) {
    EXPECT_EQ(dualStartOffset(13'399, dualCommand(1000, 10'000)), -2399);
    EXPECT_FALSE(dualStartOffset(13'400, dualCommand(1000, 10'000))) << "3400 ms old";
    EXPECT_FALSE(dualStartOffset(10'001, dualCommand(-2399, 10'000))) << "offset -2400";
    EXPECT_FALSE(dualStartOffset(9'999, dualCommand(0, 10'000)));
    auto range = dualCommand(0, 10'000);
    range.dual = false;
    EXPECT_FALSE(dualStartOffset(10'000, range));
}

TEST(HostNatPunching, BurstScheduleRunsTenSecondsUntilEstablished) {
    ZVHostPunchSchedule schedule;
    const std::vector<ZVIPv4Endpoint> targets{*parseIPv4Endpoint("198.51.100.7", 4000)};
    schedule.arm(targets, 1000);
    auto first = schedule.next(1000, false);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->round, 1u);
    EXPECT_FALSE(schedule.next(1249, false));
    EXPECT_EQ(schedule.next(1250, false)->round, 2u);
    // A second command 5 s later moves the deadline; rounds keep counting.
    schedule.arm(targets, 6000);
    EXPECT_EQ(schedule.next(6000, false)->round, 3u);
    EXPECT_TRUE(schedule.next(15'999, false));
    EXPECT_FALSE(schedule.next(16'000, false));
    EXPECT_TRUE(schedule.targets.empty());

    schedule.arm(targets, 20'000);
    EXPECT_FALSE(schedule.next(20'000, true)) << "an established link sends nothing";
    EXPECT_TRUE(schedule.targets.empty());

    ZVHostPunchSchedule wrapping;
    wrapping.round = UINT32_MAX - 1;
    wrapping.arm(targets, 0);
    EXPECT_EQ(wrapping.next(0, false)->round, 1u);
}

TEST(HostNatPunching, CandidateStateSpraysPacedBatches) {
    ZVHostNatPunchState state;
    const std::optional<std::string> peer = "req";
    auto range = dualCommand(0, 0);
    range.dual = false;
    range.startOffsetMs.reset();
    range.writtenAtMs.reset();
    EXPECT_FALSE(state.configure(range, std::string("other"), true, 5000, 0));
    ASSERT_TRUE(state.configure(range, peer, true, 5000, 0));
    EXPECT_EQ(state.mode, "multi");
    EXPECT_EQ(state.portCount, 32);

    auto batch = state.nextBatch(peer, true, false, 5000);
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->targets.size(), 8u);
    EXPECT_EQ(batch->payload, (ZVBytes{1, 0, 0, 0}));
    EXPECT_EQ(ipv4AddressText(batch->targets[0].address), "198.51.100.7");
    EXPECT_EQ(state.nextBatch(peer, true, false, 5050), batch) << "a refused batch is offered again";
    state.pending.reset();
    EXPECT_FALSE(state.nextBatch(peer, true, false, 5050)) << "100 ms between batches";
    auto second = state.nextBatch(peer, true, false, 5100);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->payload, (ZVBytes{2, 0, 0, 0}));
    EXPECT_NE(second->targets[0], batch->targets[0]);
    state.pending.reset();

    // At most 192 ports within 2400 ms.
    int sent = 16;
    for (uint64_t t = 5200; t < 7400; t += 100) {
        if (auto more = state.nextBatch(peer, true, false, t)) {
            sent += int(more->targets.size());
            state.pending.reset();
        }
    }
    EXPECT_EQ(sent, 192);
    EXPECT_FALSE(state.nextBatch(peer, true, false, 7450));

    ZVHostNatPunchState established;
    ASSERT_TRUE(established.configure(range, peer, true, 5000, 0));
    EXPECT_FALSE(established.nextBatch(peer, true, true, 5000));
    EXPECT_FALSE(established.endpoint);
    EXPECT_FALSE(established.nextBatch(std::string("next"), true, false, 5100)) << "another peer";
}

TEST(HostNatPunching, DualCommandsNeedAFreshStart) {
    ZVHostNatPunchState state;
    const std::optional<std::string> peer = "req";
    EXPECT_FALSE(state.configure(dualCommand(1000, 10'000), peer, true, 50'000, 13'400));
    ASSERT_TRUE(state.configure(dualCommand(0, 10'000), peer, true, 50'000, 10'500));
    EXPECT_EQ(state.schedule.startedAt, 49'500u);
    EXPECT_EQ(hostPunchReadyJSON(dualCommand(0, 0)),
              "{\"type\":\"host-punch-ready\",\"requestId\":\"req\",\"address\":\"198.51.100.7\",\"scopeToken\":\"-\"}");
}

}  // namespace
