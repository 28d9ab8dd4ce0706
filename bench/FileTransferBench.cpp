// A file through the transfer engine against a plain copy. BM_FileTransferLoopback moves one
// file between a controller-role and a host-role bridge over reliable data channels on sealed
// loopback transports, every chunk written, synced, checkpointed and acknowledged, the whole
// verified and committed: argument 0 offers it from the controller (ticked every 10 ms, as its
// program does), argument 1 fetches it from the host. BM_CpFsync copies the same file with cp on
// the same disk and syncs the copy.
//
// BM_RawDurableChunks is the floor: the best plain program of what the transfer's durability
// rules ask for, in one thread, no network, no hand-offs. Each chunk of the same file (the
// transfer's chunk size) read from the source, written into a staging file and flushed, then a
// small record of it (the size of the journal's sealed change for a chunk) appended to a log
// beside the transfer's record and the log flushed: the two flushes the receiver must make per
// chunk, the record's after the chunk's. As the receiver does, the next chunk is written and
// flushed while the record of the one before is: a second thread appends and flushes the
// records of the chunks the first has flushed, one flush per record. The 3 KiB record itself is
// written once, before the first chunk (a new temporary file flushed, renamed into place, its
// folder flushed with the log's name in it). Then
// the three SHA-256 passes the transfer makes (the sender's of the source, the receiver's of the
// staged file, the commit's of its copy, hashed as it is made), the copy's pages handed to the
// disk as it is written so its one flush waits for the tail only (as the commit does), flushed,
// its folder flushed, renamed into the destination and that folder flushed.
//
// The disk's speed moves by a fifth from minute to minute, so every transfer benchmark runs the
// floor right beside its own transfer in the same process, once before and once after it, and
// reports rawSeconds (their mean) and ratioToRaw (rawSeconds over the transfer's time; the goal
// is at least 0.9). Every run, floor or transfer, starts from the same state: the outputs of
// earlier runs removed and the file system synced (no run pays for another's deletions or
// write-back), and the source read once, so every run reads it from the page cache.
//
// Counters: chunksPerTick (chunk messages the sender sent per tick of its bridge's timer; the
// offer's sender also sends on the channel's acknowledgements between them), tickMs (the
// sender's mean tick spacing), refusedChunksPerTick (chunk sends the channel refused, or found
// it too full for when the sender asked first, per tick),
// checkpointsPerChunk and checkpointBytesPerChunk (journal records written by both sides),
// flushesPerChunk (every fsync the run made, both sides, per chunk), q1Seconds (until the
// receiver acknowledged a quarter of the file, where BM_FileTransferReconnect recovers) and
// restSeconds (the time after it), with q1ChunksPerTick and restChunksPerTick: a run slower in
// both parts alike was slowed by the disk, not by the recovery. rawSpread is how far the two
// floors beside a transfer differ, as a fraction of their mean: the disk's drift over the run.
//
// The file is 1 GiB; CORVESSA_BENCH_TRANSFER_BYTES sets another size.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "FlushCount.h"
#include "files/storage/ZVMacFileSystem.h"
#include "files/storage/ZVMacTransferJournal.h"
#include "files/transfer/ZVFileMessageMasks.h"
#include "files/transfer/ZVMacFileBridge.h"
#include "platform/Crypto.h"
#include "tests/support/FileSessionPair.h"
#include "tests/support/ForwardingJournal.h"

extern char** environ;

using namespace corvessa;

namespace {

constexpr size_t kBlockBytes = 1 << 20;
constexpr size_t kChunkBytes = 245760;
constexpr size_t kRecordBytes = 3072;
constexpr size_t kChunkRecordBytes = 192;

uint64_t transferBytes() {
    if (const char* text = std::getenv("CORVESSA_BENCH_TRANSFER_BYTES")) return std::strtoull(text, nullptr, 10);
    return uint64_t(1) << 30;
}

// The real journal, counted.
class CountingJournal : public testing::ForwardingJournal {
public:
    using ForwardingJournal::ForwardingJournal;
    std::atomic<uint64_t> records{0}, bytes{0};

protected:
    bool admitWrite(std::string_view, ZVByteView, ZVByteView plaintext) override {
        ++records;
        bytes += plaintext.size();
        return true;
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

// The state every run starts from, floor or transfer: no output of an earlier run left, the
// deletions and any write-back done, the source in the page cache.
void prepareRun() {
    const auto& files = benchFiles();
    for (const char* folder : {"raw", "host", "controller"}) removeContents(files.root() / folder);
    int root = ::open(files.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0 || ::syncfs(root) != 0) std::abort();
    ::close(root);
    int source = ::open(files.source().c_str(), O_RDONLY | O_CLOEXEC);
    if (source < 0) std::abort();
    std::vector<uint8_t> block(kBlockBytes);
    for (ssize_t n; (n = ::read(source, block.data(), block.size())) != 0;)
        if (n < 0) std::abort();
    ::close(source);
}

// One pass over a file: its SHA-256, and when out is open, the bytes written there as well,
// each 8 MiB handed to the disk as soon as it is written, so the copy's flush waits for the
// tail only.
void hashPass(const std::string& path, int out) {
    constexpr uint64_t kWriteBackBytes = 8ull << 20;
    int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) std::abort();
    platform::Sha256 hash;
    std::vector<uint8_t> block(kBlockBytes);
    uint64_t total = 0, writtenBack = 0;
    for (;;) {
        ssize_t n = ::read(in, block.data(), block.size());
        if (n < 0) std::abort();
        if (n == 0) break;
        hash.update(ZVByteView(block.data(), size_t(n)));
        if (out < 0) continue;
        if (::write(out, block.data(), size_t(n)) != n) std::abort();
        total += uint64_t(n);
        if (total - writtenBack >= kWriteBackBytes) {
            (void)::sync_file_range(out, off_t(writtenBack), off_t(total - writtenBack), SYNC_FILE_RANGE_WRITE);
            writtenBack = total;
        }
    }
    ::close(in);
    benchmark::DoNotOptimize(hash.finish());
}

struct RawRun {
    double seconds = 0;
    uint64_t chunks = 0, flushes = 0;
};

const std::filesystem::path& rawFolder() {
    static const std::filesystem::path folder = benchFiles().root() / "raw";
    return folder;
}

// The floor's start, untimed: the common start of every run and the floor's empty folders.
void prepareRawRun() {
    prepareRun();
    for (const char* folder : {"resume", "staging", "prepared", "Incoming"})
        std::filesystem::create_directories(rawFolder() / folder);
}

// The floor's work, timed from the source's opening until the copy is in place.
RawRun rawDurableWork() {
    const auto& files = benchFiles();
    const auto& folder = rawFolder();
    RawRun run;
    std::vector<uint8_t> chunk(kChunkBytes), record(kRecordBytes, 0x5A), chunkRecord(kChunkRecordBytes, 0xA5);
    const std::string staged = (folder / "staging" / "big.bin.part").string();
    const uint64_t flushesBefore = bench::flushCount();
    const auto started = std::chrono::steady_clock::now();

    int source = ::open(files.source().c_str(), O_RDONLY | O_CLOEXEC);
    int staging = ::open(staged.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    int records = ::open((folder / "resume").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (source < 0 || staging < 0 || records < 0) std::abort();
    // The record, once, with its log made before the folder's flush.
    int temporary = ::openat(records, ".record.tmp", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (temporary < 0 || ::write(temporary, record.data(), record.size()) != ssize_t(record.size()) ||
        ::fdatasync(temporary) != 0 || ::renameat(records, ".record.tmp", records, "record") != 0)
        std::abort();
    ::close(temporary);
    int log = ::openat(records, "record.log", O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
    if (log < 0 || ::fsync(records) != 0) std::abort();
    // The chunks flushed and the chunks recorded; a chunk's record is appended once its data is
    // durable.
    std::mutex lock;
    std::condition_variable changed;
    uint64_t flushed = 0;
    bool writing = true;
    std::thread recorder([&] {
        uint64_t recorded = 0;
        for (;;) {
            {
                std::unique_lock<std::mutex> guard(lock);
                changed.wait(guard, [&] { return flushed > recorded || !writing; });
                if (flushed == recorded) return;
            }
            if (::write(log, chunkRecord.data(), chunkRecord.size()) != ssize_t(chunkRecord.size()) ||
                ::fdatasync(log) != 0)
                std::abort();
            ++recorded;
        }
    });
    for (uint64_t offset = 0; offset < transferBytes(); offset += kChunkBytes) {
        const size_t length = size_t(std::min<uint64_t>(kChunkBytes, transferBytes() - offset));
        if (::pread(source, chunk.data(), length, off_t(offset)) != ssize_t(length) ||
            ::pwrite(staging, chunk.data(), length, off_t(offset)) != ssize_t(length) || ::fdatasync(staging) != 0)
            std::abort();
        {
            std::lock_guard<std::mutex> guard(lock);
            ++flushed;
        }
        changed.notify_one();
        ++run.chunks;
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        writing = false;
    }
    changed.notify_one();
    recorder.join();
    ::close(log);
    ::close(source);
    ::close(staging);
    ::close(records);
    hashPass(files.source(), -1);
    hashPass(staged, -1);
    // The copy, hashed as it is made, flushed with its folder, then moved into the destination.
    int prepared = ::open((folder / "prepared").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int destination = ::open((folder / "Incoming").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int copy = prepared < 0 ? -1 : ::openat(prepared, "0", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (destination < 0 || copy < 0) std::abort();
    hashPass(staged, copy);
    if (::fsync(copy) != 0 || ::fsync(prepared) != 0 || ::renameat(prepared, "0", destination, "big.bin") != 0 ||
        ::fsync(destination) != 0 || ::fsync(prepared) != 0)
        std::abort();
    ::close(copy);
    ::close(prepared);
    ::close(destination);

    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    run.flushes = bench::flushCount() - flushesBefore;
    return run;
}

RawRun rawDurableOnce() {
    prepareRawRun();
    return rawDurableWork();
}

// What one transfer through the engine measured.
struct TransferRun {
    bool completed = false;
    double seconds = 0;
    uint64_t chunks = 0, ticks = 0, records = 0, recordBytes = 0, flushes = 0, refusedChunks = 0;
    double longestAcknowledgementGap = 0;  // seconds between chunk acknowledgements the receiver sent
    // When a quarter of the file was acknowledged: seconds from the start, the sender's ticks
    // and the chunks it had sent.
    double firstQuarterSeconds = 0;
    uint64_t markTicks = 0, markChunks = 0;
};

struct Hindrance {
    // The receiver's file work is held up 5-50 ms before one message in eight, as a busy disk
    // holds up writes at random moments.
    bool busyReceiver = false;
    // Both sides go through a media recovery (parked, channel reset, resumed) once the receiver
    // acknowledged this fraction of the file; 0 for none.
    double reconnectAt = 0;
};

// Both sides' file services lose the link and come back, as at a media recovery: transfers are
// parked behind the running work, the channel forgets everything, and the resume exchanges
// what each side still has.
void recoverMedia(testing::FileSessionSide& side) {
    auto bridge = side.bridge();
    bridge->transferExecutor()->deactivate(bridge->disconnectWork());
    side.channel().reset();
    bridge->transferExecutor()->activate(bridge->resumeAfterReconnectWork());
}

TransferRun transferOnce(bool fetch, const Hindrance& hindrance) {
    const auto& files = benchFiles();
    TransferRun run;
    const auto hostHome = files.root() / "host", controllerHome = files.root() / "controller";
    prepareRun();
    std::filesystem::create_directories(hostHome / "Incoming");
    std::filesystem::create_directories(controllerHome / "Incoming");
    std::filesystem::create_hard_link(files.source(), (fetch ? hostHome : controllerHome) / "big.bin");
    std::vector<std::shared_ptr<CountingJournal>> journals;
    std::mutex acknowledgedLock;
    std::vector<std::chrono::steady_clock::time_point> acknowledged;
    std::atomic<uint64_t> refusedChunks{0};
    const ZVMacFileRole receiverRole = fetch ? ZVMacFileRole::controller : ZVMacFileRole::host;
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
        // Each message is handed on as the programs hand it to the channel, without a copy.
        if (role != receiverRole) {
            // Chunks the sender's channel refused, or was found too full for when asked first:
            // the sender tries them again later.
            configuration.send = [&, send = std::move(configuration.send)](ZVBytes message,
                                                                             ZVReliablePriority priority) {
                bool sent = send(std::move(message), priority);
                if (!sent && priority == ZVReliablePriority::bulk) ++refusedChunks;
                return sent;
            };
            if (configuration.roomFor)
                configuration.roomFor = [&, roomFor = std::move(configuration.roomFor)](size_t bytes) {
                    bool room = roomFor(bytes);
                    if (!room) ++refusedChunks;
                    return room;
                };
            return;
        }
        // When the receiver sends each chunk's acknowledgement.
        configuration.send = [&, send = std::move(configuration.send)](ZVBytes message, ZVReliablePriority priority) {
            auto header = peekFileMessageHeader(message);
            bool sent = send(std::move(message), priority);
            if (sent && header && header->type == ZVFileMessageType::chunkAck) {
                std::lock_guard<std::mutex> guard(acknowledgedLock);
                acknowledged.push_back(std::chrono::steady_clock::now());
            }
            return sent;
        };
    };
    testing::FileSessionPair pair(options);
    pair.controller().setTickInterval(std::chrono::milliseconds(10));
    auto& sender = fetch ? pair.host() : pair.controller();
    auto& receiver = fetch ? pair.controller() : pair.host();
    if (hindrance.busyReceiver) {
        auto random = std::make_shared<std::mt19937>(11);
        auto randomLock = std::make_shared<std::mutex>();
        receiver.dispatcher()->setBeforeWorkForTesting([random, randomLock](ZVByteView) {
            int delay = 0;
            {
                std::lock_guard<std::mutex> guard(*randomLock);
                if ((*random)() % 8 == 0) delay = 5 + int((*random)() % 46);
            }
            if (delay) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        });
    }

    const auto started = std::chrono::steady_clock::now();
    std::optional<ZVBytes> id;
    if (fetch) {
        if (pair.controller().bridge()->requestRemoteItem({(hostHome / "big.bin").string()},
                                                          (controllerHome / "Incoming").string(), false, {}) &&
            sender.waitUntil([&] { return !sender.progress().empty(); }))
            id = sender.progress().front().transferID;
    } else {
        id = sender.bridge()->startOutgoingTransfer({(controllerHome / "big.bin").string()},
                                                    (hostHome / "Incoming").string(), false);
    }
    if (!id) return run;
    const uint64_t ticksBefore = sender.ticks();
    const uint64_t flushesBefore = bench::flushCount();
    auto completed = [&] { return receiver.hasPublished(*id, ZVMacTransferState::completed); };
    bool recovered = hindrance.reconnectAt <= 0;
    const auto reconnectChunks = uint64_t(hindrance.reconnectAt * double(transferBytes()) / double(kChunkBytes));
    auto reachedReconnect = [&] {
        std::lock_guard<std::mutex> guard(acknowledgedLock);
        return acknowledged.size() >= reconnectChunks;
    };
    // Looked at every 2 ms rather than woken by the pair, which wakes its waiters every loop
    // round: on the two cores the run has, a waiter woken per datagram takes CPU from the
    // transfer it measures.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(20);
    const auto quarterChunks = uint64_t(0.25 * double(transferBytes()) / double(kChunkBytes));
    bool marked = false;
    std::chrono::steady_clock::time_point markAt;
    uint64_t markTicks = 0, markChunks = 0;
    while (!run.completed) {
        if (!marked) {
            {
                std::lock_guard<std::mutex> guard(acknowledgedLock);
                marked = acknowledged.size() >= quarterChunks;
            }
            if (marked) {
                markAt = std::chrono::steady_clock::now();
                markTicks = sender.ticks();
                for (const auto& message : sender.sent())
                    if (message.type == ZVFileMessageType::chunk) ++markChunks;
            }
        }
        if (!recovered && reachedReconnect()) {
            recoverMedia(sender);
            recoverMedia(receiver);
            recovered = true;
        }
        if (recovered) run.completed = completed();
        if (run.completed) break;
        if (std::chrono::steady_clock::now() > deadline) return run;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    run.firstQuarterSeconds = std::chrono::duration<double>(markAt - started).count();
    run.markTicks = markTicks - ticksBefore;
    run.markChunks = markChunks;
    run.flushes = bench::flushCount() - flushesBefore;
    for (const auto& message : sender.sent())
        if (message.type == ZVFileMessageType::chunk) ++run.chunks;
    run.ticks = sender.ticks() - ticksBefore;
    run.refusedChunks = refusedChunks;
    for (const auto& journal : journals) {
        run.records += journal->records;
        run.recordBytes += journal->bytes;
    }
    std::lock_guard<std::mutex> guard(acknowledgedLock);
    for (size_t i = 1; i < acknowledged.size(); ++i)
        run.longestAcknowledgementGap = std::max(
            run.longestAcknowledgementGap, std::chrono::duration<double>(acknowledged[i] - acknowledged[i - 1]).count());
    return run;
}

void reportTransfer(benchmark::State& state, const TransferRun& run) {
    const double perChunk = run.chunks ? 1.0 / double(run.chunks) : 0;
    state.counters["chunksPerTick"] = run.ticks ? double(run.chunks) / double(run.ticks) : 0;
    state.counters["tickMs"] = run.ticks ? run.seconds * 1000 / double(run.ticks) : 0;
    state.counters["refusedChunksPerTick"] = run.ticks ? double(run.refusedChunks) / double(run.ticks) : 0;
    state.counters["checkpointsPerChunk"] = double(run.records) * perChunk;
    state.counters["checkpointBytesPerChunk"] = double(run.recordBytes) * perChunk;
    state.counters["flushesPerChunk"] = double(run.flushes) * perChunk;
    state.counters["longestAckGapSeconds"] = run.longestAcknowledgementGap;
    state.counters["q1Seconds"] = run.firstQuarterSeconds;
    state.counters["restSeconds"] = run.seconds - run.firstQuarterSeconds;
    state.counters["q1ChunksPerTick"] = run.markTicks ? double(run.markChunks) / double(run.markTicks) : 0;
    state.counters["restChunksPerTick"] =
        run.ticks > run.markTicks ? double(run.chunks - run.markChunks) / double(run.ticks - run.markTicks) : 0;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(transferBytes()));
}

// The transfer with the floor run right before and right after it.
struct BesideRaw {
    TransferRun transfer;
    RawRun before, after;
    bool completed() const { return transfer.completed; }
    double rawSeconds() const { return (before.seconds + after.seconds) / 2; }
};

BesideRaw transferBesideRaw(bool fetch, const Hindrance& hindrance) {
    BesideRaw run;
    run.before = rawDurableOnce();
    run.transfer = transferOnce(fetch, hindrance);
    run.after = rawDurableOnce();
    return run;
}

void reportBesideRaw(benchmark::State& state, const BesideRaw& run) {
    reportTransfer(state, run.transfer);
    const double raw = run.rawSeconds();
    state.counters["rawSeconds"] = raw;
    state.counters["ratioToRaw"] = run.transfer.seconds > 0 ? raw / run.transfer.seconds : 0;
    state.counters["rawSpread"] = raw > 0 ? std::abs(run.after.seconds - run.before.seconds) / raw : 0;
}

void BM_FileTransferLoopback(benchmark::State& state) {
    BesideRaw run;
    for (auto _ : state) {
        run = transferBesideRaw(state.range(0) == 1, {});
        state.SetIterationTime(run.transfer.seconds);
        if (!run.completed()) state.SkipWithError("the transfer did not complete");
    }
    reportBesideRaw(state, run);
}
BENCHMARK(BM_FileTransferLoopback)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// The offer (argument 0) or fetch (1) while the receiver's file work is held up at random
// moments; the same transfer unhindered runs right before and right after it in the same
// process, and ratioToUnhindered is their mean time over this one's (goal at least 0.5).
// longestAckGapSeconds is the longest the receiver went without acknowledging a chunk (goal
// under 0.5).
void BM_FileTransferBusyReceiver(benchmark::State& state) {
    TransferRun run, before, after;
    for (auto _ : state) {
        before = transferOnce(state.range(0) == 1, {});
        run = transferOnce(state.range(0) == 1, Hindrance{true, 0});
        after = transferOnce(state.range(0) == 1, {});
        state.SetIterationTime(run.seconds);
        if (!run.completed || !before.completed || !after.completed)
            state.SkipWithError("a transfer did not complete");
    }
    reportTransfer(state, run);
    const double unhindered = (before.seconds + after.seconds) / 2;
    state.counters["unhinderedSeconds"] = unhindered;
    state.counters["ratioToUnhindered"] = run.seconds > 0 ? unhindered / run.seconds : 0;
}
BENCHMARK(BM_FileTransferBusyReceiver)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// The offer (0) or fetch (1) with one media recovery once a quarter of the file was
// acknowledged, beside its own floor as the unhindered runs.
void BM_FileTransferReconnect(benchmark::State& state) {
    BesideRaw run;
    for (auto _ : state) {
        run = transferBesideRaw(state.range(0) == 1, Hindrance{false, 0.25});
        state.SetIterationTime(run.transfer.seconds);
        if (!run.completed()) state.SkipWithError("the transfer did not complete");
    }
    reportBesideRaw(state, run);
}
BENCHMARK(BM_FileTransferReconnect)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// The floor on its own.
void BM_RawDurableChunks(benchmark::State& state) {
    RawRun run;
    for (auto _ : state) {
        state.PauseTiming();
        prepareRawRun();
        state.ResumeTiming();
        run = rawDurableWork();
    }
    state.counters["flushesPerChunk"] = run.chunks ? double(run.flushes) / double(run.chunks) : 0;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(transferBytes()));
}
BENCHMARK(BM_RawDurableChunks)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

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
