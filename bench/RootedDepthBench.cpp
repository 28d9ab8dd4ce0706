// Opening the folder of an item deep in a tree through the rooted layer, as the chunk intake,
// the verification and the commit do for every entry: one open at each depth, in /tmp.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "files/storage/ZVRootedDirectory.h"

namespace {

namespace fs = std::filesystem;

void BM_RootedOpenAtDepth(benchmark::State& state) {
    char folder[] = "/tmp/corvessa-bench-XXXXXX";
    if (!::mkdtemp(folder)) std::abort();
    const fs::path base = fs::canonical(folder);
    std::string relative;
    for (int64_t i = 0; i < state.range(0); ++i) relative += "d/";
    fs::create_directories(base / relative);
    relative += "f";
    auto root = corvessa::ZVRootedDirectory::openAbsolutePath(base.string(), false);
    for (auto _ : state) {
        auto opened = root->openParentOf(relative);
        benchmark::DoNotOptimize(opened.first);
    }
    fs::remove_all(base);
}
BENCHMARK(BM_RootedOpenAtDepth)->Arg(16)->Arg(100)->Arg(400)->Unit(benchmark::kMicrosecond);

}  // namespace
