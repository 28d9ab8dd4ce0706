// The drag-pasteboard monitor on a hand-moved clock and an in-memory pasteboard: what it
// publishes, when it retries a refused selection, and how a reset from the input thread voids a
// read or publish under way without waiting for it.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "host/files/ZVMacDragSelectionMonitor.h"
#include "platform/DragPasteboard.h"

namespace corvessa {
namespace {

using Paths = std::vector<std::string>;

// A gate a test opens by hand.
class Gate {
public:
    void open() {
        std::lock_guard<std::mutex> guard(lock_);
        open_ = true;
        changed_.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> held(lock_);
        changed_.wait(held, [&] { return open_; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool open_ = false;
};

struct MonitorUnderTest {
    explicit MonitorUnderTest(std::function<bool(const Paths&)> taker = [](const Paths&) { return true; })
        : take(std::move(taker)) {}
    std::shared_ptr<platform::MemoryDragPasteboard> pasteboard = std::make_shared<platform::MemoryDragPasteboard>();
    double now = 100;
    std::function<bool(const Paths&)> take;
    std::vector<std::pair<double, Paths>> attempts;
    int withdrawals = 0;
    bool unanswered = false;  // reads find nothing under the pasteboard's count
    ZVMacDragSelectionMonitor monitor{
        [this] {
            auto reading = pasteboard->read();
            if (unanswered) reading.paths.clear();
            return std::make_pair(reading.changeCount, reading.paths);
        },
        [this] { return pasteboard->changeCount(); },
        [this] { return now; },
        [this](const Paths& paths, const std::function<bool()>& stillCurrent) {
            attempts.push_back({now, paths});
            return stillCurrent() && take(paths);
        },
        [this] { ++withdrawals; }};
};

TEST(DragSelectionMonitor, PublishesEachNewSelectionOnce) {
    MonitorUnderTest m;
    EXPECT_FALSE(m.monitor.poll());  // nothing dragged
    m.pasteboard->setPaths({"/a"});
    EXPECT_TRUE(m.monitor.poll());
    EXPECT_FALSE(m.monitor.poll());  // same count and paths
    m.pasteboard->setPaths({"/a"});
    EXPECT_TRUE(m.monitor.poll());  // a new count
    // A press: what its source still offers from before it (toolkits keep the selection after
    // their drag) is not a new drag, and is left with its owner.
    m.monitor.reset();
    EXPECT_FALSE(m.monitor.poll());
    EXPECT_EQ(m.pasteboard->read().paths, Paths{"/a"});
    // A drag the press began, even one that took the selection before the monitor looked.
    m.pasteboard->setPaths({"/a"});
    EXPECT_TRUE(m.monitor.poll());
    EXPECT_EQ(m.attempts.size(), 3u);
}

// A drag's source that gives the pasteboard up (its drop, a cancel, another owner offering
// nothing) ends the drag: the published selection is withdrawn once; a read that finds nothing
// under the same count (an owner slow to answer) withdraws nothing.
TEST(DragSelectionMonitor, ASelectionWhoseSourceGaveItUpIsWithdrawnOnce) {
    struct Case {
        const char* what;
        std::function<void(MonitorUnderTest&)> change;
        int withdrawals;
    };
    const std::vector<Case> cases = {
        {"the owner went", [](MonitorUnderTest& m) { m.pasteboard->setPaths({}); }, 1},
        {"another drag took over", [](MonitorUnderTest& m) { m.pasteboard->setPaths({"/b"}); }, 0},
        {"an unanswered read", [](MonitorUnderTest& m) { m.unanswered = true; }, 0},
        {"a press forgot it first", [](MonitorUnderTest& m) { m.monitor.reset(); }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MonitorUnderTest m;
        EXPECT_FALSE(m.monitor.poll());
        EXPECT_EQ(m.withdrawals, 0) << "nothing was published";
        m.pasteboard->setPaths({"/a"});
        ASSERT_TRUE(m.monitor.poll());
        c.change(m);
        m.monitor.poll();
        m.monitor.poll();
        EXPECT_EQ(m.withdrawals, c.withdrawals);
    }
}

TEST(DragSelectionMonitor, ARefusedSelectionIsRetriedOnItsScheduleForThirtySeconds) {
    struct Case {
        const char* what;
        double newCandidateAt;  // a different selection appears then; < 0 never
        std::vector<double> expected;  // seconds after the first attempt
    };
    const std::vector<Case> cases = {
        {"the same selection", -1, {0, 0.5, 1.5, 3.5, 7.5, 15.5, 23.5}},
        {"another selection is tried at once", 2.0, {0, 0.5, 1.5, 2.0, 2.5, 3.5, 5.5, 9.5, 17.5, 25.5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MonitorUnderTest m([](const Paths&) { return false; });
        m.pasteboard->setPaths({"/a"});
        const double start = m.now;
        for (int step = 0; step <= 4 * 40; ++step) {
            m.now = start + step * 0.25;
            if (c.newCandidateAt >= 0 && step * 0.25 == c.newCandidateAt) m.pasteboard->setPaths({"/b"});
            EXPECT_FALSE(m.monitor.poll());
        }
        std::vector<double> times;
        for (auto& [at, paths] : m.attempts) times.push_back(at - start);
        EXPECT_EQ(times, c.expected);
    }
}

TEST(DragSelectionMonitor, AResetDuringAReadReturnsAtOnceAndTheStaleReadPublishesNothing) {
    MonitorUnderTest m;
    m.pasteboard->setPaths({"/dragged-before-the-press"});
    Gate reading, release;
    m.pasteboard->setOnRead([&] {
        reading.open();
        release.wait();
    });
    auto poll = std::async(std::launch::async, [&] { return m.monitor.poll(); });
    reading.wait();
    m.pasteboard->setOnRead({});
    // The input thread's reset: it must not wait for the read held above.
    std::async(std::launch::async, [&] { m.monitor.reset(); }).get();
    release.open();
    EXPECT_FALSE(poll.get());
    EXPECT_TRUE(m.attempts.empty());
}

TEST(DragSelectionMonitor, AResetDuringAPublishVoidsIt) {
    Gate publishing, release;
    bool sawCurrent = true;
    MonitorUnderTest m;
    ZVMacDragSelectionMonitor monitor(
        [&] {
            auto reading = m.pasteboard->read();
            return std::make_pair(reading.changeCount, reading.paths);
        },
        [&] { return m.pasteboard->changeCount(); }, [] { return 0.0; },
        [&](const Paths&, const std::function<bool()>& stillCurrent) {
            publishing.open();
            release.wait();
            sawCurrent = stillCurrent();
            return sawCurrent;
        });
    m.pasteboard->setPaths({"/a"});
    auto poll = std::async(std::launch::async, [&] { return monitor.poll(); });
    publishing.wait();
    std::async(std::launch::async, [&] { monitor.reset(); }).get();
    release.open();
    EXPECT_FALSE(poll.get());
    EXPECT_FALSE(sawCurrent);
}

// Resets from one thread against polls from another, with a taker that files a selection under
// the gesture current when it looks, as the file bridge does: a selection read before a reset
// must never be filed under the gesture that reset began. Run under ThreadSanitizer too.
TEST(DragSelectionMonitor, ResetsAgainstPollsNeverFileAStaleSelection) {
    std::mutex gestureLock;
    uint64_t gesture = 0;
    std::atomic<uint64_t> stale{0};
    auto pasteboard = std::make_shared<platform::MemoryDragPasteboard>();
    ZVMacDragSelectionMonitor monitor(
        [&] {
            auto reading = pasteboard->read();
            return std::make_pair(reading.changeCount, reading.paths);
        },
        [&] { return pasteboard->changeCount(); }, [] { return 0.0; },
        [&](const Paths& paths, const std::function<bool()>& stillCurrent) {
            uint64_t filedUnder;
            {
                std::lock_guard<std::mutex> guard(gestureLock);
                filedUnder = gesture;
            }
            if (!stillCurrent()) return false;
            // The content names the gesture it was dragged in.
            if (std::stoull(paths.at(0).substr(1)) != filedUnder) ++stale;
            return true;
        });
    std::atomic<bool> stop{false};
    std::thread input([&] {
        for (int i = 0; i < 3000; ++i) {
            monitor.reset();
            uint64_t now;
            {
                std::lock_guard<std::mutex> guard(gestureLock);
                now = ++gesture;
            }
            pasteboard->setPaths({std::string("/").append(std::to_string(now))});
        }
        stop = true;
    });
    while (!stop) monitor.poll();
    input.join();
    EXPECT_EQ(stale.load(), 0u);
}

TEST(DragSelectionMonitor, OnlyThePrimaryButtonCounts) {
    struct Case {
        const char* what;
        std::vector<uint8_t> record;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"a press of button 1", {2, 0, 0, 0, 1, 0, 0, 0, 1}, true},
        {"8 bytes", {2, 0, 0, 0, 1, 0, 0, 0}, false},
        {"button 2", {2, 0, 0, 0, 2, 0, 0, 0, 1}, false},
        {"a release", {2, 0, 0, 0, 1, 0, 0, 0, 0}, false},
        {"a key", {1, 0, 0, 0, 1, 0, 0, 0, 1}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(isPrimaryButtonPress(c.record.data(), c.record.size()), c.expected);
    }
    const std::vector<Case> releases = {
        {"a release of button 1", {2, 0, 0, 0, 1, 0, 0, 0, 0}, true},
        {"8 bytes", {2, 0, 0, 0, 1, 0, 0, 0}, false},
        {"button 2", {2, 0, 0, 0, 2, 0, 0, 0, 0}, false},
        {"a press", {2, 0, 0, 0, 1, 0, 0, 0, 1}, false},
    };
    for (const auto& c : releases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(isPrimaryButtonRelease(c.record.data(), c.record.size()), c.expected);
    }
}

}  // namespace
}  // namespace corvessa
