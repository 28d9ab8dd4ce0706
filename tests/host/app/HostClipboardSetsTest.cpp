// Received clipboard file sets do not pile up on the real host: a test controller copies three
// sets one after another, each committed into its own folder and put on the host's clipboard
// (a private Xvfb); once the third is on the clipboard, only its folder is left.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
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

TEST(HostClipboardSets, OnlyTheNewestSetStays) {
    auto x = XvfbServer::start(1280, 1024);
    if (!x) GTEST_SKIP() << "Xvfb is not available";
    TemporaryFolder folder;
    const fs::path home = folder / "home";
    const fs::path sets = home / "Downloads/Corvessa/.ZelvaneClipboard";
    fs::create_directories(home);
    FileTestController session("sets-", {{"HOME", home.string()},
                                         {"XDG_CONFIG_HOME", (home / ".config").string()},
                                         {"DISPLAY", x->display()}});
    auto key = session.configurePeer(std::string("3354:60:2"));
    ASSERT_TRUE(key && session.connect(*key) && session.admit());
    auto sendTaken = [&](const ZVBytes& message) { return session.sendAcknowledged(message, 60s); };
    auto answered = [&](const ZVBytes& id, ZVFileMessageType type) {
        return session.runUntil([&] {
            for (const auto& m : session.answersFor(id))
                if (m.type == type) return true;
            return false;
        }, 60s);
    };
    // The set folders below the clipboard folder (the removal's own hidden folder aside).
    auto setFolders = [&] {
        std::vector<std::string> names;
        std::error_code ignored;
        for (const auto& item : fs::directory_iterator(sets, ignored))
            if (item.path().filename().string().rfind(".zelvane-", 0) != 0) names.push_back(item.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    };

    const std::string origin = hexStringFromData(ZVBytes(16, 3));
    const std::string name = "note.txt";
    auto sha = platform::sha256(bytesFromString("hello"));
    for (uint64_t generation = 1; generation <= 3; ++generation) {
        SCOPED_TRACE("set " + std::to_string(generation));
        const ZVBytes id(16, uint8_t(0x50 + generation));
        const std::string set = ".ZelvaneClipboard/" + origin + "-" + std::to_string(generation) + "-0";
        ASSERT_TRUE(sendTaken(clipboardAnnouncementMessage(id, generation, set, name)));
        ASSERT_TRUE(session.runUntil([&] { return fs::is_directory(home / "Downloads/Corvessa" / set); }, 60s));
        ASSERT_TRUE(sendTaken(helloOfferMessage(id, name)));
        ASSERT_TRUE(answered(id, ZVFileMessageType::accept));
        ASSERT_TRUE(sendTaken(flaggedFileMessage(ZVFileMessageType::chunk, id, Wire().u32(0).u32(5).u64(0).text("hello"), 0)));
        auto entry = ZVMacTransferEntry::make(name, std::nullopt, 5, 0, false, ZVBytes(sha.begin(), sha.end()));
        entry.manifestPath = name;
        ASSERT_TRUE(sendTaken(flaggedFileMessage(ZVFileMessageType::complete, id, manifestHash({entry}), 0)));
        ASSERT_TRUE(answered(id, ZVFileMessageType::verifyOK));
        // On the host's clipboard now.
        ASSERT_TRUE(session.runUntil([&] { return session.host().waitForEvent("clipboard-files", 50ms).has_value(); },
                                     60s));
    }
    const std::vector<std::string> newest = {origin + "-3-0"};
    EXPECT_TRUE(session.runUntil([&] { return setFolders() == newest; }, 60s));
    EXPECT_EQ(setFolders(), newest);
    EXPECT_EQ(readFile((sets / newest[0] / name).string()), "hello");
    session.host().sendSignal(SIGTERM);
    EXPECT_EQ(session.host().waitForExit(), 0);
}
