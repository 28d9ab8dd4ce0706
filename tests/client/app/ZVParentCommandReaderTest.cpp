#include "client/app/ZVParentCommandReader.h"

#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

namespace corvessa {
namespace {

std::vector<std::string> readAll(const std::vector<std::string>& writes) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    std::vector<std::string> lines;
    ZVParentCommandReader reader(fds[0], [&](const std::string& line) { lines.push_back(line); });
    std::thread writer([&] {
        for (const auto& chunk : writes) {
            size_t done = 0;
            while (done < chunk.size()) {
                ssize_t n = write(fds[1], chunk.data() + done, chunk.size() - done);
                if (n <= 0) break;
                done += size_t(n);
            }
        }
        close(fds[1]);
    });
    reader.run();
    writer.join();
    close(fds[0]);
    return lines;
}

TEST(ZVParentCommandReaderTest, SplitsTrimsAndDropsBadLines) {
    struct Case {
        std::vector<std::string> writes;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {{"  ZV_LANGUAGE 1 zh-CN \r\nZV_HOT", "KEYS hotkeys1:F1\n\xff\xfe bad\n\n", "ZV_KICK", "_ALL"},
         {"ZV_LANGUAGE 1 zh-CN", "ZV_HOTKEYS hotkeys1:F1", "", "ZV_KICK_ALL"}},
        // The end of input ends the last line; an empty or invalid tail is no line.
        {{"ZV_PROBE2 a\n", "ZV_DISCONNECT \r"}, {"ZV_PROBE2 a", "ZV_DISCONNECT"}},
        {{"one\n"}, {"one"}},
        {{"one\n\xff"}, {"one"}},
        {{std::string(ZVParentCommandReader::lineLimit + 1, 'z')}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines.empty() ? std::string("(none)") : c.lines.back());
        EXPECT_EQ(readAll(c.writes), c.lines);
    }
}

TEST(ZVParentCommandReaderTest, OverlongLinesAreDroppedWhole) {
    std::string huge(ZVParentCommandReader::lineLimit + 10, 'x');
    auto lines = readAll({"first\n", huge.substr(0, 5000), huge.substr(5000), "\nafter\n",
                          std::string(ZVParentCommandReader::lineLimit, 'y') + "\n"});
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "first");
    EXPECT_EQ(lines[1], "after");
    EXPECT_EQ(lines[2].size(), ZVParentCommandReader::lineLimit);
}

TEST(ZVParentCommandReaderTest, StopEndsABlockedReader) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ZVParentCommandReader reader(fds[0], [](const std::string&) {});
    std::thread runner([&] { reader.run(); });
    reader.stop();
    runner.join();
    close(fds[0]);
    close(fds[1]);
}

}  // namespace
}  // namespace corvessa
