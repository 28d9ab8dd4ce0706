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

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include "files/storage/ZVMacFileSystem.h"
#include "files/transfer/ZVMacFileBridge.h"
#include "tests/support/FileSessionPair.h"

using namespace corvessa;

namespace {

constexpr size_t kBlockBytes = 1 << 20;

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
        int file = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (file < 0) std::abort();
        std::mt19937_64 random(42);
        std::vector<uint64_t> block(kBlockBytes / 8);
        for (uint64_t written = 0; written < offerBytes();) {
            for (auto& word : block) word = random();
            size_t length = size_t(std::min<uint64_t>(kBlockBytes, offerBytes() - written));
            if (::write(file, block.data(), length) != ssize_t(length)) std::abort();
            written += length;
        }
        ::fsync(file);
        ::close(file);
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
    const std::string home = file.root() + "/home";
    ZVMacFileBridge::Configuration configuration;
    configuration.role = ZVMacFileRole::controller;
    configuration.filesystem = std::make_shared<ZVMacFileSystem>(home, "/", home + "/volumes");
    testing::configureHome(configuration, home, "bench-peer");
    configuration.send = [](const ZVBytes&, ZVReliablePriority) { return true; };
    auto bridge = ZVMacFileBridge::create(std::move(configuration));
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
    std::vector<uint8_t> block(kBlockBytes);
    for (auto _ : state) {
        int descriptor = ::open(file.path().c_str(), O_RDONLY | O_CLOEXEC);
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
        ssize_t count;
        while ((count = ::read(descriptor, block.data(), block.size())) > 0) EVP_DigestUpdate(context, block.data(), size_t(count));
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(context, digest, &length);
        EVP_MD_CTX_free(context);
        ::close(descriptor);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(offerBytes()));
}
BENCHMARK(BM_RawSha256File)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
