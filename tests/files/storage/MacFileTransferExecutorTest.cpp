#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "FileWorkTestSupport.h"
#include "files/storage/MacFileTransferExecutor.h"

using namespace corvessa;
using namespace corvessa::testing;

namespace {

constexpr int64_t kBridgeBytes = 8'388'608;

ZVBytes transfer(uint8_t id) { return ZVBytes(16, id); }
ZVBytes message(const std::string& text) { return bytesFromString(text); }

// An executor built as the bridges build it, with gates and a log for its work.
class Harness {
public:
    std::shared_ptr<MacFileTransferExecutor> executor = MacFileTransferExecutor::create(2, 64, kBridgeBytes);
    EventLog log;
    std::atomic<int> runningNow{0};
    std::atomic<int> mostRunning{0};

    ~Harness() {
        // Nothing may stay parked when a case ends early, and no work may run once the log and
        // the gates are gone.
        for (auto& gate : gates_) gate.second->open();
        executor->deactivate({});
        EXPECT_TRUE(eventually([&] { return executor->itemCount() == 0; }));
        executor.reset();
    }

    Gate& gate(const std::string& name) {
        std::lock_guard<std::mutex> guard(mutex_);
        auto& slot = gates_[name];
        if (!slot) slot = std::make_unique<Gate>();
        return *slot;
    }
    void open(const std::string& name) { gate(name).open(); }

    // Work that logs its start, waits for its gate when it has one, logs its end and gives result.
    MacFileTransferExecutor::Work work(const std::string& name, bool result = true, bool gated = true) {
        Gate* held = gated ? &gate(name) : nullptr;
        return [this, name, result, held](const MacFileTransferContext&) {
            int now = ++runningNow;
            int seen = mostRunning.load();
            while (now > seen && !mostRunning.compare_exchange_weak(seen, now)) {
            }
            log.add("start " + name);
            if (held) held->wait();
            log.add("end " + name);
            --runningNow;
            return result;
        };
    }

    // Returns once everything queued before has finished and been accounted for: a barrier
    // starts only after that, and once the barrier itself is uncharged the pool is still.
    void drain() {
        static std::atomic<int> fences{0};
        std::string name = "fence " + std::to_string(++fences);
        std::atomic<int64_t> heldWithFence{-1};
        ASSERT_TRUE(executor->submitBarrier([&, name](const MacFileTransferContext&) {
            heldWithFence = executor->itemCount();
            log.add(name);
            return true;
        }));
        ASSERT_TRUE(log.waitFor(name));
        ASSERT_TRUE(eventually([&] { return executor->itemCount() == heldWithFence.load() - 1; }));
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::unique_ptr<Gate>> gates_;
};

struct EdgeCase {
    const char* name;
    void (*run)(Harness&);
};

// --- the edge cases -----------------------------------------------------------------------------

void twoPhaseDelivery(Harness& h) {
    // Offers of one message and the answer each gets, for a work that succeeds, fails or throws.
    struct Row {
        const char* label;
        bool succeeds;
        bool throws;
    } rows[] = {{"succeeds", true, false}, {"fails", false, false}, {"throws", false, true}};
    uint8_t id = 1;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        std::string name = std::string("delivery ") + row.label;
        auto runs = std::make_shared<std::atomic<int>>(0);
        auto gate = std::make_shared<Gate>();
        auto work = [&h, name, runs, gate, row](const MacFileTransferContext&) -> bool {
            ++*runs;
            h.log.add("start " + name);
            gate->wait();
            if (row.throws) throw std::runtime_error("handler failed");
            return row.succeeds;
        };
        ZVBytes bytes = message(name);
        int64_t heldItems = h.executor->itemCount(), heldBytes = h.executor->retainedBytes();
        EXPECT_FALSE(h.executor->submitDelivery(bytes, transfer(id), work));  // first offer: queued
        ASSERT_TRUE(h.log.waitFor("start " + name));
        EXPECT_FALSE(h.executor->submitDelivery(bytes, transfer(id), work));  // still running
        EXPECT_EQ(h.executor->itemCount(), heldItems + 1);
        gate->open();
        h.drain();
        EXPECT_EQ(h.executor->itemCount(), heldItems + 1);  // the finished delivery stays charged
        EXPECT_EQ(h.executor->retainedBytes(), heldBytes + int64_t(bytes.size()));
        EXPECT_EQ(h.executor->submitDelivery(bytes, transfer(id), work), row.succeeds);
        h.drain();
        if (row.succeeds) {
            // Delivered and forgotten: a further offer is a new first offer.
            EXPECT_EQ(runs->load(), 1);
            EXPECT_EQ(h.executor->itemCount(), heldItems);
            EXPECT_FALSE(h.executor->submitDelivery(bytes, transfer(id), work));
            h.drain();
        }
        EXPECT_EQ(runs->load(), 2);
        ++id;
    }
}

void settledAnswersTheNextOffer(Harness& h) {
    // The receive loop offers a message again as soon as it is told the work ended: that offer
    // must be answered from the recorded outcome, never find the work still running.
    struct Row {
        const char* label;
        bool succeeds;
        bool throws;
    } rows[] = {{"succeeds", true, false}, {"fails", false, false}, {"throws", false, true}};
    uint8_t id = 0x40;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        std::string name = std::string("settled ") + row.label;
        ZVBytes bytes = message(name);
        auto work = [row](const MacFileTransferContext&) -> bool {
            if (row.throws) throw std::runtime_error("handler failed");
            return row.succeeds;
        };
        auto told = std::make_shared<std::atomic<int>>(-1);
        auto answer = std::make_shared<std::atomic<int>>(-1);
        std::weak_ptr<MacFileTransferExecutor> weak = h.executor;
        auto settled = [weak, bytes, id, told, answer, &h, name](bool result) {
            *told = result ? 1 : 0;
            if (auto executor = weak.lock()) {
                *answer = executor->submitDelivery(bytes, transfer(id), [](const MacFileTransferContext&) {
                    return false;
                }) ? 1 : 0;
            }
            h.log.add(name);
        };
        EXPECT_FALSE(h.executor->submitDelivery(bytes, transfer(id), work, settled));
        ASSERT_TRUE(h.log.waitFor(name));
        EXPECT_EQ(told->load(), row.succeeds ? 1 : 0);
        EXPECT_EQ(answer->load(), row.succeeds ? 1 : 0);
        h.drain();
        ++id;
    }
}

void orderWithinOneTransfer(Harness& h) {
    for (const char* name : {"A1", "A2", "A3"}) {
        EXPECT_FALSE(h.executor->submitDelivery(message(name), transfer(0xA), h.work(name)));
    }
    EXPECT_FALSE(h.executor->submitDelivery(message("B1"), transfer(0xB), h.work("B1")));
    EXPECT_TRUE(h.executor->submitWork(transfer(0xC), 0, false, h.work("C1")));
    ASSERT_TRUE(h.log.waitFor("start A1"));
    ASSERT_TRUE(h.log.waitFor("start B1"));
    h.open("B1");
    // The free worker passes over A2 and A3, whose transfer is running, and takes C1.
    ASSERT_TRUE(h.log.waitFor("start C1"));
    EXPECT_FALSE(h.log.contains("start A2"));
    h.open("C1");
    h.open("A1");
    ASSERT_TRUE(h.log.waitFor("start A2"));
    EXPECT_FALSE(h.log.contains("start A3"));
    h.open("A2");
    ASSERT_TRUE(h.log.waitFor("start A3"));
    h.open("A3");
    h.drain();
    EXPECT_LT(h.log.indexOf("end A1"), h.log.indexOf("start A2"));
    EXPECT_LT(h.log.indexOf("end A2"), h.log.indexOf("start A3"));
    EXPECT_LE(h.mostRunning.load(), 2);
}

void pipelinedDeliveriesOverlapThenTakeTurns(Harness& h) {
    // Pipelined deliveries of one transfer run at once and take the turn one at a time, in the
    // order they reach it: one held up before its turn holds up none behind it. Anything else of
    // the transfer still runs alone, and nothing queued after it starts before it.
    auto pipelined = [&h](const std::string& name) -> MacFileTransferExecutor::Work {
        Gate* held = &h.gate(name);
        Gate* holding = &h.gate(name + " holds");
        return [&h, name, held, holding](const MacFileTransferContext& context) {
            h.log.add("start " + name);
            held->wait();
            h.log.add("waits " + name);
            context.awaitTurn();
            h.log.add("turn " + name);
            holding->wait();
            h.log.add("passes " + name);
            return true;
        };
    };
    EXPECT_FALSE(h.executor->submitDelivery(message("P1"), transfer(0xA), pipelined("P1"), {}, true));
    EXPECT_FALSE(h.executor->submitDelivery(message("P2"), transfer(0xA), pipelined("P2"), {}, true));
    EXPECT_FALSE(h.executor->submitDelivery(message("P3"), transfer(0xA), pipelined("P3"), {}, true));
    EXPECT_FALSE(h.executor->submitDelivery(message("X"), transfer(0xA), h.work("X", true, false)));
    EXPECT_FALSE(h.executor->submitDelivery(message("P4"), transfer(0xA), pipelined("P4"), {}, true));
    ASSERT_TRUE(h.log.waitFor("start P1"));
    ASSERT_TRUE(h.log.waitFor("start P2"));
    // P1 is held up before its turn: P2 takes it, and once P2 is done P3 starts beside P1.
    h.open("P2");
    ASSERT_TRUE(h.log.waitFor("turn P2"));
    h.open("P1");
    ASSERT_TRUE(h.log.waitFor("waits P1"));
    h.open("P2 holds");
    ASSERT_TRUE(h.log.waitFor("turn P1"));
    ASSERT_TRUE(h.log.waitFor("start P3"));
    h.open("P3");
    ASSERT_TRUE(h.log.waitFor("waits P3"));
    h.open("P1 holds");
    ASSERT_TRUE(h.log.waitFor("turn P3"));
    h.open("P3 holds");
    h.open("P4");
    h.open("P4 holds");
    ASSERT_TRUE(h.log.waitFor("passes P4"));
    h.drain();
    EXPECT_LT(h.log.indexOf("passes P2"), h.log.indexOf("turn P1"));
    EXPECT_LT(h.log.indexOf("passes P1"), h.log.indexOf("turn P3"));
    EXPECT_LT(h.log.indexOf("passes P3"), h.log.indexOf("start X"));
    EXPECT_LT(h.log.indexOf("end X"), h.log.indexOf("start P4"));
}

void aTurnTakenThroughACopyEndsWithTheItem(Harness& h) {
    // Work finds its context as a copy in its thread's dictionary: the turn a copy took is the
    // item's, given up when the item ends even though the work never gave it up itself.
    Gate* held = &h.gate("P1");
    EXPECT_FALSE(h.executor->submitDelivery(
        message("P1"), transfer(0xB),
        [&h, held](const MacFileTransferContext& context) {
            MacFileTransferContext copy = context;
            copy.awaitTurn();
            h.log.add("turn P1");
            held->wait();
            return true;
        },
        {}, true));
    EXPECT_FALSE(h.executor->submitDelivery(
        message("P2"), transfer(0xB),
        [&h](const MacFileTransferContext& context) {
            h.log.add("start P2");
            context.awaitTurn();
            h.log.add("turn P2");
            return true;
        },
        {}, true));
    ASSERT_TRUE(h.log.waitFor("turn P1"));
    ASSERT_TRUE(h.log.waitFor("start P2"));
    h.open("P1");
    ASSERT_TRUE(h.log.waitFor("turn P2"));
}

void barrierRunsAlone(Harness& h) {
    ASSERT_TRUE(h.executor->submitWork(transfer(1), 0, false, h.work("X")));
    ASSERT_TRUE(h.executor->submitWork(transfer(2), 0, false, h.work("Y")));
    ASSERT_TRUE(h.log.waitFor("start X"));
    ASSERT_TRUE(h.log.waitFor("start Y"));
    std::atomic<int> besideBarrier{-1};
    ASSERT_TRUE(h.executor->submitBarrier([&](const MacFileTransferContext&) {
        besideBarrier = h.runningNow.load();
        h.log.add("barrier");
        return true;
    }));
    ASSERT_TRUE(h.executor->submitWork(transfer(3), 0, false, h.work("Z", true, false)));
    h.open("X");
    ASSERT_TRUE(h.log.waitFor("end X"));
    h.open("Y");
    ASSERT_TRUE(h.log.waitFor("end Z"));
    EXPECT_EQ(besideBarrier.load(), 0);
    EXPECT_LT(h.log.indexOf("end Y"), h.log.indexOf("barrier"));
    EXPECT_LT(h.log.indexOf("barrier"), h.log.indexOf("start Z"));
}

void fencingAfterDeactivate(Harness& h) {
    auto executor = h.executor;
    std::atomic<bool> cancelledAfter{false}, published{false}, publishAnswer{true};
    Gate& runningGate = h.gate("R");
    ASSERT_TRUE(executor->submitWork(transfer(1), 10, false, [&](const MacFileTransferContext& context) {
        EXPECT_FALSE(context.cancelled());
        h.log.add("start R");
        runningGate.wait();
        cancelledAfter = context.cancelled();
        publishAnswer = context.publish([&] {
            published = true;
            return true;
        });
        return true;
    }));
    ASSERT_TRUE(executor->submitWork(transfer(1), 10, false, h.work("P", true, false)));  // waits behind R
    ASSERT_TRUE(h.log.waitFor("start R"));
    uint64_t before = executor->generation();
    executor->deactivate(h.work("deactivated", true, false));
    EXPECT_EQ(executor->generation(), before + 1);
    EXPECT_FALSE(executor->active());
    EXPECT_EQ(executor->itemCount(), 2);  // R still runs, and the deactivation's barrier
    EXPECT_EQ(executor->retainedBytes(), 10);
    EXPECT_FALSE(executor->submitWork(transfer(2), 0, false, h.work("refused", true, false)));
    EXPECT_FALSE(executor->submitBarrier(h.work("refused", true, false)));
    EXPECT_FALSE(executor->submitDelivery(message("refused"), transfer(2), h.work("refused", true, false)));
    h.open("R");
    ASSERT_TRUE(h.log.waitFor("end deactivated"));
    EXPECT_TRUE(cancelledAfter.load());
    EXPECT_FALSE(publishAnswer.load());
    EXPECT_FALSE(published.load());
    EXPECT_TRUE(eventually([&] { return executor->itemCount() == 0; }));
    EXPECT_EQ(executor->retainedBytes(), 0);
    EXPECT_TRUE(executor->activate({}));
    EXPECT_TRUE(executor->submitWork(transfer(2), 0, false, h.work("accepted", true, false)));
    h.drain();
    EXPECT_FALSE(h.log.contains("start P"));
    EXPECT_FALSE(h.log.contains("start refused"));
    EXPECT_TRUE(h.log.contains("end accepted"));
}

void activateChainsOntoPendingBarrier(Harness& h) {
    ASSERT_TRUE(h.executor->submitWork(transfer(1), 0, false, h.work("R")));
    ASSERT_TRUE(h.log.waitFor("start R"));
    std::thread::id deactivationThread, activationThread;
    h.executor->deactivate([&](const MacFileTransferContext&) {
        deactivationThread = std::this_thread::get_id();
        h.log.add("deactivation work");
        return true;
    });
    ASSERT_TRUE(h.executor->activate([&](const MacFileTransferContext&) {
        activationThread = std::this_thread::get_id();
        h.log.add("activation work");
        return true;
    }));
    EXPECT_EQ(h.executor->itemCount(), 2);  // one barrier item for both works
    // Already active: nothing changes and the work is not queued.
    EXPECT_TRUE(h.executor->activate(h.work("never", true, false)));
    EXPECT_EQ(h.executor->itemCount(), 2);
    h.open("R");
    h.drain();
    EXPECT_EQ(h.log.indexOf("deactivation work") + 1, h.log.indexOf("activation work"));
    EXPECT_EQ(deactivationThread, activationThread);
    EXPECT_FALSE(h.log.contains("start never"));

    // Once the deactivation's barrier has run, activation queues a barrier of its own.
    h.executor->deactivate({});
    ASSERT_TRUE(eventually([&] { return h.executor->itemCount() == 0; }));
    ASSERT_TRUE(h.executor->activate(h.work("own barrier", true, false)));
    ASSERT_TRUE(h.log.waitFor("end own barrier"));
}

void itemAndByteLimits(Harness& h) {
    // Items held on one transfer stay held: the first runs (gated), the rest wait behind it.
    struct Row {
        const char* label;
        int heldItems;
        int64_t heldBytes;  // on the first held item
        int64_t newBytes;
        bool accepted;
    } rows[] = {
        {"64th item", 63, 0, 0, true},
        {"65th item", 64, 0, 0, false},
        {"up to the byte limit", 1, kBridgeBytes - 10, 10, true},
        {"one byte over", 1, kBridgeBytes - 10, 11, false},
        {"larger than the limit", 0, 0, kBridgeBytes + 1, false},
        {"negative bytes", 0, 0, -1, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        Gate hold;  // outlives the executor, whose workers wait on it
        auto executor = MacFileTransferExecutor::create(2, 64, kBridgeBytes);
        for (int i = 0; i < row.heldItems; ++i) {
            ASSERT_TRUE(executor->submitWork(transfer(1), i == 0 ? row.heldBytes : 0, false,
                                             [&](const MacFileTransferContext&) {
                                                 hold.wait();
                                                 return true;
                                             }));
        }
        EXPECT_EQ(executor->submitWork(transfer(2), row.newBytes, false,
                                       [&](const MacFileTransferContext&) {
                                           hold.wait();
                                           return true;
                                       }),
                  row.accepted);
        EXPECT_EQ(executor->itemCount(), row.heldItems + (row.accepted ? 1 : 0));
        hold.open();
        executor->deactivate({});
    }
    // A delivery is charged its encoded size.
    auto executor = MacFileTransferExecutor::create(2, 64, 100);
    EXPECT_FALSE(executor->submitDelivery(ZVBytes(101, 7), transfer(1), h.work("too big", true, false)));
    EXPECT_EQ(executor->itemCount(), 0);
    EXPECT_FALSE(executor->submitDelivery(ZVBytes(100, 7), transfer(1), h.work("fits", true, false)));
    EXPECT_TRUE(h.log.waitFor("end fits"));
}

void forgottenDeliveriesMakeRoom(Harness& h) {
    // 64 messages whose work finished but which were never offered again (their peer reset its
    // channel) must not block every later submission. One transfer keeps them in order.
    for (int i = 0; i < 64; ++i) {
        EXPECT_FALSE(h.executor->submitDelivery(message("old " + std::to_string(i)), transfer(1),
                                                h.work("old " + std::to_string(i), true, false)));
    }
    ASSERT_TRUE(h.log.waitFor("end old 63"));
    ASSERT_EQ(h.executor->itemCount(), 64);
    EXPECT_FALSE(h.executor->submitDelivery(message("next"), transfer(2), h.work("next", true, false)));
    ASSERT_TRUE(h.log.waitFor("end next"));
    EXPECT_TRUE(h.executor->submitWork(transfer(3), 0, false, h.work("work", true, false)));
    ASSERT_TRUE(h.log.waitFor("end work"));
    // The oldest was forgotten: offered again, it simply runs again.
    EXPECT_FALSE(h.executor->submitDelivery(message("old 0"), transfer(1), h.work("old 0", true, false)));
    ASSERT_TRUE(h.log.waitFor("end old 0", 2));
    // The newest is still known: its next offer reports it delivered, and it never ran twice.
    EXPECT_TRUE(eventually([&] {
        return h.executor->submitDelivery(message("old 63"), transfer(1), h.work("old 63", true, false));
    }));
    EXPECT_EQ(h.log.count("start old 63"), 1u);

    // Room is not made at the expense of finished deliveries when it could not be made anyway.
    Gate hold;
    auto small = MacFileTransferExecutor::create(2, 64, 100);
    EXPECT_FALSE(small->submitDelivery(ZVBytes(40, 1), transfer(1), h.work("kept", true, false)));
    ASSERT_TRUE(small->submitBarrier(h.work("small fence", true, false)));
    ASSERT_TRUE(h.log.waitFor("end small fence"));
    ASSERT_TRUE(small->submitWork(transfer(2), 60, false, [&](const MacFileTransferContext&) {
        hold.wait();
        return true;
    }));
    EXPECT_FALSE(small->submitWork(transfer(3), 41, false, {}));
    EXPECT_TRUE(eventually([&] { return small->itemCount() == 2; }));  // "kept" and the held item
    EXPECT_EQ(small->retainedBytes(), 100);
    EXPECT_TRUE(small->submitWork(transfer(3), 40, false, {}));  // forgets "kept"
    hold.open();
}

void coalescing(Harness& h) {
    ASSERT_TRUE(h.executor->submitWork(transfer(1), 5, true, h.work("first")));
    ASSERT_TRUE(h.log.waitFor("start first"));
    struct Row {
        const char* label;
        uint8_t transferID;
        bool coalesced;
        int64_t itemsAfter;
    } rows[] = {
        {"same transfer, coalesced: absorbed", 1, true, 1},
        {"same transfer, not coalesced: added", 1, false, 2},
        {"same transfer, coalesced again: absorbed", 1, true, 2},
        {"other transfer, coalesced: added", 2, true, 3},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_TRUE(h.executor->submitWork(transfer(row.transferID), 5, row.coalesced, h.work(row.label)));
        EXPECT_EQ(h.executor->itemCount(), row.itemsAfter);
    }
    // A coalesced item of an older generation absorbs nothing.
    ASSERT_TRUE(h.log.waitFor(std::string("start ") + rows[3].label));
    h.executor->deactivate({});
    ASSERT_TRUE(h.executor->activate({}));
    int64_t held = h.executor->itemCount();
    EXPECT_TRUE(h.executor->submitWork(transfer(1), 5, true, h.work("new generation", true, false)));
    EXPECT_EQ(h.executor->itemCount(), held + 1);
    for (const auto& row : rows) h.open(row.label);
    h.open("first");
    ASSERT_TRUE(h.log.waitFor("end new generation"));
}

void shutdownOrder(Harness& h) {
    ASSERT_TRUE(h.executor->submitWork(transfer(1), 0, false, h.work("R")));
    ASSERT_TRUE(h.executor->submitWork(transfer(1), 0, false, h.work("queued", true, false)));
    ASSERT_TRUE(h.log.waitFor("start R"));
    // Returns at once although R does not finish: nothing waits for it.
    h.executor->shutdown(h.work("barrier", true, false), [&] { h.log.add("completion"); });
    EXPECT_FALSE(h.executor->activate({}));
    EXPECT_FALSE(h.executor->submitWork(transfer(2), 0, false, {}));
    EXPECT_FALSE(h.log.contains("start barrier"));
    EXPECT_FALSE(h.log.contains("completion"));
    h.open("R");
    ASSERT_TRUE(h.log.waitFor("completion"));
    EXPECT_EQ(h.log.entries(), (std::vector<std::string>{"start R", "end R", "start barrier", "end barrier", "completion"}));
    EXPECT_EQ(h.executor->itemCount(), 0);
    EXPECT_FALSE(h.executor->activate({}));
}

void generationWrapsToOne(Harness& h) {
    h.executor->primeGeneration(UINT64_MAX);
    h.executor->deactivate({});
    EXPECT_EQ(h.executor->generation(), 1u);
    ASSERT_TRUE(h.executor->activate({}));
    std::atomic<uint64_t> seen{0};
    ASSERT_TRUE(h.executor->submitBarrier([&](const MacFileTransferContext& context) {
        seen = context.generation();
        EXPECT_FALSE(context.cancelled());
        return true;
    }));
    h.drain();
    EXPECT_EQ(seen.load(), 1u);
}

void limitsBelowOneAreRefused(Harness&) {
    struct Row {
        int concurrent, items;
        int64_t bytes;
    } rows[] = {{0, 64, kBridgeBytes}, {2, 0, kBridgeBytes}, {2, 64, 0}, {-1, 64, kBridgeBytes}};
    for (const auto& row : rows) {
        EXPECT_THROW(MacFileTransferExecutor::create(row.concurrent, row.items, row.bytes), std::invalid_argument);
    }
    EXPECT_NO_THROW(MacFileTransferExecutor::create(1, 1, 1));
}

void contextOutlivesExecutor(Harness& h) {
    // Work that learns its executor is gone is told it is cancelled and publishes nothing.
    auto executor = MacFileTransferExecutor::create(2, 64, kBridgeBytes);
    Gate& gate = h.gate("orphan");
    std::atomic<bool> cancelled{false}, published{true};
    ASSERT_TRUE(executor->submitWork(transfer(1), 0, false, [&](const MacFileTransferContext& context) {
        h.log.add("start orphan");
        gate.wait();
        cancelled = context.cancelled();
        published = context.publish([] { return true; });
        h.log.add("end orphan");
        return true;
    }));
    ASSERT_TRUE(h.log.waitFor("start orphan"));
    // Letting go of the executor joins its workers, so that happens on another thread while this
    // one opens the gate once the executor is gone.
    std::weak_ptr<MacFileTransferExecutor> weak = executor;
    std::thread dropper([owned = std::move(executor)]() mutable { owned.reset(); });
    EXPECT_TRUE(eventually([&] { return weak.expired(); }));
    gate.open();
    dropper.join();
    EXPECT_TRUE(h.log.contains("end orphan"));
    EXPECT_TRUE(cancelled.load());
    EXPECT_FALSE(published.load());
}

const EdgeCase kEdgeCases[] = {
    {"TwoPhaseDelivery", twoPhaseDelivery},
    {"SettledAnswersTheNextOffer", settledAnswersTheNextOffer},
    {"OrderWithinOneTransfer", orderWithinOneTransfer},
    {"PipelinedDeliveriesOverlapThenTakeTurns", pipelinedDeliveriesOverlapThenTakeTurns},
    {"ATurnTakenThroughACopyEndsWithTheItem", aTurnTakenThroughACopyEndsWithTheItem},
    {"BarrierRunsAlone", barrierRunsAlone},
    {"FencingAfterDeactivate", fencingAfterDeactivate},
    {"ActivateChainsOntoPendingBarrier", activateChainsOntoPendingBarrier},
    {"ItemAndByteLimits", itemAndByteLimits},
    {"ForgottenDeliveriesMakeRoom", forgottenDeliveriesMakeRoom},
    {"Coalescing", coalescing},
    {"ShutdownOrder", shutdownOrder},
    {"GenerationWrapsToOne", generationWrapsToOne},
    {"LimitsBelowOneAreRefused", limitsBelowOneAreRefused},
    {"ContextOutlivesExecutor", contextOutlivesExecutor},
};

class MacFileTransferExecutorEdge : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(MacFileTransferExecutorEdge, Holds) {
    Harness harness;
    GetParam().run(harness);
}

INSTANTIATE_TEST_SUITE_P(Cases, MacFileTransferExecutorEdge, ::testing::ValuesIn(kEdgeCases),
                         [](const ::testing::TestParamInfo<EdgeCase>& info) { return std::string(info.param.name); });

}  // namespace
