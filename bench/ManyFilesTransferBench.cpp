// Many small files through the transfer engine against the plain program of the same
// durability. BM_FileTransferManyFiles moves 1 KiB files in nested folders (sets of at most 3,500
// files, one transfer each: a transfer holds at most 4,096 entries, its folders included, each set
// with 111 folders two levels deep) between a controller-role and a host-role bridge over reliable
// data channels on sealed loopback transports, with the real journals: argument 0 offers them from
// the controller, argument 1 fetches them from the host; argument 2 is the number of files (1,000
// or 10,000), the sets sent one after the other.
//
// The floor beside it (run right before and right after, as the single-file benchmark does) is
// the best plain program of the same per-file durability: each file's bytes written into its
// staging file and flushed, a record of it sealed (AES-256-GCM, as the journal seals its changes)
// and appended to a log and flushed, and at the end every file renamed into its place with each
// folder it lands in (and each staging folder) flushed once.
//
// Counters: secondsPerFile, ratioToRaw (the transfer's time over the floor's; the goal is at
// most 1.5), writtenPerFile (bytes the process handed to the disk per file, beyond the file's
// own 1 KiB, both sides together, from /proc/self/io; the goal is at most 16 KiB), flushesPerFile
// (fsync and fdatasync, both sides), and slowestListingSeconds: a listing of the host's home the
// controller asks for every 100 ms while the transfer runs, the slowest answer (the goal is
// under 1 s).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "FileBenchSupport.h"
#include "FlushCount.h"
#include "files/storage/ZVMacFileSystem.h"
#include "files/storage/ZVMacTransferJournal.h"
#include "files/transfer/ZVMacFileBridge.h"
#include "platform/Crypto.h"
#include "tests/support/FileSessionPair.h"

using namespace corvessa;

namespace {
namespace manyfiles {

namespace fs = std::filesystem;

constexpr size_t kFileBytes = 1024;
constexpr size_t kFilesPerSet = 3500;
constexpr size_t kFanOut = 10;  // folders per level, two levels

uint64_t writtenBytes() {
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == "write_bytes:") return value;
    return 0;
}

void syncFolder(const fs::path& path) {
    int folder = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0 || ::syncfs(folder) != 0) std::abort();
    ::close(folder);
}

// A letter and a number ("d3", "f17"), built up so that GCC's string warnings stay quiet.
std::string named(char letter, size_t number) {
    std::string name(1, letter);
    name += std::to_string(number);
    return name;
}

std::string leafOf(size_t index) {
    std::string leaf = named('d', index % kFanOut);
    leaf += '/';
    leaf += named('d', index / kFanOut % kFanOut);
    return leaf;
}

// The source trees of every size, made once and removed at exit: set<k> folders, each with its
// folders and files.
class Trees {
public:
    Trees() {
        char pattern[] = "/tmp/corvessa-bench-manyfiles-XXXXXX";
        if (!::mkdtemp(pattern)) std::abort();
        root_ = fs::canonical(pattern);
    }
    ~Trees() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    // The sets (top folders) holding count files.
    const std::vector<fs::path>& sets(size_t count) {
        std::lock_guard<std::mutex> guard(mutex_);
        auto& made = sets_[count];
        if (!made.empty()) return made;
        std::mt19937_64 random(count);
        std::vector<uint64_t> bytes(kFileBytes / 8);
        for (size_t first = 0, set = 0; first < count; first += kFilesPerSet, ++set) {
            const fs::path top = root_ / named('s', count) / named('t', set);
            for (size_t a = 0; a < kFanOut; ++a)
                for (size_t b = 0; b < kFanOut; ++b) fs::create_directories(top / named('d', a) / named('d', b));
            for (size_t i = first; i < std::min(count, first + kFilesPerSet); ++i) {
                for (auto& word : bytes) word = random();
                std::ofstream out(top / leafOf(i) / (named('f', i) += ".bin"), std::ios::binary);
                out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(kFileBytes));
            }
            made.push_back(top);
        }
        syncFolder(root_);
        return made;
    }
    fs::path root() const { return root_; }

private:
    std::mutex mutex_;
    fs::path root_;
    std::map<size_t, std::vector<fs::path>> sets_;
};

Trees& trees() {
    static Trees made;
    return made;
}

void removeContents(const fs::path& folder) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    fs::create_directories(folder);
}

// Every run starts with no output of an earlier one and the file system synced; the sources are
// read once so that every run reads them from the page cache.
void prepareRun(const std::vector<fs::path>& sets) {
    for (const char* folder : {"raw", "host", "controller"}) removeContents(trees().root() / folder);
    syncFolder(trees().root());
    std::vector<char> block(kFileBytes);
    for (const auto& set : sets)
        for (const auto& entry : fs::recursive_directory_iterator(set))
            if (entry.is_regular_file()) std::ifstream(entry.path(), std::ios::binary).read(block.data(), kFileBytes);
}

struct Run {
    bool completed = false;
    double seconds = 0;
    size_t files = 0;
    uint64_t written = 0, flushes = 0;
    double slowestListing = 0;
};

int openFolder(const fs::path& path) {
    int folder = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) std::abort();
    return folder;
}

// IDs are kept as text: GCC 12 warns, wrongly, about the byte vectors' comparison in a set.
std::string textOf(const ZVBytes& id) { return std::string(id.begin(), id.end()); }

void flushFolder(const fs::path& path) {
    int folder = openFolder(path);
    if (::fsync(folder) != 0) std::abort();
    ::close(folder);
}

// The floor: each file staged and flushed with its record appended and flushed, then all placed.
Run rawOnce(const std::vector<fs::path>& sets) {
    prepareRun(sets);
    const fs::path raw = trees().root() / "raw";
    Run run;
    // The key is made before the clock starts, as the journals' keys are before the transfer.
    const ZVBytes key = platform::secureRandomBytes(32);
    const uint64_t writtenBefore = writtenBytes(), flushesBefore = bench::flushCount();
    const auto started = std::chrono::steady_clock::now();
    fs::create_directories(raw / "staging");
    fs::create_directories(raw / "Incoming");
    int log = ::open((raw / "staging" / "log").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
    if (log < 0) std::abort();
    std::vector<char> bytes(kFileBytes);
    std::vector<std::pair<fs::path, fs::path>> placements;
    std::set<fs::path> folders;
    for (const auto& set : sets) {
        for (size_t a = 0; a < kFanOut; ++a)
            for (size_t b = 0; b < kFanOut; ++b) {
                const fs::path relative = set.filename() / named('d', a) / named('d', b);
                fs::create_directories(raw / "staging" / relative);
                folders.insert(relative);
            }
        for (const auto& entry : fs::recursive_directory_iterator(set)) {
            if (!entry.is_regular_file()) continue;
            // The walk gives each path below the set as it was spelt: no file system call.
            const fs::path relative = set.filename() / entry.path().lexically_relative(set);
            int in = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
            const fs::path staged = raw / "staging" / (relative.string() += ".part");
            int out = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (in < 0 || out < 0 || ::read(in, bytes.data(), kFileBytes) != ssize_t(kFileBytes) ||
                ::write(out, bytes.data(), kFileBytes) != ssize_t(kFileBytes) || ::fsync(out) != 0)
                std::abort();
            ::close(in);
            ::close(out);
            // The file's record: its name and state, sealed, appended and flushed.
            std::string text = relative.string();
            text += " received\n";
            const ZVBytes record =
                bench::sealedRecord(key, ZVByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
            if (::write(log, record.data(), record.size()) != ssize_t(record.size()) || ::fdatasync(log) != 0)
                std::abort();
            placements.emplace_back(staged, raw / "Incoming" / relative);
            ++run.files;
        }
    }
    for (const auto& folder : folders) fs::create_directories(raw / "Incoming" / folder);
    for (const auto& [from, to] : placements)
        if (::rename(from.c_str(), to.c_str()) != 0) std::abort();
    for (const auto& folder : folders) {
        flushFolder(raw / "Incoming" / folder);
        flushFolder(raw / "staging" / folder);
    }
    for (const auto& set : sets) {
        for (size_t a = 0; a < kFanOut; ++a) flushFolder(raw / "Incoming" / set.filename() / named('d', a));
        flushFolder(raw / "Incoming" / set.filename());
    }
    flushFolder(raw / "Incoming");
    ::close(log);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    run.written = writtenBytes() - writtenBefore;
    run.flushes = bench::flushCount() - flushesBefore;
    run.completed = true;
    return run;
}

// The listing answers the controller was told, by request ID.
class Listings {
public:
    void attach(ZVMacFileBridge& bridge) {
        bridge.onListEnd = [this](const ZVBytes& id) {
            std::lock_guard<std::mutex> guard(mutex_);
            ended_.insert(textOf(id));
        };
    }
    bool ended(const ZVBytes& id) {
        std::lock_guard<std::mutex> guard(mutex_);
        return ended_.count(textOf(id)) != 0;
    }

private:
    std::mutex mutex_;
    std::set<std::string> ended_;
};

Run transferOnce(const std::vector<fs::path>& sets, bool fetch) {
    prepareRun(sets);
    const fs::path hostHome = trees().root() / "host", controllerHome = trees().root() / "controller";
    const fs::path destination = (fetch ? controllerHome : hostHome) / "Incoming";
    fs::create_directories(destination);
    Run run;
    testing::FileSessionPair::Options options;
    options.hostFilesystem = std::make_shared<ZVMacFileSystem>(hostHome, "/", "/nonexistent");
    options.controllerFilesystem = std::make_shared<ZVMacFileSystem>(controllerHome, "/", "/nonexistent");
    options.configure = [&](ZVMacFileRole role, ZVMacFileBridge::Configuration& configuration) {
        testing::configureHome(configuration, (role == ZVMacFileRole::host ? hostHome : controllerHome).string(),
                               role == ZVMacFileRole::host ? "controller" : "host");
    };
    Listings listings;  // outlives the pair, whose threads tell it
    testing::FileSessionPair pair(options);
    pair.controller().setTickInterval(std::chrono::milliseconds(10));
    listings.attach(*pair.controller().bridge());
    auto& sender = fetch ? pair.host() : pair.controller();
    auto& receiver = fetch ? pair.controller() : pair.host();

    const uint64_t writtenBefore = writtenBytes(), flushesBefore = bench::flushCount();
    const auto started = std::chrono::steady_clock::now();
    const auto deadline = started + std::chrono::minutes(30);
    uint8_t listingNumber = 0;
    std::optional<std::pair<ZVBytes, std::chrono::steady_clock::time_point>> listing;
    auto nextListing = started;
    // Looked at every 2 ms: a waiter woken per datagram takes CPU from the transfer it measures.
    auto watch = [&](const std::function<bool()>& done) {
        while (!done()) {
            const auto now = std::chrono::steady_clock::now();
            if (now > deadline) return false;
            if (listing && listings.ended(listing->first)) {
                run.slowestListing =
                    std::max(run.slowestListing, std::chrono::duration<double>(now - listing->second).count());
                listing.reset();
            }
            if (!listing && now >= nextListing) {
                ZVBytes id(16, 0xC0);
                id[15] = ++listingNumber;
                id[14] = uint8_t(listingNumber >> 8);
                if (pair.controller().bridge()->sendListRequest(hostHome.string(), 64, id)) listing.emplace(id, now);
                nextListing = now + std::chrono::milliseconds(100);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    };
    for (const auto& set : sets) {
        std::set<std::string> known;
        for (const auto& progress : sender.progress()) known.insert(textOf(progress.transferID));
        std::optional<ZVBytes> id;
        if (fetch) {
            if (!pair.controller().bridge()->requestRemoteItem({set.string()}, destination.string(), false, {}))
                return run;
            if (!watch([&] {
                    for (const auto& progress : sender.progress())
                        if (!known.count(textOf(progress.transferID))) {
                            id = progress.transferID;
                            return true;
                        }
                    return false;
                }))
                return run;
        } else {
            id = sender.bridge()->startOutgoingTransfer({set.string()}, destination.string(), false);
        }
        if (!id || !watch([&] { return receiver.hasPublished(*id, ZVMacTransferState::completed); })) return run;
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    run.written = writtenBytes() - writtenBefore;
    run.flushes = bench::flushCount() - flushesBefore;
    for (const auto& entry : fs::recursive_directory_iterator(destination))
        if (entry.is_regular_file()) ++run.files;
    run.completed = true;
    return run;
}

void BM_FileTransferManyFiles(benchmark::State& state) {
    const bool fetch = state.range(0) == 1;
    const size_t count = size_t(state.range(1));
    const auto& sets = trees().sets(count);
    Run transfer, before, after;
    for (auto _ : state) {
        before = rawOnce(sets);
        transfer = transferOnce(sets, fetch);
        after = rawOnce(sets);
        state.SetIterationTime(transfer.seconds);
        if (!transfer.completed || transfer.files != count) state.SkipWithError("the transfer did not complete");
    }
    const double files = double(count);
    const double raw = (before.seconds + after.seconds) / 2;
    state.counters["secondsPerFile"] = transfer.seconds / files;
    state.counters["rawSeconds"] = raw;
    state.counters["ratioToRaw"] = raw > 0 ? transfer.seconds / raw : 0;
    state.counters["writtenPerFile"] = double(transfer.written) / files - double(kFileBytes);
    state.counters["rawWrittenPerFile"] = double(before.written) / files - double(kFileBytes);
    state.counters["flushesPerFile"] = double(transfer.flushes) / files;
    state.counters["rawFlushesPerFile"] = double(before.flushes) / files;
    state.counters["slowestListingSeconds"] = transfer.slowestListing;
}
BENCHMARK(BM_FileTransferManyFiles)
    ->Args({0, 1000})
    ->Args({0, 10000})
    ->Args({1, 1000})
    ->Args({1, 10000})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

}  // namespace manyfiles
}  // namespace
