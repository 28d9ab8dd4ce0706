// The sender's walk over offered items on real files: what an offer refuses before anything
// goes out, links, non-regular files and the entry limits.
#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

#include "TransferTestSupport.h"
#include "common/LittleEndian.h"

namespace corvessa {
namespace {

namespace fs = std::filesystem;
using namespace corvessa::testing;
using Type = ZVFileMessageType;

class TransferWalk : public ::testing::Test {
protected:
    TransferWalk() : side(BridgeUnderTest::make(ZVMacFileRole::controller, folder / "home", "host-1", [this](auto& c) {
                         // Only the home is offerable, as though it were the whole file system.
                         c.filesystem = std::make_shared<ZVMacFileSystem>(home(), home(), home() + "/volumes");
                     })) {
        fs::create_directories(home() + "/items");
    }
    std::string home() const { return folder / "home"; }
    std::string item(const std::string& name) const { return home() + "/items/" + name; }
    std::optional<ZVBytes> offer(const std::vector<std::string>& paths, const std::string& destination = "/srv",
                                 bool move = false) {
        return side.bridge->startOutgoingTransfer(paths, destination, move);
    }
    std::vector<ZVFileMessage> manifests() const {
        std::vector<ZVFileMessage> found;
        for (auto& message : side.sentMessages())
            if (message.type == Type::manifest) found.push_back(message);
        return found;
    }
    size_t records() const { return side.journal->listRecords("host-1").size(); }

    TemporaryFolder folder;
    BridgeUnderTest side;
};

TEST_F(TransferWalk, OffersRefusedBeforeAnythingGoesOut) {
    writeFile(item("a"), "a");
    fs::create_directories(item("linked"));
    writeFile(item("linked/ok"), "fine");
    fs::create_symlink(item("a"), item("linked/link"));
    ASSERT_EQ(::mkfifo(item("pipe").c_str(), 0600), 0);
    writeFile(folder / "outside", "x");
    std::vector<std::string> many(129, item("a"));
    struct Case {
        const char* name;
        std::vector<std::string> paths;
        std::string destination;
    } cases[] = {
        {"no paths", {}, "/srv"},
        {"129 paths", many, "/srv"},
        {"a relative destination", {item("a")}, "srv"},
        {"a relative source", {"items/a"}, "/srv"},
        {"a missing source", {item("missing")}, "/srv"},
        {"a source outside the root", {folder / "outside"}, "/srv"},
        {"a link inside a folder", {item("linked")}, "/srv"},
        // Opened without blocking: a FIFO fails instead of stalling the walk.
        {"a FIFO", {item("pipe")}, "/srv"},
        {"the root itself", {"/"}, "/srv"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(offer(c.paths, c.destination));
    }
    EXPECT_TRUE(side.sent->empty());
    EXPECT_TRUE(side.progress->empty());
    EXPECT_EQ(records(), 0u);
    EXPECT_EQ(side.bridge->transfers.size(), 0u);
}

// Offered as the panel offers, what cannot be sent is left out and listed, the rest goes, at
// every level of the selection; when nothing is left, the offer is refused with the list still
// saying why.
TEST_F(TransferWalk, ThePanelsOffersGoWithoutWhatCannotBeSent) {
    writeFile(item("a"), "a");
    fs::create_directories(item("F/sub"));
    writeFile(item("F/ok"), "fine");
    writeFile(item("F/sub/deep"), "deep");
    writeFile(item("F/back\\slash"), "b");
    fs::create_symlink(item("a"), item("F/link"));
    ASSERT_EQ(::mkfifo(item("F/pipe").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(item("pipe").c_str(), 0600), 0);
    for (const char* name : {"one", "two\nlines", "three"}) writeFile(item(name), name);
    writeFile(folder / "outside", "x");
    struct Case {
        const char* name;
        std::vector<std::string> paths;
        std::vector<std::string> sent;  // none: refused
        std::vector<ZVMacLeftOutItem> leftOut;
    } cases[] = {
        {"a folder holding a link, a pipe and a name that cannot travel",
         {item("F"), item("a")},
         {"F", "F/ok", "F/sub", "F/sub/deep", "a"},
         {{"F/back\\slash", 92}, {"F/link", 62}, {"F/pipe", 22}}},
        {"a missing item beside one that goes", {item("missing"), item("a")}, {"a"}, {{"missing", 2}}},
        {"nothing that can be sent", {item("pipe")}, {}, {{"pipe", 22}}},
        {"three items chosen, the middle one with a line break in its name",
         {item("one"), item("two\nlines"), item("three")},
         {"one", "three"},
         {{"two\nlines", 92}}},
        {"an item outside the root beside one that goes", {folder / "outside", item("a")}, {"a"},
         {{"outside", 13}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        side.sent->clear();
        std::vector<ZVMacLeftOutItem> leftOut;
        int32_t error = 0;
        auto id = side.bridge->startOutgoingTransfer(c.paths, "/srv", false, &leftOut, &error);
        EXPECT_EQ(leftOut, c.leftOut);
        EXPECT_EQ(id.has_value(), !c.sent.empty());
        EXPECT_EQ(error, c.sent.empty() ? 2 : 0);
        std::vector<std::string> sent;
        for (const auto& manifest : manifests()) {
            const ZVBytes& payload = manifest.payload;  // the name's length at 24, the name at 60
            sent.emplace_back(reinterpret_cast<const char*>(payload.data() + 60), loadLE16(payload.data() + 24));
        }
        EXPECT_EQ(sent, c.sent);
    }
}

TEST_F(TransferWalk, AnEmptyFileAndALinkOfferedItself) {
    writeFile(item("empty"), "");
    writeFile(item("target.txt"), "target content");
    fs::create_symlink(item("target.txt"), item("shortcut"));
    struct Case {
        const char* name;
        std::string path;
        bool move;
        std::string entryName;
        std::string content;
    } cases[] = {
        {"an empty file", item("empty"), false, "empty", ""},
        {"an empty file moved", item("empty"), true, "empty", ""},
        {"a link offered itself sends what it leads to", item("shortcut"), false, "shortcut", "target content"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        side.sent->clear();
        auto id = offer({c.path}, "/srv/in", c.move);
        ASSERT_TRUE(id);
        auto sent = manifests();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].flags, 0x01u | 0x02 | 0x08 | (c.move ? 0x10 : 0));
        const ZVBytes& p = sent[0].payload;
        EXPECT_EQ(loadLE64(p.data() + 8), c.content.size());
        EXPECT_EQ(ZVBytes(p.begin() + 28, p.begin() + 60), sha256Of(c.content));
        EXPECT_EQ(std::string(p.begin() + 60, p.begin() + 60 + loadLE16(p.data() + 24)), c.entryName);
    }
    EXPECT_EQ(records(), 3u);
}

TEST_F(TransferWalk, AtMost4096EntriesAnd32Transfers) {
    fs::create_directories(item("full"));
    for (int i = 0; i < 4095; ++i) writeFile(item("full/" + std::to_string(i)), "");
    ASSERT_TRUE(offer({item("full")}));  // the folder and 4095 files
    EXPECT_EQ(manifests().size(), 4096u);
    writeFile(item("full/one-more"), "");
    side.sent->clear();
    EXPECT_FALSE(offer({item("full")}));
    EXPECT_TRUE(side.sent->empty());

    writeFile(item("small"), "s");
    for (int i = 1; i < 32; ++i) ASSERT_TRUE(offer({item("small")})) << i;
    EXPECT_FALSE(offer({item("small")}));  // a 33rd transfer
    EXPECT_EQ(side.bridge->transfers.size(), 32u);
}

}  // namespace
}  // namespace corvessa
