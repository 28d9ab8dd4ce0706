// Announcing copied files against hashing them bare. BM_AnnounceClipboardFiles announces 128
// files through a controller-role bridge: the entry digest, the manifest collection with the
// SHA-256 of every file in 1 MiB blocks, the first checkpoint into a real journal and the
// clipboardFiles and manifest messages. BM_RawSha256Files reads the same files in 1 MiB blocks
// into OpenSSL's SHA-256 and nothing else. Compare the two times of one run.
//
// The files hold 1 GiB together; CORVESSA_BENCH_CLIPBOARD_BYTES sets another total.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "FileBenchSupport.h"

using namespace corvessa;

namespace {

constexpr int kFiles = 128;

uint64_t totalBytes() {
    if (const char* text = std::getenv("CORVESSA_BENCH_CLIPBOARD_BYTES")) return std::strtoull(text, nullptr, 10);
    return uint64_t(1) << 30;
}

// The files, made once for the whole run and removed at exit.
class CopiedFiles {
public:
    CopiedFiles() {
        char pattern[] = "/tmp/corvessa-bench-clipboard-XXXXXX";
        if (!::mkdtemp(pattern)) std::abort();
        root_ = std::filesystem::canonical(pattern);
        std::mt19937_64 random(7);
        const uint64_t each = totalBytes() / kFiles;
        for (int i = 0; i < kFiles; ++i) {
            std::string path = (root_ / ("copied-" + std::to_string(i) + ".bin")).string();
            bench::writeRandomFile(path, each, random);
            paths_.push_back(path);
        }
    }
    ~CopiedFiles() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    const std::vector<std::string>& paths() const { return paths_; }
    std::string root() const { return root_.string(); }

private:
    std::filesystem::path root_;
    std::vector<std::string> paths_;
};

const CopiedFiles& copiedFiles() {
    static CopiedFiles files;
    return files;
}

void BM_AnnounceClipboardFiles(benchmark::State& state) {
    const auto& files = copiedFiles();
    auto bridge = bench::controllerFileBridge(files.root() + "/home");
    auto commit = [](const std::function<bool()>& send) { return send(); };
    for (auto _ : state) {
        if (!bridge->announceClipboardFiles(files.paths(), commit)) state.SkipWithError("the announcement was refused");
        state.PauseTiming();
        // Room for the next announcement: the offer and its transfer end here.
        if (auto offer = bridge->clipboardFilesState().outgoing()) bridge->clipboardFilesState().finishOutgoing(offer->id);
        bridge->transfers.removeAll();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(totalBytes() / kFiles * kFiles));
}
BENCHMARK(BM_AnnounceClipboardFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawSha256Files(benchmark::State& state) {
    const auto& files = copiedFiles();
    for (auto _ : state) {
        for (const auto& path : files.paths()) bench::rawSha256(path);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(totalBytes() / kFiles * kFiles));
}
BENCHMARK(BM_RawSha256Files)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
