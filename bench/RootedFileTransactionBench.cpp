// Committing received files through the rooted transaction, with its plan persisted through the
// transfer journal, against the least a durable delivery needs: each staged file renamed into
// place, then the file and its folder flushed. Both run on the same disk (/tmp).
//
// The transaction stores its plan as the file bridge does: whole in a journal checkpoint, then a
// step of a few items appended to the checkpoint's progress log.
//
// BM_RawDurablePlan is the least the transaction's own rules need, batched where the transaction
// batches and sealed where it seals: the plan stored, a "prepared" folder made, every staged file
// given a second name there (its private copy: staged files are flushed as they arrive), that
// folder and the destination flushed once and the plan with the copies stored, every copy moved
// into place, both folders flushed once, one record of the whole batch appended to a log and
// flushed, and "prepared" removed and the destination flushed, so that the destination ends as
// the transaction leaves it.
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
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "FileBenchSupport.h"
#include "FlushCount.h"
#include "files/storage/RootedFileTransaction.h"
#include "files/storage/ZVMacTransferJournal.h"
#include "files/storage/ZVRootedPaths.h"
#include "platform/Crypto.h"
#include "platform/PropertyList.h"

namespace {

namespace fs = std::filesystem;
using corvessa::RootedFileTransaction;
using corvessa::ZVByteView;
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

// N files of 64 KiB, durable before the measurement starts, and an empty destination. Staged for
// a transaction, they carry the names the transaction looks for; else their plain names.
void stageFiles(const fs::path& staging, const fs::path& destination, int count, bool forTransaction) {
    fs::create_directories(staging);
    fs::create_directories(destination);
    std::vector<uint8_t> bytes(kFileBytes);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 31 + 7);
    for (int i = 0; i < count; ++i) {
        const std::string name = "file-" + std::to_string(i);
        fs::path path = staging / (forTransaction ? corvessa::stagedFilePath(name) : name);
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
        stageFiles(staging, destination, count, false);
        int from = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int to = ::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const uint64_t before = corvessa::bench::flushCount();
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
        flushesMeasured += corvessa::bench::flushCount() - before;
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
    // Its folder and key are made once per program, as the raw run's journal folder is made
    // before it is measured.
    if (!journal->loadKey(true)) std::abort();
    journal->openPrivateRoot(journal->rootPath(), true);
    const ZVBytes transferID(16, 0x42);
    std::vector<uint8_t> content(kFileBytes);
    for (size_t i = 0; i < content.size(); ++i) content[i] = uint8_t(i * 31 + 7);
    const auto digest = corvessa::platform::sha256(content);

    std::vector<RootedFileTransaction::Input> inputs;
    std::vector<ZVRootedApproval> approvals;
    for (int i = 0; i < count; ++i) {
        const std::string name = "file-" + std::to_string(i);
        inputs.push_back({name, false, kFileBytes, ZVBytes(digest.begin(), digest.end()), 0, std::nullopt});
        approvals.push_back({name, std::nullopt});
    }

    uint64_t flushesMeasured = 0;
    uint64_t planBytes = 0;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path staging = scratch.base / std::to_string(round) / "staging";
        const fs::path destination = scratch.base / std::to_string(round++) / "destination";
        stageFiles(staging, destination, count, true);
        // The receiver's verification of the staged files, just before its commit, is not the
        // transaction's work: what it hands over is each file's stamp as it read it.
        for (int i = 0; i < count; ++i) {
            struct stat status {};
            if (::stat((staging / corvessa::stagedFilePath("file-" + std::to_string(i))).c_str(), &status) != 0)
                std::abort();
            inputs[size_t(i)].verified = RootedFileTransaction::StagedStamp::fromStat(status);
        }
        const uint64_t before = corvessa::bench::flushCount();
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
                    return journal->writeCheckpoint("bench-peer", transferID, checkpoint.encodeBinary(), std::nullopt);
                },
                .persistItems = [&](const RootedFileTransaction::Plan& plan, const std::vector<size_t>& indexes) {
                    std::vector<ZVBytes> changes;
                    for (size_t index : indexes) {
                        ZVBytes item = RootedFileTransaction::Plan::encodeItem(plan.items[index]);
                        planBytes += item.size();
                        corvessa::platform::PropertyList change = corvessa::platform::PropertyList::dictionary();
                        change.set("index", corvessa::platform::PropertyList::unsignedInteger(index));
                        change.set("item", corvessa::platform::PropertyList::data(item));
                        changes.push_back(change.encodeBinary());
                    }
                    using Result = corvessa::ZVMacTransferJournalAccess::DeltaResult;
                    auto result = journal->appendCheckpointDeltas("bench-peer", transferID, changes, std::nullopt);
                    if (result != Result::needsCheckpoint) return result == Result::appended;
                    corvessa::platform::PropertyList checkpoint = corvessa::platform::PropertyList::dictionary();
                    checkpoint.set("transactionPlan", corvessa::platform::PropertyList::data(plan.encode()));
                    return journal->writeCheckpoint("bench-peer", transferID, checkpoint.encodeBinary(), std::nullopt);
                },
                .boundary = [](std::string_view, const std::string&) {},
                .cancelled = [] { return false; },
                .retirement = [&](const ZVRootedDirectory::Pointer& root) { return journal->makeRetirement(root); },
            });
        transaction.install(inputs);
        transaction.finish(true);

        state.PauseTiming();
        flushesMeasured += corvessa::bench::flushCount() - before;
        fs::remove_all(scratch.base / std::to_string(round - 1));
        state.ResumeTiming();
    }
    const double items = double(state.iterations()) * count;
    state.counters["flushes_per_item"] = double(flushesMeasured) / items;
    state.counters["plan_bytes_per_item"] = double(planBytes) / items;
    state.counters["items_per_second"] = benchmark::Counter(items, benchmark::Counter::kIsRate);
}

// A durable file in a folder: a temporary file written and flushed, renamed over the name, the
// folder flushed.
void writeDurably(int folder, const std::string& name, const ZVBytes& bytes) {
    const std::string temporary = "." + name + ".tmp";
    int fd = ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()) || ::fsync(fd) != 0) std::abort();
    ::close(fd);
    if (::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0 || ::fsync(folder) != 0) std::abort();
}

corvessa::ZVRootedIdentity identityOf(int folder, const std::string& name) {
    struct stat status {};
    if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) std::abort();
    return corvessa::ZVRootedIdentity::fromStat(status);
}

// What a commit of N received files needs and nothing else: the whole plan stored before
// anything changes; "prepared" made, each copy in it (a second name), it and the destination
// flushed once and the plan with every copy stored; each copy moved into place, both folders
// flushed once, and the batch recorded as installed in one small record appended to a log beside
// the plan and flushed; "prepared" removed and the destination flushed. Every stored plan is a
// binary property list from the direct encoder, sealed with AES-256-GCM as the journal seals its
// records, written durably. The hashing of the copy is left to the other run.
void BM_RawDurablePlan(benchmark::State& state) {
    const int count = int(state.range(0));
    Scratch scratch;
    uint64_t flushesMeasured = 0;
    uint64_t planBytes = 0;
    int round = 0;
    // The journal's key is made once per program, as the transaction's is.
    const ZVBytes key = corvessa::platform::secureRandomBytes(32);
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path base = scratch.base / std::to_string(round++);
        const fs::path staging = base / "staging", destination = base / "destination";
        stageFiles(staging, destination, count, true);
        fs::create_directories(base / "journal");
        int from = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int to = ::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int journal = ::open((base / "journal").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const uint64_t before = corvessa::bench::flushCount();
        state.ResumeTiming();

        if (::mkdirat(to, "prepared", 0700) != 0) std::abort();
        int prepared = ::openat(to, "prepared", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (prepared < 0) std::abort();

        RootedFileTransaction::Plan plan;
        plan.namespaceName = ".zelvane-transaction-bench";
        plan.root = identityOf(to, ".");
        plan.preparedDirectory = identityOf(to, "prepared");
        for (int i = 0; i < count; ++i) plan.items.push_back({"file-" + std::to_string(i), std::nullopt, false, std::nullopt});
        auto persist = [&] {
            ZVBytes bytes = plan.encode();
            planBytes += bytes.size();
            writeDurably(journal, "plan", corvessa::bench::sealedRecord(key, bytes));
        };
        // The log is made before the plan's folder is flushed, which makes its name durable.
        int log = ::openat(journal, "plan.log", O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
        if (log < 0) std::abort();
        persist();
        for (int i = 0; i < count; ++i) {
            // The staged file was flushed when it arrived: its second name is the copy.
            const std::string name = "file-" + std::to_string(i);
            if (::linkat(from, corvessa::stagedFilePath(name).c_str(), prepared, std::to_string(i).c_str(), 0) != 0)
                std::abort();
            plan.items[size_t(i)].prepared = identityOf(prepared, std::to_string(i));
        }
        ::fsync(prepared);
        ::fsync(to);  // the name of "prepared"
        persist();
        for (int i = 0; i < count; ++i) {
            const std::string name = "file-" + std::to_string(i);
            if (::renameat2(prepared, std::to_string(i).c_str(), to, name.c_str(), RENAME_NOREPLACE) != 0) std::abort();
            plan.items[size_t(i)].phase = RootedFileTransaction::Phase::replacementInstalled;
        }
        ::fsync(prepared);
        ::fsync(to);
        const std::string installed = "installed 0-" + std::to_string(count - 1) + "\n";
        const ZVBytes record = corvessa::bench::sealedRecord(
            key, ZVByteView(reinterpret_cast<const uint8_t*>(installed.data()), installed.size()));
        if (::write(log, record.data(), record.size()) != ssize_t(record.size()) || ::fdatasync(log) != 0)
            std::abort();
        ::close(log);
        ::close(prepared);
        if (::unlinkat(to, "prepared", AT_REMOVEDIR) != 0 || ::fsync(to) != 0) std::abort();

        state.PauseTiming();
        flushesMeasured += corvessa::bench::flushCount() - before;
        for (int fd : {from, to, journal}) ::close(fd);
        fs::remove_all(base);
        state.ResumeTiming();
    }
    const double items = double(state.iterations()) * count;
    state.counters["flushes_per_item"] = double(flushesMeasured) / items;
    state.counters["plan_bytes_per_item"] = double(planBytes) / items;
    state.counters["items_per_second"] = benchmark::Counter(items, benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_RawDurablePlan)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawRenameFsync)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TransactionCommit)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();
