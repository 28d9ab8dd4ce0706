// Many threads drive each pool at once: submissions, cancels, resets, activations and
// deactivations while work runs. Each pool's promises are checked as they happen, and its books
// must balance afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "FileWorkTestSupport.h"
#include "files/storage/MacFileTransferExecutor.h"
#include "files/storage/ZVMacFileRequestScheduler.h"

using namespace corvessa;
using namespace corvessa::testing;

namespace {

ZVBytes numbered(uint32_t n) {
    ZVBytes id(16, 0);
    for (int i = 0; i < 4; ++i) id[size_t(i)] = uint8_t(n >> (8 * i));
    return id;
}
uint32_t numberOf(const ZVBytes& id) { return id[0] | (id[1] << 8) | (id[2] << 16) | (uint32_t(id[3]) << 24); }

// Violations seen by callbacks on pool threads, reported once the run is over.
class Violations {
public:
    void add(const std::string& what) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (list_.size() < 20) list_.push_back(what);
    }
    std::vector<std::string> list() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return list_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> list_;
};

// Paces the disturbing threads by the progress of the others, so the mix of operations stays the
// same however the threads happen to be scheduled.
class Pacer {
public:
    void step() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            ++steps_;
        }
        changed_.notify_all();
    }
    void finish() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            finished_ = true;
        }
        changed_.notify_all();
    }
    uint64_t steps() {
        std::lock_guard<std::mutex> guard(mutex_);
        return steps_;
    }
    // Waits for `count` steps after the last wait of this caller; false once finished.
    bool await(uint64_t& seen, uint64_t count) {
        std::unique_lock<std::mutex> guard(mutex_);
        changed_.wait(guard, [&] { return finished_ || steps_ >= seen + count; });
        seen = steps_;
        return !finished_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t steps_ = 0;
    bool finished_ = false;
};

TEST(FileWorkPoolsStress, SchedulerAnswersOnceAndNeverAfterCancelOrReset) {
    using Scheduler = ZVMacFileRequestScheduler<std::string>;
    ZVMacFileRequestSchedulerSettings settings = ZVMacFileRequestSchedulerSettings::filePanel();
    settings.maximumOutstandingRequests = 12;
    settings.maximumReservedResponseBytes = 40;
    settings.responseReservationBytes = 4;
    settings.timeoutMilliseconds = 3;
    settings.retryMilliseconds = 1;

    Violations violations;
    std::mutex recordsMutex;
    std::map<uint32_t, uint64_t> epochOf;  // resets completed before the request was submitted
    std::set<uint32_t> cancelled, answered;
    std::vector<uint32_t> submitted;
    std::atomic<uint64_t> resets{0};
    std::atomic<bool> refuseSome{true};
    std::atomic<uint32_t> coin{0};

    // Whether anything may still be sent for this request: not after its answer, its cancel or a
    // reset that completed after it was submitted.
    auto checkStillWanted = [&](uint32_t id, const char* what) {
        // A send takes a moment: a cancel or reset that did not wait for it would return meanwhile.
        for (int i = 0; i < 20; ++i) std::this_thread::yield();
        std::lock_guard<std::mutex> guard(recordsMutex);
        if (answered.count(id)) violations.add(std::string(what) + " after the answer, request " + std::to_string(id));
        if (cancelled.count(id)) violations.add(std::string(what) + " after cancel returned, request " + std::to_string(id));
        auto epoch = epochOf.find(id);
        if (epoch != epochOf.end() && epoch->second < resets.load()) {
            violations.add(std::string(what) + " after reset returned, request " + std::to_string(id));
        }
    };

    auto scheduler = Scheduler::create(
        settings, [](const std::string& reply) { return int64_t(reply.size()); },
        [&](const ZVBytes& id, const std::string&) {
            uint32_t number = numberOf(id);
            checkStillWanted(number, "delivery");
            if (refuseSome && ++coin % 3 == 0) return false;
            std::lock_guard<std::mutex> guard(recordsMutex);
            answered.insert(number);
            return true;
        });

    std::shared_mutex resetting;  // submissions share it; a reset takes it alone
    std::atomic<uint32_t> nextID{1};
    Pacer submissions;
    auto submitter = [&](unsigned seed) {
        std::mt19937 random(seed);
        for (int i = 0; i < 1000; ++i) {
            uint32_t id = nextID++;
            int kind = int(random() % 4);
            Scheduler::Work work = [&, id, kind](const ZVMacFileWorkContext& context) {
                for (int page = 0; page < kind; ++page) {
                    auto sent = context.perform([&] {
                        checkStillWanted(id, "early send");
                        return true;
                    });
                    if (!sent) break;
                    context.progress();
                }
                if (kind == 3) std::this_thread::yield();
                return std::string(size_t(1 + kind), 'r');  // the last kind sometimes exceeds its reservation
            };
            std::shared_lock<std::shared_mutex> guard(resetting);
            {
                std::lock_guard<std::mutex> records(recordsMutex);
                epochOf[id] = resets.load();
            }
            std::optional<std::string> timeout;
            if (kind % 2) timeout = "t";
            scheduler->submit(numbered(id), work, timeout, "b");
            {
                std::lock_guard<std::mutex> records(recordsMutex);
                submitted.push_back(id);
            }
            submissions.step();
        }
    };
    std::thread canceller([&] {
        std::mt19937 random(7);
        uint64_t seen = 0;
        while (submissions.await(seen, 2)) {
            uint32_t id;
            {
                // Only requests whose submission returned: a cancel before it would be no cancel.
                std::lock_guard<std::mutex> guard(recordsMutex);
                id = submitted[random() % submitted.size()];
            }
            scheduler->cancel(numbered(id));
            std::lock_guard<std::mutex> guard(recordsMutex);
            cancelled.insert(id);
        }
    });
    std::thread resetter([&] {
        std::mt19937 random(11);
        uint64_t seen = 0;
        while (submissions.await(seen, 12)) {
            {
                std::unique_lock<std::shared_mutex> guard(resetting);
                scheduler->reset(random() % 2 == 0);
                ++resets;
            }
            submissions.await(seen, 4);  // these find it inactive when the reset marked it so
            scheduler->activate();
        }
    });
    std::thread first(submitter, 1), second(submitter, 2);
    first.join();
    second.join();
    submissions.finish();
    canceller.join();
    resetter.join();

    // Everything still outstanding gets its answer once deliveries are accepted.
    refuseSome = false;
    scheduler->activate();
    EXPECT_TRUE(eventually([&] {
        return scheduler->runningWorks() == 0 && scheduler->outstandingRequests() == 0 &&
               scheduler->reservedResponseBytes() == 0;
    })) << scheduler->runningWorks() << " " << scheduler->outstandingRequests() << " "
        << scheduler->reservedResponseBytes();
    scheduler->shutdown();
    EXPECT_TRUE(violations.list().empty()) << violations.list().front();
    std::lock_guard<std::mutex> guard(recordsMutex);
    EXPECT_FALSE(answered.empty());
}

TEST(FileWorkPoolsStress, ExecutorNeverPublishesAfterDeactivateAndBalancesItsBooks) {
    // Few items held, so that what is admitted gets to run between deactivations.
    auto executor = MacFileTransferExecutor::create(2, 16, 2048);
    Violations violations;
    std::atomic<uint64_t> deactivations{0};
    std::shared_mutex deactivating;  // submissions share it; a deactivation takes it alone
    std::mutex runningMutex;
    std::map<uint32_t, int> runningByTransfer;
    int runningNow = 0;
    std::atomic<int> published{0}, deliveryRuns{0};
    Pacer finishedWorks;

    auto makeWork = [&](uint32_t transferID, uint64_t epoch, bool succeeds, bool delivery = false) {
        return [&, transferID, epoch, succeeds, delivery](const MacFileTransferContext& context) {
            if (delivery) ++deliveryRuns;
            {
                std::lock_guard<std::mutex> guard(runningMutex);
                if (++runningByTransfer[transferID] > 1) violations.add("two items of one transfer at once");
                if (++runningNow > 2) violations.add("more than two items at once");
            }
            for (int i = 0; i < 3 && !context.cancelled(); ++i) {
                context.publish([&] {
                    // A send takes a moment: a deactivation that did not wait would return meanwhile.
                    for (int k = 0; k < 20; ++k) std::this_thread::yield();
                    if (deactivations.load() != epoch) violations.add("publish after deactivate returned");
                    ++published;
                    return true;
                });
            }
            {
                std::lock_guard<std::mutex> guard(runningMutex);
                --runningByTransfer[transferID];
                --runningNow;
            }
            finishedWorks.step();
            return succeeds;
        };
    };

    auto worker = [&](unsigned seed) {
        std::mt19937 random(seed);
        std::vector<ZVBytes> offered;  // messages the "channel" offers again until delivered
        bool refused = false;
        for (int i = 0; i < 4000; ++i) {
            uint32_t transferID = uint32_t(random() % 8);
            std::shared_lock<std::shared_mutex> guard(deactivating);
            uint64_t epoch = deactivations.load();
            switch (random() % 8) {
                case 0:
                case 1:
                case 2:
                case 3: {
                    if (offered.size() < 6) {
                        ZVBytes message = numbered(seed * 100000 + uint32_t(i));
                        message.resize(16 + random() % 200, uint8_t(i));
                        offered.push_back(std::move(message));
                    }
                    size_t pick = random() % offered.size();
                    if (executor->submitDelivery(offered[pick], numbered(transferID),
                                                 makeWork(transferID, epoch, random() % 4 != 0, true))) {
                        offered.erase(offered.begin() + std::ptrdiff_t(pick));
                    }
                    break;
                }
                case 4:
                case 5:
                case 6:
                    refused = !executor->submitWork(numbered(transferID), int64_t(random() % 300), random() % 2 == 0,
                                                    makeWork(transferID, epoch, true));
                    break;
                default:
                    refused = !executor->submitBarrier(makeWork(UINT32_MAX, epoch, true));
                    break;
            }
            guard.unlock();
            if (refused) {
                // Full or inactive: like a real sender, wait for the pool to move on.
                uint64_t seen = finishedWorks.steps();
                finishedWorks.await(seen, 1);
                refused = false;
            }
        }
    };
    std::thread switcher([&] {
        std::mt19937 random(5);
        uint64_t seen = 0;
        while (finishedWorks.await(seen, 20 + random() % 40)) {
            {
                std::unique_lock<std::shared_mutex> guard(deactivating);
                executor->deactivate(makeWork(UINT32_MAX, deactivations.load() + 1, true));
                ++deactivations;
            }
            // Sometimes before the deactivation's barrier ran, sometimes after.
            if (random() % 2) finishedWorks.await(seen, 1);
            executor->activate(makeWork(UINT32_MAX, deactivations.load(), true));
        }
    });
    std::thread first(worker, 1), second(worker, 2), third(worker, 3);
    first.join();
    second.join();
    third.join();
    finishedWorks.finish();
    switcher.join();

    {
        std::unique_lock<std::shared_mutex> guard(deactivating);
        executor->deactivate({});
        ++deactivations;
    }
    EXPECT_TRUE(eventually([&] { return executor->itemCount() == 0 && executor->retainedBytes() == 0; }))
        << executor->itemCount() << " " << executor->retainedBytes();
    EXPECT_TRUE(violations.list().empty()) << violations.list().front();
    // How many messages get through both phases depends on how the threads are scheduled; that
    // they are run at all does not.
    EXPECT_GT(published.load(), 0);
    EXPECT_GT(deliveryRuns.load(), 0);

    Gate done;
    executor->shutdown({}, [&] { done.open(); });
    done.wait();
}

}  // namespace
