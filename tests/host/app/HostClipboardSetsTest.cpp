// Received clipboard file sets on the real host: a test controller copies sets one after another,
// each committed into its own folder and put on the host's clipboard (a private Xvfb). They do
// not pile up, and their removal never follows a link out of the clipboard folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "common/Hex.h"
#include "files/transfer/FileServiceTestSupport.h"
#include "files/transfer/ZVFileMessage.h"
#include "files/transfer/ZVMacTransferManifest.h"
#include "platform/Crypto.h"
#include "support/FileTestController.h"
#include "support/XvfbServer.h"

using namespace corvessa;
using namespace corvessa::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The real host on a private Xvfb, with a test controller connected to it and admitted.
class HostClipboardSets : public ::testing::Test {
protected:
    void SetUp() override {
        x_ = XvfbServer::start(1280, 1024);
        if (!x_) GTEST_SKIP() << "Xvfb is not available";
        fs::create_directories(home);
    }
    void TearDown() override { disconnect(); }

    // Ends the host.
    void disconnect() {
        if (!session_) return;
        session_->host().sendSignal(SIGTERM);
        EXPECT_EQ(session_->host().waitForExit(), 0);
        session_.reset();
    }

    FileTestController& connect() {
        session_ = std::make_unique<FileTestController>(
            "sets-", std::map<std::string, std::optional<std::string>>{{"HOME", home.string()},
                                                                       {"XDG_CONFIG_HOME", (home / ".config").string()},
                                                                       {"DISPLAY", x_->display()}});
        auto key = session_->configurePeer(std::string("3354:60:2"));
        EXPECT_TRUE(key && session_->connect(*key) && session_->admit());
        return *session_;
    }
    bool sendTaken(const ZVBytes& message) { return session_->sendAcknowledged(message, 60s); }
    bool answered(const ZVBytes& id, std::optional<ZVFileMessageType> type) {
        return session_->runUntil([&] {
            for (const auto& m : session_->answersFor(id))
                if (!type || m.type == *type) return true;
            return false;
        }, 60s);
    }
    // The set's folder name below the clipboard folder.
    std::string setName(uint64_t generation) const { return origin + "-" + std::to_string(generation) + "-0"; }
    static ZVBytes setID(uint64_t generation) { return ZVBytes(16, uint8_t(0x50 + generation)); }
    // Announces a set of one file and offers it; the host answers the offer once the file work
    // before it (the clean-up at the first guest's admission among it) is done.
    void announceSet(uint64_t generation) {
        const ZVBytes id = setID(generation);
        ASSERT_TRUE(sendTaken(clipboardAnnouncementMessage(id, generation, ".ZelvaneClipboard/" + setName(generation),
                                                           name)));
        ASSERT_TRUE(sendTaken(helloOfferMessage(id, name)));
        ASSERT_TRUE(answered(id, std::nullopt));
    }
    // A whole set, until its file is on the host's clipboard.
    void copySet(uint64_t generation) {
        const ZVBytes id = setID(generation);
        ASSERT_TRUE(sendTaken(clipboardAnnouncementMessage(id, generation, ".ZelvaneClipboard/" + setName(generation),
                                                           name)));
        ASSERT_TRUE(session_->runUntil([&] { return fs::is_directory(sets / setName(generation)); }, 60s));
        ASSERT_TRUE(sendTaken(helloOfferMessage(id, name)));
        ASSERT_TRUE(answered(id, ZVFileMessageType::accept));
        ASSERT_TRUE(sendTaken(flaggedFileMessage(ZVFileMessageType::chunk, id, Wire().u32(0).u32(5).u64(0).text("hello"), 0)));
        auto sha = platform::sha256(bytesFromString("hello"));
        auto entry = ZVMacTransferEntry::make(name, std::nullopt, 5, 0, false, ZVBytes(sha.begin(), sha.end()));
        entry.manifestPath = name;
        ASSERT_TRUE(sendTaken(flaggedFileMessage(ZVFileMessageType::complete, id, manifestHash({entry}), 0)));
        ASSERT_TRUE(answered(id, ZVFileMessageType::verifyOK));
        ASSERT_TRUE(session_->runUntil(
            [&] { return session_->host().waitForEvent("clipboard-files", 50ms).has_value(); }, 60s));
    }
    // The entries below the clipboard folder (the removal's own hidden folder aside).
    std::vector<std::string> setFolders() const {
        std::vector<std::string> names;
        std::error_code ignored;
        for (const auto& item : fs::directory_iterator(sets, ignored))
            if (item.path().filename().string().rfind(".zelvane-", 0) != 0) names.push_back(item.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    TemporaryFolder folder;
    const fs::path home = folder / "home";
    const fs::path sets = home / "Downloads/Corvessa/.ZelvaneClipboard";
    const std::string origin = hexStringFromData(ZVBytes(16, 3));
    const std::string name = "note.txt";

private:
    std::unique_ptr<XvfbServer> x_;
    std::unique_ptr<FileTestController> session_;
};

TEST_F(HostClipboardSets, OnlyTheNewestSetStays) {
    auto& session = connect();
    for (uint64_t generation = 1; generation <= 3; ++generation) {
        SCOPED_TRACE("set " + std::to_string(generation));
        ASSERT_NO_FATAL_FAILURE(copySet(generation));
    }
    const std::vector<std::string> newest = {setName(3)};
    EXPECT_TRUE(session.runUntil([&] { return setFolders() == newest; }, 60s));
    EXPECT_EQ(setFolders(), newest);
    EXPECT_EQ(readFile((sets / newest[0] / name).string()), "hello");
}

// A link in the clipboard folder's place, or in a set's place, aims no removal elsewhere: the
// folder it leads to keeps its two sub-folders and their files after the host started on a
// desktop (the clean-up of sets no clipboard offers) and after new sets arrived (the retirement
// of the sets they superseded).
TEST_F(HostClipboardSets, LinksAreNotFollowed) {
    struct Case {
        const char* what;
        fs::path link;
        bool setsArrive;  // or are refused, for want of a clipboard folder of their own
    };
    const Case cases[] = {
        {"the clipboard folder", sets, false},
        {"a set's folder", sets / "old", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(home);
        const fs::path elsewhere = folder / "elsewhere";
        fs::remove_all(elsewhere);
        for (const char* sub : {"a", "b"}) {
            fs::create_directories(elsewhere / sub);
            writeFile((elsewhere / sub / "note.txt").string(), sub);
        }
        fs::create_directories(c.link.parent_path());
        fs::create_directory_symlink(elsewhere, c.link);
        const auto before = folderSnapshot(elsewhere);
        auto& session = connect();
        for (uint64_t generation = 1; generation <= 2; ++generation) {
            SCOPED_TRACE("set " + std::to_string(generation));
            if (c.setsArrive)
                ASSERT_NO_FATAL_FAILURE(copySet(generation));
            else
                ASSERT_NO_FATAL_FAILURE(announceSet(generation));
        }
        if (c.setsArrive) {
            // The first set was retired once the second was on the clipboard; the link stays.
            const std::vector<std::string> left = {setName(2), "old"};
            EXPECT_TRUE(session.runUntil([&] { return setFolders() == left; }, 60s));
        }
        EXPECT_TRUE(fs::is_symlink(c.link));
        EXPECT_EQ(folderSnapshot(elsewhere), before);
        disconnect();
    }
}
