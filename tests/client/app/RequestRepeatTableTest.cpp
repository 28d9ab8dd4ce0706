// The controller's table of control requests repeated until the host answers: when copies go out,
// which queued texts restart the back-off, and the fresh start after a media reconnect.
#include <gtest/gtest.h>

#include "client/app/ZVRequestRepeatTable.h"
#include "support/FakeClock.h"

using namespace corvessa;
using corvessa::testing::FakeClock;

namespace {

struct Sent {
    uint64_t at;
    uint32_t kind;
    std::string text;
    bool operator==(const Sent&) const = default;
};

// Pumps every 10 ms, as the controller's pump does, until `until`; records what goes out.
struct Pump {
    FakeClock clock{5000};
    ZVRequestRepeatTable table;
    std::vector<Sent> sent;
    std::vector<std::string> events;
    uint32_t nextID = 1;
    bool refuse = false;

    void runFor(uint64_t duration) {
        uint64_t end = clock.now() + duration;
        while (clock.now() < end) {
            pumpOnce();
            clock.advance(10);
        }
    }
    void pumpOnce() {
        auto more = table.pump(clock.now(), [&](uint32_t kind, const std::string& text) -> std::optional<uint32_t> {
            if (refuse) return std::nullopt;
            sent.push_back({clock.now(), kind, text});
            return nextID++;
        });
        events.insert(events.end(), more.begin(), more.end());
    }
    std::vector<uint64_t> timesOf(uint32_t kind, uint64_t since) const {
        std::vector<uint64_t> times;
        for (const auto& s : sent) {
            if (s.kind == kind) times.push_back(s.at - since);
        }
        return times;
    }
};

}  // namespace

TEST(RequestRepeatTable, UnansweredRequestsBackOff) {
    Pump pump;
    uint64_t start = pump.clock.now();
    pump.table.queue(32, "h265=1;bitrate=20;fps=60;refresh=60", 0, true);
    pump.runFor(12000);
    EXPECT_EQ(pump.timesOf(32, start), (std::vector<uint64_t>{0, 250, 750, 1750, 3750, 5750, 7750, 9750, 11750}));
    EXPECT_EQ(pump.events.front(), R"({"type":"request-repeat","id":32,"copies":2})");
    EXPECT_EQ(pump.events.back(), R"({"type":"request-repeat","id":32,"copies":9})");

    // Copies the channel refuses are tried again after the same back-off, and not counted.
    Pump refused;
    refused.refuse = true;
    refused.table.queue(35, "list", 0, true);
    refused.runFor(1000);
    EXPECT_EQ(refused.table.find(35)->copies, 0);
    refused.refuse = false;
    refused.runFor(10);
    EXPECT_EQ(refused.table.find(35)->copies, 1);
    EXPECT_TRUE(refused.events.empty());
}

TEST(RequestRepeatTable, QueuingAgain) {
    struct Case {
        const char* name;
        uint32_t kind;
        std::string first, second;
        uint64_t firstVersion, secondVersion;
        bool bump;
        bool answerFirst;
        uint64_t version;     // after the second queue
        int64_t copies;       // of the pending entry right after the second queue
    };
    const Case cases[] = {
        {"the same pending stream key keeps its back-off", 32, "a", "a", 0, 0, true, false, 1, 3},
        {"another stream key restarts with the next version", 32, "a", "b", 0, 0, true, false, 2, 0},
        {"the same key after its answer is a new request", 32, "a", "a", 0, 0, true, true, 2, 0},
        {"the pending generation replaced keeps its copies", 30, "1920x1080@60;96;gen=3", "1920x1080@60;144;gen=3",
         3, 3, false, false, 3, 3},
        {"a new generation restarts", 30, "1920x1080@60;96;gen=3", "1280x720@60;96;gen=4", 3, 4, false, false, 4, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pump pump;
        pump.table.queue(c.kind, c.first, c.firstVersion, c.bump);
        pump.runFor(800);  // three copies
        if (c.answerFirst) {
            EXPECT_TRUE(pump.table.find(c.kind)->clear(pump.table.find(c.kind)->version, false));
        }
        pump.table.queue(c.kind, c.second, c.secondVersion, c.bump);
        const auto* entry = pump.table.find(c.kind);
        EXPECT_EQ(entry->version, c.version);
        EXPECT_EQ(entry->copies, c.copies);
        EXPECT_EQ(entry->text, c.second);
        EXPECT_EQ(pump.table.sessionRequests().at(c.kind), std::make_pair(c.second, c.version));
    }
}

TEST(RequestRepeatTable, AfterAReconnectTheRememberedRequestsStartAfresh) {
    Pump pump;
    pump.table.queue(30, "1920x1080@60;96;gen=3", 3, false);
    pump.table.queue(32, "h265=1;bitrate=20;fps=60;refresh=60", 0, true);
    pump.table.queue(43, "req|token", 0, true);
    pump.runFor(4000);  // five copies each, the next one 2 s away
    ASSERT_EQ(pump.table.find(32)->copies, 5);

    // The reconnect drops what was pending; the link's answers to old copies no longer count.
    pump.table.dropPending();
    EXPECT_FALSE(pump.table.find(30));
    EXPECT_FALSE(pump.table.find(43));
    // Recovery sends the remembered requests again, with their versions, at once.
    pump.sent.clear();
    uint64_t recovered = pump.clock.now();
    auto remembered = pump.table.sessionRequests();
    ASSERT_EQ(remembered.size(), 2u);
    for (const auto& [kind, request] : remembered) pump.table.queue(kind, request.first, request.second, false);
    pump.runFor(800);
    EXPECT_EQ(pump.timesOf(30, recovered), (std::vector<uint64_t>{0, 250, 750}));
    EXPECT_EQ(pump.timesOf(32, recovered), (std::vector<uint64_t>{0, 250, 750}));
    EXPECT_EQ(pump.table.find(30)->version, 3u);
    EXPECT_EQ(pump.table.find(32)->version, 1u);
    EXPECT_TRUE(pump.timesOf(43, recovered).empty());
}
