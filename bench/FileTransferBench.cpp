// A file through the transfer engine against a plain copy. BM_FileTransferLoopback moves one
// file between a controller-role and a host-role bridge over reliable data channels on sealed
// loopback transports, every chunk written, synced, checkpointed and acknowledged, the whole
// verified and committed: argument 0 offers it from the controller (ticked every 10 ms, as its
// program does), argument 1 fetches it from the host. BM_CpFsync copies the same file with cp on
// the same disk and syncs the copy. Compare the times of one run.
//
// Counters: chunksPerTick (chunk messages the sender sent per tick of its bridge),
// checkpointsPerChunk and checkpointBytesPerChunk (journal records written by both sides), and
// flushesPerChunk (each record is three syncs, each staged chunk one more).
//
// The file is 1 GiB; CORVESSA_BENCH_TRANSFER_BYTES sets another size.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "files/storage/ZVMacFileSystem.h"
#include "files/storage/ZVMacTransferJournal.h"
#include "files/transfer/ZVMacFileBridge.h"
#include "tests/support/FileSessionPair.h"
#include "tests/support/ForwardingJournal.h"

extern char** environ;

using namespace corvessa;

namespace {

constexpr size_t kBlockBytes = 1 << 20;
constexpr int kSyncsPerRecord = 3;

uint64_t transferBytes() {
    if (const char* text = std::getenv("CORVESSA_BENCH_TRANSFER_BYTES")) return std::strtoull(text, nullptr, 10);
    return uint64_t(1) << 30;
}

// The real journal, counted.
class CountingJournal : public testing::ForwardingJournal {
public:
    using ForwardingJournal::ForwardingJournal;
    std::atomic<uint64_t> records{0}, bytes{0};

    bool writeRecord(std::string_view scope, ZVByteView id, ZVByteView plaintext) override {
        ++records;
        bytes += plaintext.size();
        return ForwardingJournal::writeRecord(scope, id, plaintext);
    }
};

// A folder with the file, made once for the whole run and removed at exit.
class BenchFiles {
public:
    BenchFiles() {
        char pattern[] = "/tmp/corvessa-bench-transfer-XXXXXX";
        if (!::mkdtemp(pattern)) std::abort();
        root_ = std::filesystem::canonical(pattern);
        std::filesystem::create_directories(root_ / "controller");
        std::filesystem::create_directories(root_ / "host");
        source_ = (root_ / "source.bin").string();
        int file = ::open(source_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (file < 0) std::abort();
        std::mt19937_64 random(7);
        std::vector<uint64_t> block(kBlockBytes / 8);
        for (uint64_t written = 0; written < transferBytes();) {
            for (auto& word : block) word = random();
            size_t length = size_t(std::min<uint64_t>(kBlockBytes, transferBytes() - written));
            if (::write(file, block.data(), length) != ssize_t(length)) std::abort();
            written += length;
        }
        ::fsync(file);
        ::close(file);
    }
    ~BenchFiles() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    const std::string& source() const { return source_; }
    std::filesystem::path root() const { return root_; }

private:
    std::filesystem::path root_;
    std::string source_;
};

const BenchFiles& benchFiles() {
    static BenchFiles files;
    return files;
}

void removeContents(const std::filesystem::path& folder) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    std::filesystem::create_directories(folder);
}

void BM_FileTransferLoopback(benchmark::State& state) {
    const auto& files = benchFiles();
    const bool fetch = state.range(0) == 1;
    uint64_t chunks = 0, ticks = 0, records = 0, recordBytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const auto hostHome = files.root() / "host", controllerHome = files.root() / "controller";
        removeContents(hostHome);
        removeContents(controllerHome);
        std::filesystem::create_directories(hostHome / "Incoming");
        std::filesystem::create_directories(controllerHome / "Incoming");
        std::filesystem::create_hard_link(files.source(), (fetch ? hostHome : controllerHome) / "big.bin");
        std::vector<std::shared_ptr<CountingJournal>> journals;
        testing::FileSessionPair::Options options;
        options.hostFilesystem = std::make_shared<ZVMacFileSystem>(hostHome, "/", "/nonexistent");
        options.controllerFilesystem = std::make_shared<ZVMacFileSystem>(controllerHome, "/", "/nonexistent");
        options.configure = [&](ZVMacFileRole role, ZVMacFileBridge::Configuration& configuration) {
            auto home = (role == ZVMacFileRole::host ? hostHome : controllerHome).string();
            testing::configureHome(configuration, home, role == ZVMacFileRole::host ? "controller" : "host");
            auto journal = std::make_shared<CountingJournal>(ZVMacTransferJournal::create(
                home + "/.cache/Corvessa/transfers/resume", home + "/.local/share/corvessa/transfer-journal.key"));
            journals.push_back(journal);
            configuration.journal = journal;
        };
        testing::FileSessionPair pair(options);
        pair.controller().setTickInterval(std::chrono::milliseconds(10));
        auto& sender = fetch ? pair.host() : pair.controller();
        auto& receiver = fetch ? pair.controller() : pair.host();
        state.ResumeTiming();

        std::optional<ZVBytes> id;
        if (fetch) {
            if (!pair.controller().bridge()->requestRemoteItem({(hostHome / "big.bin").string()},
                                                               (controllerHome / "Incoming").string(), false, {}))
                state.SkipWithError("the fetch was refused");
            sender.waitUntil([&] { return !sender.progress().empty(); });
            id = sender.progress().front().transferID;
        } else {
            id = sender.bridge()->startOutgoingTransfer({(controllerHome / "big.bin").string()},
                                                        (hostHome / "Incoming").string(), false);
        }
        if (!id) {
            state.SkipWithError("the offer was refused");
            break;
        }
        const uint64_t ticksBefore = sender.ticks();
        auto completed = [&] {
            auto states = receiver.statesOf(*id);
            return std::find(states.begin(), states.end(), ZVMacTransferState::completed) != states.end();
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(20);
        while (!receiver.waitUntil(completed)) {
            if (std::chrono::steady_clock::now() > deadline) {
                state.SkipWithError("the transfer did not complete");
                break;
            }
        }

        state.PauseTiming();
        for (const auto& message : sender.sent())
            if (message.type == ZVFileMessageType::chunk) ++chunks;
        ticks += sender.ticks() - ticksBefore;
        for (const auto& journal : journals) {
            records += journal->records;
            recordBytes += journal->bytes;
        }
        state.ResumeTiming();
    }
    const double perChunk = chunks ? 1.0 / double(chunks) : 0;
    state.counters["chunksPerTick"] = ticks ? double(chunks) / double(ticks) : 0;
    state.counters["checkpointsPerChunk"] = double(records) * perChunk;
    state.counters["checkpointBytesPerChunk"] = double(recordBytes) * perChunk;
    state.counters["flushesPerChunk"] = (double(records) * kSyncsPerRecord + double(chunks)) * perChunk;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(transferBytes()));
}
BENCHMARK(BM_FileTransferLoopback)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_CpFsync(benchmark::State& state) {
    const auto& files = benchFiles();
    const std::string copy = (files.root() / "copy.bin").string();
    for (auto _ : state) {
        pid_t child = 0;
        const char* arguments[] = {"cp", files.source().c_str(), copy.c_str(), nullptr};
        if (::posix_spawnp(&child, "cp", nullptr, nullptr, const_cast<char* const*>(arguments), environ) != 0)
            state.SkipWithError("cp did not start");
        int status = 0;
        ::waitpid(child, &status, 0);
        int file = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC);
        ::fsync(file);
        ::close(file);
        state.PauseTiming();
        ::unlink(copy.c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(transferBytes()));
}
BENCHMARK(BM_CpFsync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
