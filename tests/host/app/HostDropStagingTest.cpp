// What a drop from the controller stages on the real host is the user's alone and does not
// outlive the drop: under umask 022 in a fresh home the staging folders are 0700 and the staged
// file 0600, and a host killed mid-drop leaves nothing of the drag after its restart.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <vector>

#include <sys/stat.h>

#include "files/transfer/FileServiceTestSupport.h"
#include "files/transfer/ZVFileMessage.h"
#include "support/FileTestController.h"

using namespace corvessa;
using namespace corvessa::testing;
namespace fs = std::filesystem;

namespace {

class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }

private:
    mode_t previous_;
};

mode_t permissions(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

std::vector<fs::path> dragStaging(const fs::path& transfers) {
    std::vector<fs::path> found;
    std::error_code ignored;
    for (const auto& item : fs::directory_iterator(transfers, ignored))
        if (item.path().filename().string().rfind("drag-", 0) == 0) found.push_back(item.path());
    return found;
}

// The host of a fresh home, admitted with every file feature.
std::unique_ptr<FileTestController> startHost(const fs::path& home) {
    auto session = std::make_unique<FileTestController>(
        "drop-", std::map<std::string, std::optional<std::string>>{{"HOME", home.string()},
                                                                  {"XDG_CONFIG_HOME", (home / ".config").string()}});
    auto key = session->configurePeer(std::string("3354:60:2"));
    if (!key || !session->connect(*key) || !session->admit()) return nullptr;
    return session;
}

}  // namespace

TEST(HostDropStaging, IsPrivateAndGoneAfterACrashAndRestart) {
    ScopedUmask mask(022);
    TemporaryFolder folder;
    const fs::path home = folder / "home";
    const fs::path transfers = home / ".cache/Corvessa/transfers";
    fs::create_directories(home);
    auto session = startHost(home);
    ASSERT_TRUE(session);

    // A folder holding a file of 1 MB; the host asks for its first ranges and never gets them.
    const ZVBytes folderEntry = Wire().u64(0).u64(0).u32(0x10).u16(3).u8(1).u8(0).text("dir");
    const ZVBytes fileEntry = Wire().u64(1'000'000).u64(0).u32(0x80).u16(12).u8(0).u8(0).text("dir/half.bin");
    const ZVBytes entries = Wire().raw(folderEntry).raw(fileEntry);
    const ZVBytes drop(16, 0xD5);
    ASSERT_TRUE(session->send(reliabledata::fileTag,
                              flaggedFileMessage(ZVFileMessageType::dragExportBegin, drop,
                                                 Wire().u32(10).u32(10).u32(1).u32(1).u32(2).u32(uint32_t(entries.size())).raw(entries),
                                                 0),
                              ZVReliablePriority::bulk));
    ASSERT_TRUE(session->runUntil([&] {
        for (const auto& m : session->answersFor(drop))
            if (m.type == ZVFileMessageType::dragRangeRequest) return true;
        return false;
    }, std::chrono::seconds(30)));

    auto staged = dragStaging(transfers);
    ASSERT_EQ(staged.size(), 1u);
    struct Expected {
        fs::path path;
        mode_t mode;
    };
    for (const auto& e : {Expected{transfers, 0700}, Expected{staged[0], 0700}, Expected{staged[0] / "dir", 0700},
                          Expected{staged[0] / "dir/half.bin", 0600}})
        EXPECT_EQ(permissions(e.path), e.mode) << e.path;

    session->host().sendSignal(SIGKILL);
    session->host().waitForExit();
    ASSERT_EQ(dragStaging(transfers).size(), 1u) << "the killed host left its drag";

    // The restarted host clears what no drag holds once its first guest is admitted.
    session = startHost(home);
    ASSERT_TRUE(session);
    EXPECT_TRUE(session->runUntil([&] { return dragStaging(transfers).empty(); }, std::chrono::seconds(60)));
    session->host().sendSignal(SIGTERM);
    EXPECT_EQ(session->host().waitForExit(), 0);
}
