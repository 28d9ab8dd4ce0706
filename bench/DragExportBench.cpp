// A 256 MiB file dropped between two file bridges over real reliable channels on loopback: the
// manifest, every range asked for and served, the file rebuilt in the receiver's staging
// folder, placed by its drop, and the result back at the exporter. Either the controller
// exports to the host (a drop on the session window) or the host to the controller (a drag out
// of the remote screen). Compare with BM_ReliableDataLoopback (the same side sending, widest
// window). Counters: fragments of range data sent again (all, and those repeated after the
// receiver said nothing), and range request fragments sent again.
//
// The controller takes an export only as the answer to a drag selection it asked for; here the
// receiving controller's bridge runs the host's intake instead, so the host's export is taken
// without one. The data still goes out on the host's channel and in on the controller's.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <random>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "files/storage/ZVMacFileSystem.h"
#include "files/transfer/ZVMacFileBridge.h"
#include "tests/support/FileSessionPair.h"

using namespace corvessa;

namespace {

constexpr uint64_t kDragBytes = uint64_t(256) << 20;

class DragBenchFiles {
public:
    DragBenchFiles() {
        char pattern[] = "/tmp/corvessa-bench-drag-XXXXXX";
        if (!::mkdtemp(pattern)) std::abort();
        root_ = std::filesystem::canonical(pattern);
        source_ = (root_ / "dropped.bin").string();
        int file = ::open(source_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (file < 0) std::abort();
        std::mt19937_64 random(11);
        std::vector<uint64_t> block((1 << 20) / 8);
        for (uint64_t written = 0; written < kDragBytes; written += 1 << 20) {
            for (auto& word : block) word = random();
            if (::write(file, block.data(), 1 << 20) != (1 << 20)) std::abort();
        }
        ::fsync(file);
        ::close(file);
    }
    ~DragBenchFiles() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    const std::filesystem::path& root() const { return root_; }
    const std::string& source() const { return source_; }

private:
    std::filesystem::path root_;
    std::string source_;
};

void BM_DragExportLoopback(benchmark::State& state) {
    const bool hostExports = state.range(0) == 0;
    static DragBenchFiles files;
    for (auto _ : state) {
        state.PauseTiming();
        const auto hostHome = files.root() / "host", controllerHome = files.root() / "controller";
        std::error_code ignored;
        std::filesystem::remove_all(hostHome, ignored);
        std::filesystem::remove_all(controllerHome, ignored);
        std::filesystem::create_directories(hostHome / "Desktop");
        std::filesystem::create_directories(controllerHome / "Desktop");
        testing::FileSessionPair::Options options;
        options.hostFilesystem = std::make_shared<ZVMacFileSystem>(hostHome, "/", "/nonexistent");
        options.controllerFilesystem = std::make_shared<ZVMacFileSystem>(controllerHome, "/", "/nonexistent");
        const auto receiverHome = hostExports ? controllerHome : hostHome;
        const std::string desktop = (receiverHome / "Desktop").string();
        options.configure = [&](ZVMacFileRole role, ZVMacFileBridge::Configuration& configuration) {
            bool host = role == ZVMacFileRole::host;
            testing::configureHome(configuration, (host ? hostHome : controllerHome).string(),
                                   host ? "controller" : "host");
            const bool receives = host != hostExports;
            if (receives && !host) configuration.role = ZVMacFileRole::host;
            if (receives)
                configuration.drop = [desktop](int32_t, int32_t, const std::vector<std::string>& roots) {
                    for (const auto& root : roots)
                        if (::rename(root.c_str(), (desktop + "/" + std::filesystem::path(root).filename().string()).c_str()) != 0)
                            return ZVFileReason::alreadyExists;
                    return ZVFileReason::none;
                };
        };
        auto running = std::make_unique<testing::FileSessionPair>(options);
        auto& pair = *running;
        pair.controller().setTickInterval(std::chrono::milliseconds(10));
        state.ResumeTiming();

        auto& exporter = hostExports ? pair.host() : pair.controller();
        if (!exporter.bridge()->beginDragExport({files.source()}, 100, 100)) {
            state.SkipWithError("the export was refused");
            break;
        }
        // The export's last report is its end; looking at the latest one keeps the wait cheap
        // while every served range adds a report. Looked at every millisecond rather than
        // waited for: a waiter would be woken by every round of both loops and cost them a
        // wake-up each, which the programs do not pay.
        auto ended = [&] {
            auto latest = exporter.latestProgress();
            return latest && (latest->state == ZVMacTransferState::completed ||
                              latest->state == ZVMacTransferState::failed);
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(20);
        while (!ended() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!ended() || exporter.latestProgress()->state != ZVMacTransferState::completed) {
            state.SkipWithError("the drop did not complete");
            break;
        }
        state.PauseTiming();
        auto& receiver = hostExports ? pair.controller() : pair.host();
        auto exporterSnapshot = exporter.channel().pressureSnapshot();
        auto receiverSnapshot = receiver.channel().pressureSnapshot();
        state.counters["dataRepeated"] =
            double(exporterSnapshot.sentFragments) - double(exporterSnapshot.acknowledgedFragments);
        state.counters["dataRetriedAfterSilence"] = double(exporterSnapshot.retriedFragments);
        state.counters["requestsRepeated"] =
            double(receiverSnapshot.sentFragments) - double(receiverSnapshot.acknowledgedFragments);
        if (std::filesystem::file_size(receiverHome / "Desktop/dropped.bin") != kDragBytes)
            state.SkipWithError("the dropped file is incomplete");
        // Stopping both sides (their loops and workers) is the harness's, not the drop's: it
        // took about 35 ms of each 650 ms drop when it was timed.
        running.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kDragBytes));
    state.SetLabel(hostExports ? "host exports to the controller" : "controller exports to the host");
}

}  // namespace

BENCHMARK(BM_DragExportLoopback)
    ->ArgNames({"controllerExports"})
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    // One drop takes about a second, so a single one swings with whatever else the machine
    // does at that moment; the time reported is the mean of four.
    ->Iterations(4);
