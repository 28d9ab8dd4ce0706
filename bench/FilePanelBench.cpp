// The file panel listing a host folder of 20,000 entries: the host's file request dispatcher
// serves the list request over real sealed channels on loopback, and the controller's bridge
// hands every page to the panel, which merges it into its model and reloads its table, until the
// list end clears the status. Compare with BM_RawListFolder (the same kind of folder read bare)
// of the same run.
//
// Counters: serve_ms, from the request leaving the panel to the host handing the listing's last
// batch (its end) to its channel: the host's serving of the same iterations, with one one-way
// trip, for comparing the listing's whole time with within one set of iterations (a separate
// serving benchmark's time moves between runs); tail_ms, the rest of the listing's time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "ListingFolder.h"
#include "client/panel/ZVMacFilePanel.h"
#include "files/storage/ZVMacFileSystem.h"
#include "tests/support/FileSessionPair.h"

using namespace corvessa;

namespace {

constexpr int kEntries = bench::ListingFolder::kEntries;

// The panel's thread is the benchmark's own: hops wait here until it runs them. The answer
// timeouts never fire in a run (a listing that hangs fails the run instead).
class BenchPanelQueue : public ZVMacFilePanelQueue {
public:
    struct Never : ZVMacPanelDelayedItem {
        void cancel() override {}
    };
    void async(std::function<void()> work) override {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            hops_.push_back(std::move(work));
        }
        wake_.notify_one();
    }
    std::shared_ptr<ZVMacPanelDelayedItem> after(std::chrono::milliseconds, std::function<void()>) override {
        return std::make_shared<Never>();
    }
    // Runs hops until the condition holds; false after a minute without it.
    bool runUntil(const std::function<bool()>& done) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!done()) {
            std::function<void()> work;
            {
                std::unique_lock<std::mutex> guard(mutex_);
                if (!wake_.wait_until(guard, deadline, [&] { return !hops_.empty(); })) return false;
                work = std::move(hops_.front());
                hops_.pop_front();
            }
            work();
        }
        return true;
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> hops_;
};

void BM_PanelRemoteListing(benchmark::State& state) {
    static bench::ListingFolder folder("corvessa-bench-panel");
    testing::FileSessionPair::Options options;
    options.hostFilesystem = std::make_shared<ZVMacFileSystem>(folder.root(), "/", "/nonexistent");
    options.controllerFilesystem = std::make_shared<ZVMacFileSystem>(folder.root(), "/", "/nonexistent");
    // When the host last began handing a batch to its channel.
    auto hostBatchAt = std::make_shared<std::atomic<int64_t>>(0);
    auto nanosecondsNow = [] {
        return int64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count());
    };
    options.configure = [&](ZVMacFileRole role, ZVMacFileBridge::Configuration& configuration) {
        std::string home = folder.root() + (role == ZVMacFileRole::host ? "/host" : "/controller");
        testing::configureHome(configuration, home, role == ZVMacFileRole::host ? "controller" : "host");
        if (role != ZVMacFileRole::host) return;
        configuration.sendBatch = [hostBatchAt, nanosecondsNow, send = configuration.sendBatch](
                                      const std::vector<ZVMacPreparedFileResponse>& messages) {
            hostBatchAt->store(nanosecondsNow());
            return send(messages);
        };
    };
    testing::FileSessionPair pair(options);
    auto queue = std::make_shared<BenchPanelQueue>();
    auto panel = ZVMacFilePanel::create(pair.controller().bridge(),
                                        std::make_shared<ZVMacFileSystem>(folder.root(), "/", "/nonexistent"),
                                        [](std::string_view key, const std::map<std::string, std::string>&) {
                                            return std::string(key);
                                        },
                                        queue);
    // A shown panel, so every page reloads a real table, with its first loads done.
    panel->show(platform::Rect{0, 0, 1920, 1080});
    auto settled = [&] {
        return panel->loadCoordinator().phase.kind == ZVMacFilePanelLoadPhase::Kind::ready &&
               panel->remoteListCoordinator().phase.kind == ZVMacRemoteListLoadPhase::Kind::ready;
    };
    if (!queue->runUntil(settled)) {
        state.SkipWithError("the first loads did not finish");
        return;
    }
    size_t shown = 0;
    double servedSeconds = 0, wholeSeconds = 0;
    for (auto _ : state) {
        const int64_t start = nanosecondsNow();
        panel->loadRemoteList(folder.folder(), true, true);
        if (!queue->runUntil([&] {
                return panel->remoteListCoordinator().phase.kind == ZVMacRemoteListLoadPhase::Kind::ready;
            })) {
            state.SkipWithError("the listing did not finish");
            break;
        }
        const int64_t end = nanosecondsNow();
        shown = panel->entries(ZVMacFilePaneSide::remote).size();
        state.PauseTiming();
        servedSeconds += double(hostBatchAt->load() - start) / 1e9;
        wholeSeconds += double(end - start) / 1e9;
        panel->loadRemoteList("/", true, true);
        queue->runUntil([&] {
            return panel->remoteListCoordinator().phase.kind == ZVMacRemoteListLoadPhase::Kind::ready;
        });
        state.ResumeTiming();
    }
    if (shown != size_t(kEntries)) state.SkipWithError("the panel did not show every entry");
    state.counters["entries"] = double(shown);
    const double iterations = double(std::max<int64_t>(state.iterations(), 1));
    state.counters["serve_ms"] = servedSeconds * 1e3 / iterations;
    state.counters["tail_ms"] = (wholeSeconds - servedSeconds) * 1e3 / iterations;
}
BENCHMARK(BM_PanelRemoteListing)->Unit(benchmark::kMillisecond);

}  // namespace
