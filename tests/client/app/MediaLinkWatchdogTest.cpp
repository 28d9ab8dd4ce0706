// The controller's watch over a quiet media link on a fake clock: when a stall is reported, when
// the session is given up, and what a reconnect and its acceptance do to the interruption.
#include <gtest/gtest.h>

#include "client/app/ZVMediaLinkWatchdog.h"
#include "support/FakeClock.h"

using namespace corvessa;
using corvessa::testing::FakeClock;
using Outcome = ZVMediaLinkWatchdog::Outcome;

namespace {

struct LinkState {
    bool accepted = true;
    bool firstFrame = true;
    uint64_t lastPacket = 0;  // ms
};

// Checks every 10 ms, as the pump does, until `until`; gives the time and kind of each outcome.
std::vector<std::pair<uint64_t, Outcome>> watch(ZVMediaLinkWatchdog& watchdog, FakeClock& clock, const LinkState& link,
                                                uint64_t until) {
    std::vector<std::pair<uint64_t, Outcome>> outcomes;
    while (clock.now() < until) {
        clock.advance(10);
        uint64_t silence = clock.now() > link.lastPacket ? clock.now() - link.lastPacket : 0;
        auto outcome = watchdog.check(clock.now(), silence, link.firstFrame, link.accepted);
        if (outcome != Outcome::none) outcomes.emplace_back(clock.now(), outcome);
        if (outcome == Outcome::linkLost) break;
    }
    return outcomes;
}

}  // namespace

TEST(MediaLinkWatchdog, QuietLinks) {
    struct Case {
        const char* name;
        LinkState link;
        std::optional<uint64_t> reconnectAt;  // a reconnect command, never accepted
        std::vector<std::pair<uint64_t, Outcome>> outcomes;
    };
    const Case cases[] = {
        {"silent after the stream showed", {true, true, 10000}, std::nullopt,
         {{13000, Outcome::stalled}, {58000, Outcome::linkLost}}},
        {"silent before the stream showed: the start-up timers' business", {true, false, 10000}, std::nullopt, {}},
        {"a reconnect after the stream showed, towards a silent host", {false, true, 10000}, 12000,
         {{57000, Outcome::linkLost}}},
        {"a reconnect before the first frame, towards a silent host", {false, false, 10000}, 12000,
         {{57000, Outcome::linkLost}}},
        {"a stall, then a reconnect that is never accepted", {true, true, 10000}, 20000,
         {{13000, Outcome::stalled}, {58000, Outcome::linkLost}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock(10000);
        ZVMediaLinkWatchdog watchdog(clock.now());
        std::vector<std::pair<uint64_t, Outcome>> outcomes;
        if (c.reconnectAt) {
            auto before = watch(watchdog, clock, c.link, *c.reconnectAt);
            outcomes.insert(outcomes.end(), before.begin(), before.end());
            watchdog.beginReconnect(clock.now());
        }
        auto after = watch(watchdog, clock, c.link, 120000);
        outcomes.insert(outcomes.end(), after.begin(), after.end());
        EXPECT_EQ(outcomes, c.outcomes);
    }
}

TEST(MediaLinkWatchdog, OnlyAnAcceptedReconnectEndsTheInterruption) {
    FakeClock clock(10000);
    ZVMediaLinkWatchdog watchdog(clock.now());
    LinkState link{true, true, 10000};
    EXPECT_EQ(watch(watchdog, clock, link, 13000), (std::vector<std::pair<uint64_t, Outcome>>{{13000, Outcome::stalled}}));
    // Datagrams resume on the old link: the interruption goes on.
    link.lastPacket = 20000;
    EXPECT_TRUE(watch(watchdog, clock, link, 30000).empty());
    EXPECT_TRUE(watchdog.reconnecting);
    // The reconnect keeps the interruption's start; its acceptance ends it.
    watchdog.beginReconnect(clock.now());
    watchdog.reconnectRequested = true;
    EXPECT_EQ(watchdog.stalledAt, 13000u);
    clock.advance(1234);
    EXPECT_EQ(watchdog.completeRecovery(clock.now()), 30000u + 1234u - 13000u);
    EXPECT_FALSE(watchdog.reconnecting || watchdog.reconnectRequested || watchdog.stallReported);
    // A later silence is a new interruption.
    link.lastPacket = clock.now();
    auto outcomes = watch(watchdog, clock, link, clock.now() + 3100);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].second, Outcome::stalled);
}
