// A 256 MiB file dropped from the controller onto the host between two file bridges over real
// reliable channels on loopback: the manifest, every range asked for and served, the file
// rebuilt in the host's staging folder, placed by its drop, and the result back at the
// controller. Compare with BM_ReliableDataLoopback (controller sends, widest window).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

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
    static DragBenchFiles files;
    for (auto _ : state) {
        state.PauseTiming();
        const auto hostHome = files.root() / "host", controllerHome = files.root() / "controller";
        std::error_code ignored;
        std::filesystem::remove_all(hostHome, ignored);
        std::filesystem::remove_all(controllerHome, ignored);
        std::filesystem::create_directories(hostHome / "Desktop");
        std::filesystem::create_directories(controllerHome);
        testing::FileSessionPair::Options options;
        options.hostFilesystem = std::make_shared<ZVMacFileSystem>(hostHome, "/", "/nonexistent");
        options.controllerFilesystem = std::make_shared<ZVMacFileSystem>(controllerHome, "/", "/nonexistent");
        const std::string desktop = (hostHome / "Desktop").string();
        options.configure = [&](ZVMacFileRole role, ZVMacFileBridge::Configuration& configuration) {
            bool host = role == ZVMacFileRole::host;
            testing::configureHome(configuration, (host ? hostHome : controllerHome).string(),
                                   host ? "controller" : "host");
            if (host)
                configuration.drop = [desktop](int32_t, int32_t, const std::vector<std::string>& roots) {
                    for (const auto& root : roots)
                        if (::rename(root.c_str(), (desktop + "/" + std::filesystem::path(root).filename().string()).c_str()) != 0)
                            return false;
                    return true;
                };
        };
        testing::FileSessionPair pair(options);
        pair.controller().setTickInterval(std::chrono::milliseconds(10));
        state.ResumeTiming();

        if (!pair.controller().bridge()->beginDragExport({files.source()}, 100, 100)) {
            state.SkipWithError("the export was refused");
            break;
        }
        auto ended = [&] {
            for (const auto& progress : pair.controller().progress())
                if (progress.state == ZVMacTransferState::completed || progress.state == ZVMacTransferState::failed)
                    return true;
            return false;
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(20);
        while (!pair.controller().waitUntil(ended)) {
            if (std::chrono::steady_clock::now() > deadline) break;
        }
        if (pair.controller().progress().back().state != ZVMacTransferState::completed) {
            state.SkipWithError("the drop did not complete");
            break;
        }
        state.PauseTiming();
        if (std::filesystem::file_size(hostHome / "Desktop/dropped.bin") != kDragBytes)
            state.SkipWithError("the dropped file is incomplete");
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kDragBytes));
    state.SetLabel("controller exports to the host");
}

}  // namespace

BENCHMARK(BM_DragExportLoopback)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
