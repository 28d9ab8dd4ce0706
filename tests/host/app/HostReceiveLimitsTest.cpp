// What the real host cannot take is refused before it says yes, with the reason the sender
// shows: a tree 511 folders deep with a file at the bottom, offered entry by entry by a test
// controller, is refused "not writable" at an entry of its manifest and nothing of it stays in
// the host's staging (a tree of a few levels is accepted as ever); and of two offers into a
// small file system, each of 60% of its free space, arriving together in a fresh home, one is
// accepted and the other refused "disk full".
#include <gtest/gtest.h>

#include <csignal>
#include <algorithm>
#include <filesystem>

#include <sys/statvfs.h>

#include "common/Hex.h"
#include "common/LittleEndian.h"
#include "files/transfer/FileServiceTestSupport.h"
#include "files/transfer/ZVFileMessage.h"
#include "support/FileTestController.h"
#include "support/FullFileSystem.h"

using namespace corvessa;
using namespace corvessa::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(HostReceiveLimits, ATreeTooDeepIsRefusedAtItsManifest) {
    struct Case {
        const char* what;
        int depth;  // folders above the file
        bool accepted;
    };
    TemporaryFolder folder;
    const fs::path home = folder / "home";
    fs::create_directories(home);
    FileTestController session("deep-", {{"HOME", home.string()}, {"XDG_CONFIG_HOME", (home / ".config").string()}});
    auto key = session.configurePeer(std::string("3354:60:2"));
    ASSERT_TRUE(key && session.connect(*key) && session.admit());

    uint8_t n = 0;
    for (const Case& c : {Case{"four levels", 4, true}, Case{"511 levels", 511, false}}) {
        SCOPED_TRACE(c.what);
        const ZVBytes id(16, uint8_t(0x60 + ++n));
        const uint32_t count = uint32_t(c.depth) + 1;
        std::string path;
        auto answered = [&] { return !session.answersFor(id).empty(); };
        for (uint32_t index = 0; index < count && !answered(); ++index) {
            const bool file = index + 1 == count;
            path += (path.empty() ? "" : "/") + std::string(file ? "f.txt" : "d");
            ZVFileMessage entry;
            entry.type = ZVFileMessageType::manifest;
            entry.sequence = index;
            entry.flags = (index == 0 ? 0x01 : 0) | (file ? 0x02 : 0x04);
            entry.transferID = id;
            entry.payload = Wire()
                                .u32(index)
                                .u32(count)
                                .u64(file ? 4 : 0)
                                .u64(0)
                                .u16(uint16_t(path.size()))
                                .u8(file ? 0 : 1)
                                .u8(0)
                                .raw(ZVBytes(32, 7))
                                .text(path);
            auto taken = std::make_shared<bool>(false);
            ASSERT_TRUE(session.runUntil([&] {
                return session.send(reliabledata::fileTag, *entry.encode(), ZVReliablePriority::bulk,
                                    [taken](bool acknowledged) { *taken = acknowledged; });
            }, 60s));
            ASSERT_TRUE(session.runUntil([&] { return *taken || answered(); }, 60s));
        }
        ASSERT_TRUE(session.runUntil(answered, 60s));
        const auto answer = session.answersFor(id).front();
        if (c.accepted) {
            EXPECT_EQ(answer.type, ZVFileMessageType::accept);
            continue;
        }
        ASSERT_EQ(answer.type, ZVFileMessageType::reject);
        EXPECT_EQ(loadLE32(answer.payload.data()), 4u) << "not writable";
        // The failed transfer gives its staging back.
        EXPECT_TRUE(session.runUntil([&] {
            for (const auto& item : fs::directory_iterator(home / ".cache/Corvessa/transfers"))
                if (item.path().filename().string().find(hexStringFromData(id)) != std::string::npos) return false;
            return true;
        }, 60s));
    }
    session.host().sendSignal(SIGTERM);
    EXPECT_EQ(session.host().waitForExit(), 0);
}

TEST(HostReceiveLimits, OffersTogetherTooLargeForTheDiskAreNotBothAccepted) {
    TemporaryFolder folder;
    const fs::path home = folder / "home";
    const fs::path small = folder / "small";
    fs::create_directories(home);
    FullFileSystem disk(small, 64);
    if (!disk.mounted()) GTEST_SKIP() << "no tmpfs: " << disk.error();
    struct statvfs volume {};
    ASSERT_EQ(::statvfs(small.c_str(), &volume), 0);
    const uint64_t size = uint64_t(volume.f_bavail) * volume.f_frsize * 6 / 10;

    FileTestController session("space-", {{"HOME", home.string()}, {"XDG_CONFIG_HOME", (home / ".config").string()}});
    auto key = session.configurePeer(std::string("3354:60:2"));
    ASSERT_TRUE(key && session.connect(*key) && session.admit());
    const std::string destination = small.string();
    const ZVBytes ids[] = {ZVBytes(16, 0x71), ZVBytes(16, 0x72)};
    for (const auto& id : ids) {
        const std::string name = "part-" + std::to_string(id[0]) + ".bin";
        const ZVBytes offer = flaggedFileMessage(ZVFileMessageType::manifest, id,
                                                 Wire()
                                                     .u32(0)
                                                     .u32(1)
                                                     .u64(size)
                                                     .u64(0)
                                                     .u16(uint16_t(name.size()))
                                                     .u8(0)
                                                     .u8(0)
                                                     .raw(ZVBytes(32, 7))
                                                     .text(name)
                                                     .u16(uint16_t(destination.size()))
                                                     .text(destination),
                                                 0x01 | 0x02 | 0x08);
        ASSERT_TRUE(session.send(reliabledata::fileTag, offer, ZVReliablePriority::bulk));
    }
    ASSERT_TRUE(session.runUntil([&] { return !session.answersFor(ids[0]).empty() && !session.answersFor(ids[1]).empty(); },
                                 60s));
    std::vector<std::string> answers;
    for (const auto& id : ids) {
        const auto answer = session.answersFor(id).front();
        answers.push_back(answer.type == ZVFileMessageType::accept ? "accept"
                          : answer.type == ZVFileMessageType::reject
                              ? "reject " + std::to_string(loadLE32(answer.payload.data()))
                              : "other");
    }
    std::sort(answers.begin(), answers.end());
    EXPECT_EQ(answers, (std::vector<std::string>{"accept", "reject 3"}));
    session.host().sendSignal(SIGTERM);
    EXPECT_EQ(session.host().waitForExit(), 0);
}
