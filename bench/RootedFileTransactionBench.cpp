// Committing received files through the rooted transaction, with its plan persisted through the
// transfer journal, against the least a durable delivery needs: each staged file renamed into
// place, then the file and its folder flushed. Both run on the same disk (/tmp).
//
// Counters per item: flushes (every fsync the run makes) and, for the transaction, the plan
// bytes handed to persist.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "files/storage/RootedFileTransaction.h"
#include "files/storage/ZVMacTransferJournal.h"
#include "platform/Crypto.h"
#include "platform/PropertyList.h"

namespace {

std::atomic<uint64_t> flushes{0};

}  // namespace

// Every flush of this program passes here, so the runs can count them.
extern "C" int fsync(int fd) {
    flushes.fetch_add(1, std::memory_order_relaxed);
    return int(::syscall(SYS_fsync, fd));
}

namespace {

namespace fs = std::filesystem;
using corvessa::RootedFileTransaction;
using corvessa::ZVBytes;
using corvessa::ZVRootedApproval;
using corvessa::ZVRootedDirectory;

constexpr size_t kFileBytes = 64 * 1024;

struct Scratch {
    fs::path base;
    Scratch() {
        char folder[] = "/tmp/corvessa-bench-XXXXXX";
        if (!::mkdtemp(folder)) std::abort();
        base = fs::canonical(folder);
    }
    ~Scratch() { fs::remove_all(base); }
};

// N staged files of 64 KiB, durable before the measurement starts, and an empty destination.
void stageFiles(const fs::path& staging, const fs::path& destination, int count, const std::string& suffix) {
    fs::create_directories(staging);
    fs::create_directories(destination);
    std::vector<uint8_t> bytes(kFileBytes);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 31 + 7);
    for (int i = 0; i < count; ++i) {
        fs::path path = staging / ("file-" + std::to_string(i) + suffix);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()) || ::fsync(fd) != 0) std::abort();
        ::close(fd);
    }
    int folder = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(folder);
    ::close(folder);
}

void BM_RawRenameFsync(benchmark::State& state) {
    const int count = int(state.range(0));
    Scratch scratch;
    uint64_t flushesMeasured = 0;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path staging = scratch.base / std::to_string(round) / "staging";
        const fs::path destination = scratch.base / std::to_string(round++) / "destination";
        stageFiles(staging, destination, count, "");
        int from = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int to = ::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const uint64_t before = flushes.load();
        state.ResumeTiming();

        for (int i = 0; i < count; ++i) {
            const std::string name = "file-" + std::to_string(i);
            if (::renameat2(from, name.c_str(), to, name.c_str(), RENAME_NOREPLACE) != 0) std::abort();
            int fd = ::openat(to, name.c_str(), O_RDONLY | O_CLOEXEC);
            ::fsync(fd);
            ::close(fd);
            ::fsync(to);
        }

        state.PauseTiming();
        flushesMeasured += flushes.load() - before;
        ::close(from);
        ::close(to);
        fs::remove_all(scratch.base / std::to_string(round - 1));
        state.ResumeTiming();
    }
    const double items = double(state.iterations()) * count;
    state.counters["flushes_per_item"] = double(flushesMeasured) / items;
    state.counters["items_per_second"] = benchmark::Counter(items, benchmark::Counter::kIsRate);
}

void BM_TransactionCommit(benchmark::State& state) {
    const int count = int(state.range(0));
    Scratch scratch;
    auto journal = corvessa::ZVMacTransferJournal::create((scratch.base / "journal/resume").string(),
                                                          (scratch.base / "journal/keys/transfer-journal.key").string());
    const ZVBytes transferID(16, 0x42);
    std::vector<uint8_t> content(kFileBytes);
    for (size_t i = 0; i < content.size(); ++i) content[i] = uint8_t(i * 31 + 7);
    const auto digest = corvessa::platform::sha256(content);

    std::vector<RootedFileTransaction::Input> inputs;
    std::vector<ZVRootedApproval> approvals;
    for (int i = 0; i < count; ++i) {
        const std::string name = "file-" + std::to_string(i);
        inputs.push_back({name, false, kFileBytes, ZVBytes(digest.begin(), digest.end()), 0});
        approvals.push_back({name, std::nullopt});
    }

    uint64_t flushesMeasured = 0;
    uint64_t planBytes = 0;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path staging = scratch.base / std::to_string(round) / "staging";
        const fs::path destination = scratch.base / std::to_string(round++) / "destination";
        stageFiles(staging, destination, count, ".part");
        const uint64_t before = flushes.load();
        state.ResumeTiming();

        RootedFileTransaction transaction(
            ZVRootedDirectory::openAbsolutePath(destination.string(), false),
            ZVRootedDirectory::openAbsolutePath(staging.string(), false), ".zelvane-transaction-bench", inputs,
            approvals, std::nullopt,
            {
                .persist = [&](const ZVBytes& plan) {
                    planBytes += plan.size();
                    corvessa::platform::PropertyList checkpoint = corvessa::platform::PropertyList::dictionary();
                    checkpoint.set("transactionPlan", corvessa::platform::PropertyList::data(plan));
                    return journal->writeRecord("bench-peer", transferID, checkpoint.encodeBinary());
                },
                .boundary = [](std::string_view, const std::string&) {},
                .cancelled = [] { return false; },
                .retirement = [&](const ZVRootedDirectory::Pointer& root) { return journal->makeRetirement(root); },
            });
        transaction.install(inputs);
        transaction.finish(true);

        state.PauseTiming();
        flushesMeasured += flushes.load() - before;
        fs::remove_all(scratch.base / std::to_string(round - 1));
        state.ResumeTiming();
    }
    const double items = double(state.iterations()) * count;
    state.counters["flushes_per_item"] = double(flushesMeasured) / items;
    state.counters["plan_bytes_per_item"] = double(planBytes) / items;
    state.counters["items_per_second"] = benchmark::Counter(items, benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_RawRenameFsync)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TransactionCommit)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();
