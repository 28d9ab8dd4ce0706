// Offering a large file against hashing it bare. BM_OfferLargeFile offers one file through a
// controller-role bridge: the walk, the SHA-256 of the content in 1 MiB blocks, the first
// checkpoints into a real journal and the manifest message. BM_RawSha256File reads the same file
// in 1 MiB blocks into OpenSSL's SHA-256 and nothing else. Compare the two times of one run.
//
// The file is 1 GiB; CORVESSA_BENCH_OFFER_BYTES sets another size.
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

uint64_t offerBytes() {
    if (const char* text = std::getenv("CORVESSA_BENCH_OFFER_BYTES")) return std::strtoull(text, nullptr, 10);
    return uint64_t(1) << 30;
}

// The file, made once for the whole run and removed at exit.
class LargeFile {
public:
    LargeFile() {
        char pattern[] = "/tmp/corvessa-bench-offer-XXXXXX";
        if (!::mkdtemp(pattern)) std::abort();
        root_ = std::filesystem::canonical(pattern);
        path_ = (root_ / "large.bin").string();
        std::mt19937_64 random(42);
        bench::writeRandomFile(path_, offerBytes(), random);
    }
    ~LargeFile() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    const std::string& path() const { return path_; }
    std::string root() const { return root_.string(); }

private:
    std::filesystem::path root_;
    std::string path_;
};

const LargeFile& largeFile() {
    static LargeFile file;
    return file;
}

void BM_OfferLargeFile(benchmark::State& state) {
    const auto& file = largeFile();
    auto bridge = bench::controllerFileBridge(file.root() + "/home");
    for (auto _ : state) {
        auto id = bridge->startOutgoingTransfer({file.path()}, "/Users/peer/Downloads", false);
        if (!id) state.SkipWithError("the offer was refused");
        state.PauseTiming();
        bridge->transfers.removeAll();  // room for the next offer
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(offerBytes()));
}
BENCHMARK(BM_OfferLargeFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawSha256File(benchmark::State& state) {
    const auto& file = largeFile();
    for (auto _ : state) bench::rawSha256(file.path());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(offerBytes()));
}
BENCHMARK(BM_RawSha256File)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
