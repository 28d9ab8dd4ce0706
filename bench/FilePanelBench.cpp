// The file panel listing a host folder of 20,000 entries: the host's file request dispatcher
// serves the list request over real sealed channels on loopback, and the controller's bridge
// hands every page to the panel, which merges it into its model and reloads its table, until the
// list end clears the status. Compare with BM_RawListFolder (the same kind of folder read bare)
// of the same run.
//
// The same process measures what the listing is compared with, in alternation with it, so that
// the ratio does not follow the disk and cache state of a different minute: after each listing
// (outside the timed part) the panel lists an empty folder, one request and its answer through
// the same path, and a host bridge of its own serves the same folder's list request alone, as
// BM_ServeFolderListing does, with nothing sent.
//
// Counters: serve_ms, from the request leaving the panel to the host handing the listing's last
// batch (its end) to its channel: the host's serving within the listing, with one one-way trip;
// tail_ms, the rest of the listing's time; serveAlone_ms, the same folder served alone; rtt_ms,
// the empty folder's listing; ratio, the listing's time over serveAlone_ms + rtt_ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>

#include "ListingFolder.h"
#include "client/panel/ZVMacFilePanel.h"
#include "files/storage/ZVMacFileSystem.h"
#include "files/transfer/ZVFileMessage.h"
#include "files/transfer/ZVMacFileServiceMessages.h"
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
    // The listing served alone: a host bridge of its own, sending nothing, given the panel's request.
    ZVMacFileBridge::Configuration alone;
    alone.role = ZVMacFileRole::host;
    alone.filesystem = options.hostFilesystem;
    alone.send = [](const ZVBytes&, ZVReliablePriority) { return true; };
    alone.sendBatch = [](const std::vector<ZVMacPreparedFileResponse>&) { return true; };
    auto aloneBridge = ZVMacFileBridge::create(std::move(alone));
    const ZVBytes aloneRequest = *encodeFileMessage(ZVFileMessageType::listRequest, ZVBytes(16, 1),
                                                    encodeListRequest(folder.folder(), ZVMacFilePanel::remotePageSize));
    const std::string empty = folder.root() + "/empty";
    std::filesystem::create_directories(empty);
    auto listed = [&] { return panel->remoteListCoordinator().phase.kind == ZVMacRemoteListLoadPhase::Kind::ready; };
    size_t shown = 0;
    // Served alone, the folder must give the same answer: its pages and the list end.
    constexpr size_t kAnswerMessages = (kEntries + ZVMacFilePanel::remotePageSize - 1) / ZVMacFilePanel::remotePageSize + 1;
    size_t aloneMessages = kAnswerMessages;
    double servedSeconds = 0, wholeSeconds = 0, aloneSeconds = 0, roundTripSeconds = 0;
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
        // One request and its answer: the empty folder (which also moves the panel off the
        // folder, so that the next listing starts afresh).
        const int64_t asked = nanosecondsNow();
        panel->loadRemoteList(empty, true, true);
        if (!queue->runUntil(listed) || !panel->entries(ZVMacFilePaneSide::remote).empty() || !panel->status().empty()) {
            state.SkipWithError("the empty folder's listing did not finish");
            break;
        }
        const int64_t answered = nanosecondsNow();
        size_t messages = 0;
        auto answer = aloneBridge->prepareRequestResponse(
            aloneRequest, [] { return false; },
            [&](const ZVMacPreparedFileResponseBatch& batch) {
                messages += batch.messages.size();
                return true;
            });
        benchmark::DoNotOptimize(answer);
        if (answer) messages += answer->messages.size();
        if (messages != kAnswerMessages) aloneMessages = messages;
        roundTripSeconds += double(answered - asked) / 1e9;
        aloneSeconds += double(nanosecondsNow() - answered) / 1e9;
        state.ResumeTiming();
    }
    if (shown != size_t(kEntries)) state.SkipWithError("the panel did not show every entry");
    state.counters["entries"] = double(shown);
    const double iterations = double(std::max<int64_t>(state.iterations(), 1));
    state.counters["serve_ms"] = servedSeconds * 1e3 / iterations;
    state.counters["tail_ms"] = (wholeSeconds - servedSeconds) * 1e3 / iterations;
    state.counters["serveAlone_ms"] = aloneSeconds * 1e3 / iterations;
    state.counters["rtt_ms"] = roundTripSeconds * 1e3 / iterations;
    state.counters["ratio"] = aloneSeconds + roundTripSeconds > 0 ? wholeSeconds / (aloneSeconds + roundTripSeconds) : 0;
    if (aloneMessages != kAnswerMessages) state.SkipWithError("the listing served alone was not the folder's");
}
BENCHMARK(BM_PanelRemoteListing)->Unit(benchmark::kMillisecond);

}  // namespace
