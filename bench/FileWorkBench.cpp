// The file bridge's work pool against the bare queue under it: 200,000 small items, spread over
// 64 transfer IDs, through MacFileTransferExecutor::submitWork (2 running at once, never two of one
// transfer together), beside the same items through DispatchQueue::async on a concurrent queue of
// 2 workers. The executor is built large enough to hold every item, so neither side waits for
// room. Compare items_per_second of BM_TransferExecutorItems with BM_RawConcurrentQueue of the
// same run.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "files/storage/MacFileTransferExecutor.h"
#include "platform/DispatchQueue.h"

using namespace corvessa;

namespace {

constexpr int kItems = 200'000;
constexpr int kTransfers = 64;

// Counts finished items and wakes the benchmark thread after the last one.
class Finish {
public:
    void reset() { done_ = 0; }
    void one() {
        if (++done_ == kItems) {
            std::lock_guard<std::mutex> guard(mutex_);
            changed_.notify_all();
        }
    }
    void wait() {
        std::unique_lock<std::mutex> guard(mutex_);
        changed_.wait(guard, [&] { return done_.load() == kItems; });
    }

private:
    std::atomic<int> done_{0};
    std::mutex mutex_;
    std::condition_variable changed_;
};

// The work of one item: a touch of its transfer's state.
struct Transfers {
    std::array<std::atomic<uint64_t>, kTransfers> progress{};
    void step(int transfer) { progress[size_t(transfer)].fetch_add(1, std::memory_order_relaxed); }
};

void BM_RawConcurrentQueue(benchmark::State& state) {
    auto queue = platform::DispatchQueue::concurrent("com.corvessa.bench-raw", 2);
    Transfers transfers;
    Finish finish;
    for (auto _ : state) {
        finish.reset();
        for (int i = 0; i < kItems; ++i) {
            int transfer = i % kTransfers;
            queue->async([&transfers, &finish, transfer] {
                transfers.step(transfer);
                finish.one();
            });
        }
        finish.wait();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kItems);
}
BENCHMARK(BM_RawConcurrentQueue)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TransferExecutorItems(benchmark::State& state) {
    auto executor = MacFileTransferExecutor::create(2, kItems, int64_t(kItems) * 64);
    std::array<ZVBytes, kTransfers> transferIDs;
    for (int t = 0; t < kTransfers; ++t) transferIDs[size_t(t)] = ZVBytes(16, uint8_t(t));
    Transfers transfers;
    Finish finish;
    for (auto _ : state) {
        finish.reset();
        for (int i = 0; i < kItems; ++i) {
            int transfer = i % kTransfers;
            bool accepted = executor->submitWork(transferIDs[size_t(transfer)], 32, false,
                                                 [&transfers, &finish, transfer](const MacFileTransferContext&) {
                                                     transfers.step(transfer);
                                                     finish.one();
                                                     return true;
                                                 });
            if (!accepted) {
                state.SkipWithError("an item was refused");
                finish.one();
            }
        }
        finish.wait();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kItems);
}
BENCHMARK(BM_TransferExecutorItems)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
