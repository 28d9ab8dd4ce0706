// Serving a folder listing against reading the folder bare. BM_ServeFolderListing answers one
// list request for a folder of 20,000 files the way a scheduler worker does: the folder read
// (with lstat, and stat for links), sorted in the user's order, cut into pages of 1024 entries
// and encoded into file messages and batches. BM_RawListFolder reads the same folder with
// readdir and lstat and sorts the names by their bytes. Compare the two times of one run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ListingFolder.h"
#include "files/storage/ZVMacFileSystem.h"
#include "files/transfer/ZVFileMessage.h"
#include "files/transfer/ZVMacFileBridge.h"
#include "files/transfer/ZVMacFileServiceMessages.h"

using namespace corvessa;

namespace {

const bench::ListingFolder& benchFolder() {
    static bench::ListingFolder folder("corvessa-bench-list");
    return folder;
}

void BM_ServeFolderListing(benchmark::State& state) {
    const auto& folder = benchFolder();
    ZVMacFileBridge::Configuration configuration;
    configuration.role = ZVMacFileRole::host;
    configuration.filesystem = std::make_shared<ZVMacFileSystem>(folder.root(), "/", folder.root() + "/volumes");
    configuration.send = [](const ZVBytes&, ZVReliablePriority) { return true; };
    configuration.sendBatch = [](const std::vector<ZVMacPreparedFileResponse>&) { return true; };
    auto bridge = ZVMacFileBridge::create(std::move(configuration));
    ZVBytes payload = encodeListRequest(folder.folder(), 4096);
    ZVBytes request = *encodeFileMessage(ZVFileMessageType::listRequest, ZVBytes(16, 1), payload);
    int64_t bytes = 0, batches = 0;
    for (auto _ : state) {
        auto answer = bridge->prepareRequestResponse(
            request, [] { return false; },
            [&](const ZVMacPreparedFileResponseBatch& batch) {
                bytes += batch.byteCount;
                ++batches;
                return true;
            });
        benchmark::DoNotOptimize(answer);
    }
    state.counters["batches"] = benchmark::Counter(double(batches), benchmark::Counter::kAvgIterations);
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_ServeFolderListing)->Unit(benchmark::kMillisecond);

void BM_RawListFolder(benchmark::State& state) {
    const auto& folder = benchFolder();
    for (auto _ : state) {
        std::vector<std::pair<std::string, struct stat>> entries;
        DIR* listing = ::opendir(folder.folder().c_str());
        int directory = ::dirfd(listing);
        while (dirent* entry = ::readdir(listing)) {
            if (entry->d_name[0] == '.') continue;
            struct stat status {};
            ::fstatat(directory, entry->d_name, &status, AT_SYMLINK_NOFOLLOW);
            entries.emplace_back(entry->d_name, status);
        }
        ::closedir(listing);
        std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        benchmark::DoNotOptimize(entries);
    }
}
BENCHMARK(BM_RawListFolder)->Unit(benchmark::kMillisecond);

}  // namespace
