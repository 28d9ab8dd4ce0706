#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "FileWorkTestSupport.h"
#include "files/storage/ZVMacFileRequestScheduler.h"
#include "files/storage/ZVMacPreparedFileResponse.h"

using namespace corvessa;
using namespace corvessa::testing;
using namespace std::chrono_literals;

namespace {

constexpr int64_t MiB = 1'048'576;

struct Reply {
    std::string text;
    int64_t cost = 1;
};
using Scheduler = ZVMacFileRequestScheduler<Reply>;
using Settings = ZVMacFileRequestSchedulerSettings;
using Result = ZVMacFileSubmitResult;

ZVBytes requestID(int n) {
    ZVBytes id(16, 0);
    id[0] = uint8_t(n);
    id[1] = uint8_t(n >> 8);
    return id;
}
int requestNumber(const ZVBytes& id) { return id[0] | (id[1] << 8); }

// Settings with a short timeout, for the cases that wait for one.
Settings quick() {
    Settings settings = Settings::filePanel();
    settings.timeoutMilliseconds = 150;
    settings.retryMilliseconds = 5;
    return settings;
}

// A scheduler whose deliveries are logged ("attempt N text" for every call of deliver, "answer N
// text" for each accepted one) and can be refused or held; gates hold its works.
class Harness {
public:
    std::shared_ptr<Scheduler> scheduler;
    EventLog log;
    std::atomic<int> refusalsLeft{0};
    std::atomic<bool> refuseAll{false};
    std::atomic<bool> holdDeliveries{false};
    Gate deliveryGate;

    explicit Harness(const Settings& settings = quick()) { build(settings); }
    ~Harness() {
        // Nothing may stay parked when a case ends early.
        deliveryGate.open();
        for (auto& gate : gates_) gate.second->open();
        if (!scheduler) return;
        // Quiet before the log and the gates go: no delivery after the shutdown, and every work
        // returned.
        scheduler->shutdown();
        EXPECT_TRUE(eventually([&] { return scheduler->runningWorks() == 0; }));
        scheduler.reset();
    }

    void build(const Settings& settings) {
        scheduler = Scheduler::create(
            settings, [](const Reply& reply) { return reply.cost; },
            [this](const ZVBytes& id, const Reply& reply) {
                std::string suffix = std::to_string(requestNumber(id)) + " " + reply.text;
                log.add("attempt " + suffix);
                if (holdDeliveries) {
                    deliveryGate.wait();
                    log.add("deliver end " + suffix);
                }
                if (refuseAll) return false;
                if (refusalsLeft > 0) {
                    --refusalsLeft;
                    return false;
                }
                log.add("answer " + suffix);
                return true;
            });
    }

    Gate& gate(const std::string& name) {
        std::lock_guard<std::mutex> guard(mutex_);
        auto& slot = gates_[name];
        if (!slot) slot = std::make_unique<Gate>();
        return *slot;
    }
    void open(const std::string& name) { gate(name).open(); }

    // Work that logs its start, waits for its gate when gated, and answers with its name.
    Scheduler::Work work(const std::string& name, bool gated = true, int64_t cost = 1) {
        Gate* held = gated ? &gate(name) : nullptr;
        return [this, name, held, cost](const ZVMacFileWorkContext&) {
            log.add("start " + name);
            if (held) held->wait();
            return Reply{name, cost};
        };
    }

    Result submit(int id, const std::string& name, bool gated = true, std::optional<Reply> timeout = std::nullopt) {
        return scheduler->submit(requestID(id), work(name, gated), std::move(timeout), Reply{"busy"});
    }

    // Answers (accepted deliveries) so far, in order.
    std::vector<std::string> answers() const {
        std::vector<std::string> result;
        for (auto& entry : log.entries()) {
            if (entry.rfind("answer ", 0) == 0) result.push_back(entry.substr(7));
        }
        return result;
    }

    // Waits until every work has returned, its result has been settled and any delivery this
    // caused has run: later answers can then only come from new requests.
    void settle() {
        ASSERT_TRUE(eventually([&] { return scheduler->runningWorks() == 0; }));
        scheduler->stateQueue()->sync([] {});
        scheduler->deliveryQueue()->sync([] {});
    }

    // Waits longer than the retry pause on the delivery queue itself: every retry scheduled before
    // has had its turn afterwards.
    void passRetries() {
        Gate passed;
        scheduler->deliveryQueue()->asyncAfter(std::chrono::milliseconds(scheduler->settings().retryMilliseconds * 10),
                                               [&] { passed.open(); });
        passed.wait();
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::unique_ptr<Gate>> gates_;
};

struct EdgeCase {
    const char* name;
    void (*run)();
};

// --- the edge cases -----------------------------------------------------------------------------

void admissionResults() {
    struct Row {
        const char* label;
        Settings settings;
        int busyWorks;           // admitted works held running
        int undeliveredAnswers;  // answered requests whose delivery is refused
        bool shutDown;
        Result expected;
        const char* answer;  // what the probe request is answered with, if anything
    } rows[] = {
        {"host dispatcher before activation", Settings::hostDispatcher(), 0, 0, false, Result::inactive, nullptr},
        {"controller dispatcher, free workers", Settings::controllerDispatcher(), 3, 0, false, Result::admitted, "probe"},
        {"controller dispatcher, all workers busy", Settings::controllerDispatcher(), 4, 0, false, Result::refused, nullptr},
        {"file panel, all workers busy", Settings::filePanel(), 4, 0, false, Result::answeredBusy, "busy"},
        {"controller dispatcher, 16 outstanding", Settings::controllerDispatcher(), 0, 16, false, Result::refused, nullptr},
        {"file panel, 63 outstanding", Settings::filePanel(), 0, 63, false, Result::admitted, "probe"},
        {"file panel, 64 outstanding", Settings::filePanel(), 0, 64, false, Result::refused, nullptr},
        {"controller dispatcher, shut down", Settings::controllerDispatcher(), 0, 0, true, Result::inactive, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        Harness h(row.settings);
        int id = 1;
        h.refuseAll = true;
        for (int i = 0; i < row.undeliveredAnswers; ++i, ++id) {
            // One at a time, so each has a worker and its reservation shrinks once answered.
            ASSERT_EQ(h.submit(id, "settled " + std::to_string(id), false), Result::admitted);
            ASSERT_TRUE(h.log.waitFor("attempt " + std::to_string(id) + " settled " + std::to_string(id)));
        }
        h.refuseAll = row.undeliveredAnswers > 0;
        for (int i = 0; i < row.busyWorks; ++i, ++id) {
            ASSERT_EQ(h.submit(id, "busy work " + std::to_string(id)), Result::admitted);
        }
        if (row.shutDown) h.scheduler->shutdown();
        size_t outstanding = h.scheduler->outstandingRequests();
        EXPECT_EQ(h.submit(1000, "probe", false), row.expected);
        if (row.answer) {
            h.refuseAll = false;
            EXPECT_TRUE(h.log.waitFor(std::string("answer 1000 ") + row.answer));
        } else {
            EXPECT_EQ(h.scheduler->outstandingRequests(), outstanding);  // nothing recorded: no answer can come
        }
        if (row.expected == Result::refused) {
            // Once one answer is out, the same request is admitted.
            if (row.busyWorks > 0) h.open("busy work " + std::to_string(id - 1));
            h.refuseAll = false;
            ASSERT_TRUE(h.log.waitFor("answer " + std::to_string(id - 1) + (row.busyWorks > 0 ? " busy work " : " settled ") +
                                      std::to_string(id - 1)));
            EXPECT_TRUE(eventually([&] { return h.submit(1000, "probe", false) == Result::admitted; }));
            EXPECT_TRUE(h.log.waitFor("answer 1000 probe"));
        }
    }
}

void timeoutWithoutProgress() {
    Harness h;
    std::atomic<bool> cancelledLate{false};
    std::optional<bool> performedLate{true};
    std::atomic<bool> sentLate{false};
    Gate& gate = h.gate("stalled");
    ASSERT_EQ(h.scheduler->submit(
                  requestID(1),
                  [&](const ZVMacFileWorkContext& context) {
                      gate.wait();
                      cancelledLate = context.cancelled();
                      performedLate = context.perform([&] {
                          sentLate = true;
                          return true;
                      });
                      return Reply{"late result"};
                  },
                  Reply{"timed out"}, Reply{"busy"}),
              Result::admitted);
    ASSERT_TRUE(h.log.waitFor("answer 1 timed out"));
    EXPECT_TRUE(eventually([&] { return h.scheduler->outstandingRequests() == 0; }));
    EXPECT_EQ(h.scheduler->runningWorks(), 1u);  // the work still counts against the workers
    gate.open();
    h.settle();
    EXPECT_TRUE(cancelledLate.load());
    EXPECT_FALSE(performedLate.has_value());
    EXPECT_FALSE(sentLate.load());
    EXPECT_EQ(h.answers(), (std::vector<std::string>{"1 timed out"}));
    EXPECT_EQ(h.scheduler->reservedResponseBytes(), 0);

    // A request without a timeout answer waits for its work however long it takes.
    ASSERT_EQ(h.submit(2, "patient", true, std::nullopt), Result::admitted);
    Gate passed;
    h.scheduler->stateQueue()->asyncAfter(std::chrono::milliseconds(quick().timeoutMilliseconds * 3),
                                          [&] { passed.open(); });
    passed.wait();
    EXPECT_EQ(h.answers().size(), 1u);
    h.open("patient");
    EXPECT_TRUE(h.log.waitFor("answer 2 patient"));
}

void progressKeepsRequestAlive() {
    Harness h;
    auto interval = std::chrono::milliseconds(quick().timeoutMilliseconds / 6);
    ASSERT_EQ(h.scheduler->submit(
                  requestID(1),
                  [&](const ZVMacFileWorkContext& context) {
                      // A listing that keeps delivering pages for several timeout periods.
                      for (int page = 0; page < 18; ++page) {
                          EXPECT_EQ(context.perform([] { return true; }), std::optional<bool>(true));
                          context.progress();
                          std::this_thread::sleep_for(interval);
                      }
                      return Reply{"listed"};
                  },
                  Reply{"timed out"}, Reply{"busy"}),
              Result::admitted);
    ASSERT_TRUE(h.log.waitFor("answer 1 listed"));
    h.settle();
    EXPECT_EQ(h.answers(), (std::vector<std::string>{"1 listed"}));
}

void retriedDelivery() {
    Harness h;
    h.refusalsLeft = 3;
    ASSERT_EQ(h.submit(1, "listing", false), Result::admitted);
    ASSERT_TRUE(h.log.waitFor("answer 1 listing"));
    h.settle();
    EXPECT_EQ(h.log.count("attempt 1 listing"), 4u);
    EXPECT_EQ(h.answers(), (std::vector<std::string>{"1 listing"}));
    EXPECT_EQ(h.scheduler->outstandingRequests(), 0u);
    EXPECT_EQ(h.scheduler->reservedResponseBytes(), 0);

    // A reset during the retries stops them; so does a cancel.
    struct Row {
        const char* label;
        void (*stop)(Scheduler&);
    } rows[] = {
        {"reset", [](Scheduler& s) { s.reset(false); }},
        {"reset marking inactive", [](Scheduler& s) { s.reset(true); }},
        {"cancel", [](Scheduler& s) { s.cancel(requestID(2)); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        Harness r;
        r.refuseAll = true;
        ASSERT_EQ(r.submit(2, "refused", false), Result::admitted);
        ASSERT_TRUE(r.log.waitFor("attempt 2 refused", 2));
        row.stop(*r.scheduler);
        size_t attempts = r.log.count("attempt 2 refused");
        r.passRetries();
        EXPECT_EQ(r.log.count("attempt 2 refused"), attempts);
        EXPECT_EQ(r.scheduler->outstandingRequests(), 0u);
        EXPECT_EQ(r.scheduler->reservedResponseBytes(), 0);
    }
}

void countersWrapToOne() {
    struct Row {
        const char* label;
        uint64_t startGeneration;
        void (*change)(Scheduler&);
        uint64_t expected;
    } rows[] = {
        {"activate while active", 5, [](Scheduler& s) { s.activate(); }, 5},
        {"reset marking inactive, then activate", 5, [](Scheduler& s) { s.reset(true); s.activate(); }, 7},
        {"reset at the largest value", UINT64_MAX, [](Scheduler& s) { s.reset(false); }, 1},
        {"reset and activate from the largest value", UINT64_MAX, [](Scheduler& s) { s.reset(true); s.activate(); }, 2},
        {"activate onto the largest value", UINT64_MAX - 1, [](Scheduler& s) { s.reset(true); s.activate(); }, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        Harness h;
        h.scheduler->primeCounters(row.startGeneration, 1);
        row.change(*h.scheduler);
        EXPECT_EQ(h.scheduler->generation(), row.expected);
    }
    // The serial after the largest is 1, and both requests are served.
    Harness h;
    h.scheduler->primeCounters(UINT64_MAX, UINT64_MAX);
    ASSERT_EQ(h.submit(1, "last", false), Result::admitted);
    EXPECT_EQ(h.scheduler->nextSerial(), 1u);
    ASSERT_EQ(h.submit(2, "first", false), Result::admitted);
    EXPECT_EQ(h.scheduler->nextSerial(), 2u);
    EXPECT_TRUE(h.log.waitFor("answer 1 last"));
    EXPECT_TRUE(h.log.waitFor("answer 2 first"));
}

void sameRequestTwice() {
    Harness h;
    ASSERT_EQ(h.submit(7, "first"), Result::admitted);
    ASSERT_TRUE(h.log.waitFor("start first"));
    ASSERT_EQ(h.submit(7, "second"), Result::admitted);
    h.open("first");
    h.open("second");
    ASSERT_TRUE(h.log.waitFor("answer 7 second"));
    h.settle();
    EXPECT_EQ(h.answers(), (std::vector<std::string>{"7 second"}));
}

void cancelWaitsForDelivery() {
    Harness h;
    h.holdDeliveries = true;
    ASSERT_EQ(h.submit(1, "listing", false), Result::admitted);
    ASSERT_TRUE(h.log.waitFor("attempt 1 listing"));
    std::thread canceller([&] {
        h.log.add("cancel called");
        h.scheduler->cancel(requestID(1));
        h.log.add("cancel returned");
    });
    ASSERT_TRUE(h.log.waitFor("cancel called"));
    h.deliveryGate.open();
    canceller.join();
    EXPECT_LT(h.log.indexOf("deliver end 1 listing"), h.log.indexOf("cancel returned"));

    // A request cancelled before its work returns is never answered.
    h.holdDeliveries = false;
    ASSERT_EQ(h.submit(2, "cancelled"), Result::admitted);
    ASSERT_TRUE(h.log.waitFor("start cancelled"));
    h.scheduler->cancel(requestID(2));
    EXPECT_EQ(h.scheduler->outstandingRequests(), 0u);
    h.open("cancelled");
    h.settle();
    EXPECT_FALSE(h.log.contains("attempt 2 cancelled"));
}

void responsesThatDoNotFit() {
    struct Row {
        const char* label;
        Settings settings;
        int64_t cost;
        bool throws;
        const char* answer;
    } rows[] = {
        {"file panel, cost 1", Settings::filePanel(), 1, false, "work"},
        {"file panel, cost 2", Settings::filePanel(), 2, false, "busy"},
        {"dispatcher, 8 MiB", Settings::controllerDispatcher(), 8 * MiB, false, "work"},
        {"dispatcher, above 8 MiB", Settings::controllerDispatcher(), 8 * MiB + 1, false, "busy"},
        {"work that throws", Settings::filePanel(), 1, true, "busy"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        Harness h(row.settings);
        ASSERT_EQ(h.scheduler->submit(
                      requestID(1),
                      [&](const ZVMacFileWorkContext&) -> Reply {
                          if (row.throws) throw std::runtime_error("listing failed");
                          return Reply{"work", row.cost};
                      },
                      std::nullopt, Reply{"busy"}),
                  Result::admitted);
        EXPECT_TRUE(h.log.waitFor(std::string("answer 1 ") + row.answer));
        h.settle();
        EXPECT_EQ(h.scheduler->reservedResponseBytes(), 0);
    }
}

void workContext() {
    Harness h;
    std::optional<bool> whileCurrent, afterCancel;
    bool cancelledWhileCurrent = true, cancelledAfterCancel = false;
    Gate& gate = h.gate("check");
    Gate checked;
    ASSERT_EQ(h.scheduler->submit(
                  requestID(1),
                  [&](const ZVMacFileWorkContext& context) {
                      cancelledWhileCurrent = context.cancelled();
                      whileCurrent = context.perform([] { return false; });  // the send's own answer
                      checked.open();
                      gate.wait();
                      cancelledAfterCancel = context.cancelled();
                      afterCancel = context.perform([] { return true; });
                      return Reply{"done"};
                  },
                  std::nullopt, Reply{"busy"}),
              Result::admitted);
    checked.wait();
    h.scheduler->cancel(requestID(1));
    gate.open();
    h.settle();
    EXPECT_FALSE(cancelledWhileCurrent);
    EXPECT_EQ(whileCurrent, std::optional<bool>(false));
    EXPECT_TRUE(cancelledAfterCancel);
    EXPECT_FALSE(afterCancel.has_value());

    // Once the scheduler is gone its work is cancelled and can send nothing.
    Harness gone;
    Gate started;
    Gate& release = gone.gate("orphan");
    std::atomic<bool> orphanCancelled{false}, orphanPerformed{true};
    ASSERT_EQ(gone.scheduler->submit(
                  requestID(1),
                  [&](const ZVMacFileWorkContext& context) {
                      started.open();
                      release.wait();
                      orphanCancelled = context.cancelled();
                      orphanPerformed = context.perform([] { return true; }).has_value();
                      gone.log.add("orphan done");
                      return Reply{"orphan"};
                  },
                  std::nullopt, Reply{"busy"}),
              Result::admitted);
    started.wait();
    std::weak_ptr<Scheduler> weak = gone.scheduler;
    std::thread dropper([owned = std::move(gone.scheduler)]() mutable { owned.reset(); });
    ASSERT_TRUE(eventually([&] { return weak.expired(); }));
    release.open();
    dropper.join();
    EXPECT_TRUE(gone.log.contains("orphan done"));
    EXPECT_TRUE(orphanCancelled.load());
    EXPECT_FALSE(orphanPerformed.load());
}

void shutdownDrains() {
    Harness h;
    h.refuseAll = true;
    ASSERT_EQ(h.submit(1, "waiting", false), Result::admitted);
    ASSERT_TRUE(h.log.waitFor("attempt 1 waiting"));
    ASSERT_EQ(h.submit(2, "running"), Result::admitted);
    h.scheduler->shutdown();
    size_t attempts = h.log.count("attempt 1 waiting");
    EXPECT_EQ(h.scheduler->outstandingRequests(), 0u);
    EXPECT_EQ(h.scheduler->reservedResponseBytes(), 0);
    EXPECT_EQ(h.submit(3, "after"), Result::inactive);
    h.scheduler->activate();
    EXPECT_EQ(h.submit(3, "after"), Result::inactive);
    h.refuseAll = false;
    h.open("running");
    h.settle();
    h.passRetries();
    EXPECT_EQ(h.log.count("attempt 1 waiting"), attempts);
    EXPECT_TRUE(h.answers().empty());
}

void limitsBelowOneAreRefused() {
    using Field = void (*)(Settings&);
    Field fields[] = {
        [](Settings& s) { s.maxConcurrent = 0; },
        [](Settings& s) { s.timeoutMilliseconds = 0; },
        [](Settings& s) { s.retryMilliseconds = 0; },
        [](Settings& s) { s.maximumOutstandingRequests = 0; },
        [](Settings& s) { s.maximumReservedResponseBytes = 0; },
        [](Settings& s) { s.responseReservationBytes = -1; },
    };
    auto cost = [](const Reply&) { return int64_t(1); };
    auto deliver = [](const ZVBytes&, const Reply&) { return true; };
    for (auto field : fields) {
        Settings settings = Settings::filePanel();
        field(settings);
        EXPECT_THROW(Scheduler::create(settings, cost, deliver), std::invalid_argument);
    }
    EXPECT_THROW(Scheduler::create(Settings::filePanel(), nullptr, deliver), std::invalid_argument);
}

const EdgeCase kEdgeCases[] = {
    {"AdmissionResults", admissionResults},
    {"TimeoutWithoutProgress", timeoutWithoutProgress},
    {"ProgressKeepsRequestAlive", progressKeepsRequestAlive},
    {"RetriedDelivery", retriedDelivery},
    {"CountersWrapToOne", countersWrapToOne},
    {"SameRequestTwice", sameRequestTwice},
    {"CancelWaitsForDelivery", cancelWaitsForDelivery},
    {"ResponsesThatDoNotFit", responsesThatDoNotFit},
    {"WorkContext", workContext},
    {"ShutdownDrains", shutdownDrains},
    {"LimitsBelowOneAreRefused", limitsBelowOneAreRefused},
};

class ZVMacFileRequestSchedulerEdge : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(ZVMacFileRequestSchedulerEdge, Holds) { GetParam().run(); }

INSTANTIATE_TEST_SUITE_P(Cases, ZVMacFileRequestSchedulerEdge, ::testing::ValuesIn(kEdgeCases),
                         [](const ::testing::TestParamInfo<EdgeCase>& info) { return std::string(info.param.name); });

TEST(ZVMacFileRequestSchedulerPresets, KeepTheProgramsNumbers) {
    struct Row {
        const char* label;
        Settings settings;
        int outstanding;
        int64_t reserved, reservation;
        bool active;
    } rows[] = {
        {"controller dispatcher", Settings::controllerDispatcher(), 16, 32 * MiB, 8 * MiB, true},
        {"host dispatcher", Settings::hostDispatcher(), 16, 32 * MiB, 8 * MiB, false},
        {"file panel", Settings::filePanel(), 64, 64 * MiB, 1, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(row.settings.maxConcurrent, 4);
        EXPECT_EQ(row.settings.timeoutMilliseconds, 2000);
        EXPECT_EQ(row.settings.retryMilliseconds, 10);
        EXPECT_EQ(row.settings.maximumOutstandingRequests, row.outstanding);
        EXPECT_EQ(row.settings.maximumReservedResponseBytes, row.reserved);
        EXPECT_EQ(row.settings.responseReservationBytes, row.reservation);
        EXPECT_EQ(row.settings.activeAtConstruction, row.active);
    }
    // The dispatchers charge a response the bytes of its batch.
    ZVMacScheduledFileResponse response;
    response.batch.byteCount = 12345;
    EXPECT_EQ(scheduledFileResponseCost(response), 12345);
}

}  // namespace
