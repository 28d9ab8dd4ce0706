// Digests of offered sources kept for a restore: trusted only while the file on disk is still
// the one that was read, whatever was done to it since.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FileServiceTestSupport.h"
#include "TransferTestSupport.h"
#include "files/transfer/ZVMacSourceDigests.h"

namespace corvessa {
namespace {

using namespace corvessa::testing;

// Waits until the step of the kernel's coarse clock in which the file last changed is over, as
// it is for any file that was not written a moment before it is offered.
void waitUntilSourceSettled(const std::string& path) {
    timespec step{};
    ASSERT_EQ(::clock_getres(CLOCK_REALTIME_COARSE, &step), 0);
    auto nanoseconds = [](const timespec& time) { return int64_t(time.tv_sec) * 1'000'000'000 + time.tv_nsec; };
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    for (;;) {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        if (nanoseconds(now) > nanoseconds(status.st_ctim) + std::max<int64_t>(nanoseconds(step), 1'000'000)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TEST(SourceDigests, AKeptDigestHoldsOnlyWhileTheFileIsTheOneThatWasRead) {
    struct {
        const char* name;
        std::function<void(const std::string& path, const std::string& folder)> change;
        bool holds;
    } cases[] = {
        {"left alone", [](const std::string&, const std::string&) {}, true},
        {"the same size, other content", [](const std::string& path, const std::string&) { writeFile(path, "bbbb"); },
         false},
        {"the same bytes written again", [](const std::string& path, const std::string&) { writeFile(path, "aaaa"); },
         false},
        {"grown", [](const std::string& path, const std::string&) { writeFile(path, "aaaaa"); }, false},
        {"edited, then its modification time set back",
         [](const std::string& path, const std::string&) {
             struct stat before {};
             ASSERT_EQ(::stat(path.c_str(), &before), 0);
             writeFile(path, "abaa");
             const timespec times[2] = {before.st_atim, before.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
         },
         false},
        {"replaced by a copy of itself",
         [](const std::string& path, const std::string& folder) {
             writeFile(folder + "/copy", "aaaa");
             ASSERT_EQ(::rename((folder + "/copy").c_str(), path.c_str()), 0);
         },
         false},
        {"removed", [](const std::string& path, const std::string&) { ASSERT_EQ(::unlink(path.c_str()), 0); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        const std::string path = folder / "source.bin";
        writeFile(path, "aaaa");
        waitUntilSourceSettled(path);
        ZVMacSourceDigests digests;
        std::vector<uint8_t> buffer;
        const ZVBytes digest = digests.hash(path, {}, buffer);
        EXPECT_EQ(digest, sha256Of("aaaa"));
        c.change(path, folder.path().string());
        EXPECT_EQ(digests.holds(path, 4, digest), c.holds);
    }
}

TEST(SourceDigests, NothingIsHeldForAnotherDigestSizeOrPath) {
    TemporaryFolder folder;
    const std::string path = folder / "source.bin", other = folder / "other.bin";
    writeFile(path, "aaaa");
    writeFile(other, "aaaa");
    waitUntilSourceSettled(path);
    waitUntilSourceSettled(other);
    ZVMacSourceDigests digests;
    std::vector<uint8_t> buffer;
    const ZVBytes digest = digests.hash(path, {}, buffer);
    EXPECT_TRUE(digests.holds(path, 4, digest));
    EXPECT_FALSE(digests.holds(path, 4, sha256Of("bbbb")));
    EXPECT_FALSE(digests.holds(path, 5, digest));
    EXPECT_FALSE(digests.holds(other, 4, digest));  // the same content, never read
    EXPECT_FALSE(digests.holds(folder.path().string(), 0, digest));
}

}  // namespace
}  // namespace corvessa
