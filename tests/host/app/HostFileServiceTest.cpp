// The real host program serving a guest's browsing: a test controller with its own reliable data
// channel on a loopback transport asks for the roots and a folder of the host's home, once
// before it is admitted (the request waits, unacknowledged) and once after.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>

#include "common/LittleEndian.h"
#include "files/transfer/ZVFileMessage.h"
#include "support/FileTestController.h"

using namespace corvessa;
using namespace corvessa::testing;
namespace fs = std::filesystem;

namespace {

ZVBytes message(ZVFileMessageType type, uint8_t seed, const ZVBytes& payload) {
    ZVBytes id(16, seed);
    return *encodeFileMessage(type, id, payload);
}

// A controller that only browses, for a host whose home is the folder given.
class BrowsingController : public FileTestController {
public:
    explicit BrowsingController(const fs::path& home) : FileTestController("files-", {{"HOME", home.string()}}) {}

    bool ask(const ZVBytes& request) { return send(reliabledata::fileTag, request, ZVReliablePriority::control); }

    // Runs the link until a file message of that type and ID seed arrives; gives every file
    // message of that ID in arrival order.
    std::vector<ZVFileMessage> awaitAnswer(uint8_t seed, ZVFileMessageType last, std::chrono::seconds timeout = 20s) {
        auto complete = [&] {
            auto found = answersFor(ZVBytes(16, seed));
            return !found.empty() && found.back().type == last;
        };
        return runUntil(complete, timeout) ? answersFor(ZVBytes(16, seed)) : std::vector<ZVFileMessage>{};
    }
};

}  // namespace

TEST(HostFileService, AGuestBrowsesTheHostsHome) {
    char pattern[] = "/tmp/corvessa-host-home-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    fs::path home = fs::canonical(pattern);
    fs::create_directories(home / "Desktop");
    fs::create_directories(home / "photos/Album");
    std::ofstream(home / "photos/b.png") << "png";
    std::ofstream(home / "photos/A.jpg") << "jpeg!";
    std::ofstream(home / "photos/.thumbs") << "hidden";

    BrowsingController controller(home);
    // Features grant the controller's file browsing (flag 0x2), so file traffic may leave.
    auto key = controller.configurePeer("2:60:2");
    ASSERT_TRUE(key);
    ASSERT_TRUE(controller.connect(*key));

    // Asked before the guest is admitted: the host does not take it yet, and loses nothing.
    std::string photos = (home / "photos").string();
    ZVBytes listPayload;
    appendLE32(listPayload, 4096);
    appendLE16(listPayload, uint16_t(photos.size()));
    listPayload.insert(listPayload.end(), photos.begin(), photos.end());
    ASSERT_TRUE(controller.ask(message(ZVFileMessageType::listRequest, 1, listPayload)));
    for (int i = 0; i < 10; ++i) controller.poll();

    controller.hello();
    auto listing = controller.awaitAnswer(1, ZVFileMessageType::listEnd);
    ASSERT_EQ(listing.size(), 2u);
    ASSERT_EQ(listing[0].type, ZVFileMessageType::listPage);

    ZVBytes expected;
    appendLE16(expected, uint16_t(photos.size()));
    appendLE16(expected, 3);
    appendLE32(expected, 0);
    appendLE32(expected, 0);
    appendLE32(expected, 0);
    expected.insert(expected.end(), photos.begin(), photos.end());
    // A folder lists with size 0, whatever its st_size.
    const std::pair<const char*, uint64_t> listed[] = {{"Album", 0}, {"A.jpg", 5}, {"b.png", 3}};
    for (const auto& [name, size] : listed) {
        struct stat status {};
        ASSERT_EQ(::lstat((home / "photos" / name).c_str(), &status), 0);
        bool folder = S_ISDIR(status.st_mode);
        appendLE32(expected, folder ? 0x10 : 0x80);
        appendLE64(expected, size);
        appendLE64(expected, uint64_t(int64_t(status.st_mtim.tv_sec) * 10'000'000 + status.st_mtim.tv_nsec / 100 +
                                      116'444'736'000'000'000));
        appendLE16(expected, uint16_t(std::string(name).size()));
        expected.push_back(folder ? 1 : 0);
        expected.push_back(0);
        expected.insert(expected.end(), name, name + std::string(name).size());
    }
    EXPECT_EQ(listing[0].payload, expected);

    ASSERT_TRUE(controller.ask(message(ZVFileMessageType::rootsRequest, 2, {})));
    auto roots = controller.awaitAnswer(2, ZVFileMessageType::rootsEnd);
    ASSERT_EQ(roots.size(), 2u);
    const ZVBytes& page = roots[0].payload;
    ASSERT_GE(page.size(), 32u);
    EXPECT_GE(loadLE16(page.data()), 3);      // Home, Desktop, the whole file system, any volumes
    EXPECT_EQ(loadLE16(page.data() + 2), 2);  // POSIX paths
    size_t pathLength = loadLE16(page.data() + 28), nameLength = loadLE16(page.data() + 30);
    EXPECT_EQ(std::string(page.begin() + 32, page.begin() + 32 + ptrdiff_t(pathLength)), home.string());
    EXPECT_EQ(std::string(page.begin() + 32 + ptrdiff_t(pathLength), page.begin() + 32 + ptrdiff_t(pathLength + nameLength)),
              "Home");
    EXPECT_EQ(roots[1].payload, (ZVBytes{0, 0, 0, 0}));

    controller.host().sendSignal(SIGTERM);
    EXPECT_EQ(controller.host().waitForExit(), 0);
    fs::remove_all(home);
}
