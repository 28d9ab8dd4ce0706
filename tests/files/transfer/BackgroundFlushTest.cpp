// Flushes of a file still being written: started only once enough was written, never in the
// writer's way when it closes its own handle at once, and a failure is kept for the writer to see.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "TransferTestSupport.h"
#include "files/transfer/ZVMacBackgroundFlush.h"
#include "tests/support/Eventually.h"

namespace corvessa {
namespace {

using namespace corvessa::testing;

TEST(BackgroundFlush, FlushesOnceEnoughIsWrittenAndKeepsItsFailure) {
    TemporaryFolder folder;
    const std::string path = folder / "arriving.bin";
    const std::string data(4096, 'd');
    struct Case {
        const char* name;
        bool pipe;       // a pipe cannot be flushed: the flush fails with EINVAL
        uint64_t wrote;  // bytes reported, against a threshold of 4096
        int error;       // what the flush met, or 0 (also when none was started)
    } cases[] = {
        {"a file below the threshold", false, 4095, 0},
        {"a pipe below the threshold", true, 4095, 0},
        {"a file at the threshold", false, 4096, 0},
        {"a pipe at the threshold", true, 4096, EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2] = {-1, -1};
        if (c.pipe) {
            ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        } else {
            fds[0] = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            ASSERT_GE(fds[0], 0);
            ASSERT_EQ(::write(fds[0], data.data(), data.size()), ssize_t(data.size()));
        }
        ZVMacBackgroundFlush flushes(4096);
        flushes.wrote(fds[0], c.wrote);
        // The writer closes its handle at once; the flush goes on with its own.
        ::close(fds[0]);
        if (fds[1] >= 0) ::close(fds[1]);
        ASSERT_TRUE(eventually([&] { return !flushes.flushing(); }));
        EXPECT_EQ(flushes.error(), c.error);
        if (!c.pipe) {
            EXPECT_EQ(readFile(path), data);
        }
    }
}

}  // namespace
}  // namespace corvessa
