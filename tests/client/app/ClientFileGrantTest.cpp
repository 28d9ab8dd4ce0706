// The real controller obeys the session's grant for every file message its host sends: a test
// host on a loopback link admits the controller, started under one grant after another, and
// sends one message of each kind. What the grant does not allow is dropped as it arrives (the
// link takes it, nothing answers, the controller's home stays as it was); what it allows is
// served.
#include <cctype>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "common/Hex.h"
#include "files/transfer/FileServiceTestSupport.h"
#include "files/transfer/ZVFileMessage.h"
#include "support/FileTestHost.h"

namespace corvessa {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::flaggedFileMessage;
using testing::folderSnapshot;
using testing::TemporaryFolder;
using testing::Wire;
namespace fs = std::filesystem;

enum class Kind { list, offer, fetchedManifest, chunk, clipboardFiles, dragExportBegin, dragSelectionRequest };

struct KindCase {
    Kind kind;
    const char* name;
    uint32_t mask;  // the grant bits any one of which lets the controller take it from its host
    std::optional<ZVFileMessageType> answer;  // what comes back when it is taken
    uint32_t answerMask;                      // the grant bits under which the controller may send that
};

// The answers the controller may send to its host: refusals and listings go with the transfer
// traffic, a drag's answers with the bit of the drag's direction: a drag out of the host under
// 0x800, a drop onto it under 0x10.
constexpr uint32_t kTransferTraffic = 0x50A, kDragOut = 0x800, kDropOnto = 0x10;

const KindCase kKinds[] = {
    {Kind::list, "list", 0x100, ZVFileMessageType::listError, kTransferTraffic},  // the controller serves no browsing
    // An offer into the controller's home, outside its receive folder.
    {Kind::offer, "manifest offer", 0x500, ZVFileMessageType::reject, kTransferTraffic},
    // The controller takes a fetch's answer only for a fetch of its own.
    {Kind::fetchedManifest, "manifest flag 0x20", 0x2, ZVFileMessageType::reject, kTransferTraffic},
    {Kind::chunk, "chunk", 0x50A, std::nullopt, 0},
    // An export it did not ask for with a drag selection of its own.
    {Kind::dragExportBegin, "dragExportBegin", kDragOut, ZVFileMessageType::dragResult, kDragOut},
    // The controller is never asked for a drag selection.
    {Kind::dragSelectionRequest, "dragSelectionRequest", kDropOnto, ZVFileMessageType::dragExportCancel, kDropOnto},
    // Served by making the announced folder ready in the controller's receive folder.
    {Kind::clipboardFiles, "clipboardFiles", 0x400, std::nullopt, 0},
};

// Where the controller gathers the clipboard files announced below: its downloads folder.
const char kClipboardFolder[] = "Downloads/Corvessa/.ZelvaneClipboard/03030303030303030303030303030303-1-0";

ZVBytes messageFor(Kind kind, const ZVBytes& id, const std::string& home) {
    auto plain = [&](ZVFileMessageType type, const ZVBytes& payload, uint32_t flags = 0) {
        return flaggedFileMessage(type, id, payload, flags);
    };
    switch (kind) {
        case Kind::list: return plain(ZVFileMessageType::listRequest, testing::listRequestPayload(64, home));
        case Kind::offer:
            return plain(ZVFileMessageType::manifest, testing::oneFileOfferPayload(home, false), 0x01 | 0x02 | 0x08);
        case Kind::fetchedManifest:
            return plain(ZVFileMessageType::manifest, testing::oneFileOfferPayload(home, true),
                         0x01 | 0x02 | 0x08 | 0x20);
        case Kind::chunk: return plain(ZVFileMessageType::chunk, Wire().u32(0).u32(5).u64(0).text("hello"));
        case Kind::clipboardFiles:
            return plain(ZVFileMessageType::clipboardFiles,
                         testing::clipboardFilesPayload(
                             id, ".ZelvaneClipboard/03030303030303030303030303030303-1-0", "clip.txt"));
        case Kind::dragExportBegin: return plain(ZVFileMessageType::dragExportBegin, Wire().u32(0));
        case Kind::dragSelectionRequest: return plain(ZVFileMessageType::dragSelectionRequest, Wire().u32(10).u32(10));
    }
    return {};
}

TEST(ClientFileGrant, EveryFileMessageFromTheHostObeysTheGrant) {
    const std::optional<uint32_t> grants[] = {std::nullopt, 0x20, 0x2, 0x10, 0x100, 0x400, 0x800, 0xD1A};
    uint8_t round = 0;
    for (auto grant : grants) {
        SCOPED_TRACE(grant ? "grant " + std::to_string(*grant) : std::string("no features token"));
        TemporaryFolder folder;
        const std::string home = folder.path().string();
        testing::writeFile(folder / "kept.txt", "kept");
        testing::FileTestHost host;
        ChildProcess::Options options;
        options.environment["HOME"] = home;
        auto controller = host.startController("session-grant", grant, options);
        ASSERT_TRUE(controller->waitForEvent("transport-connected"));
        ++round;
        // The running controller's command line no longer holds the session key.
        {
            std::ifstream in("/proc/" + std::to_string(controller->pid()) + "/cmdline", std::ios::binary);
            std::string commandLine((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            ASSERT_FALSE(commandLine.empty());
            std::string lower = hexStringFromData(host.key()), upper = lower;
            for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
            EXPECT_EQ(commandLine.find(lower), std::string::npos);
            EXPECT_EQ(commandLine.find(upper), std::string::npos);
            EXPECT_NE(commandLine.find(std::string(64, 'x')), std::string::npos);
        }

        for (const auto& c : kKinds) {
            SCOPED_TRACE(c.name);
            const bool allowed = grant && (*grant & c.mask) != 0;
            // The chunk belongs to the offered file.
            ZVBytes id(16, round);
            id[1] = uint8_t(c.kind == Kind::chunk ? Kind::offer : c.kind) + 1;
            const size_t earlier = host.answersFor(id).size();
            auto before = folderSnapshot(folder.path());
            bool taken = host.sendTaken(messageFor(c.kind, id, home), allowed ? 3s : 30s);
            if (!allowed) {
                ASSERT_TRUE(taken);
                std::this_thread::sleep_for(500ms);
                EXPECT_EQ(host.answersFor(id).size(), earlier);
                EXPECT_EQ(folderSnapshot(folder.path()), before);
                continue;
            }
            if (c.kind == Kind::clipboardFiles) {
                EXPECT_TRUE(host.waitFor([&] { return fs::is_directory(folder.path() / kClipboardFolder); }));
                continue;
            }
            if (!c.answer) continue;
            // The controller's own grant keeps an answer it may not send.
            if ((*grant & c.answerMask) == 0) {
                std::this_thread::sleep_for(500ms);
                EXPECT_EQ(host.answersFor(id).size(), earlier);
                continue;
            }
            ASSERT_TRUE(host.waitFor([&] { return host.answersFor(id).size() > earlier; }));
            EXPECT_EQ(host.answersFor(id)[earlier].type, *c.answer);
        }
        controller->sendSignal(SIGTERM);
        EXPECT_TRUE(controller->waitForExit(30s));
    }
}

}  // namespace
}  // namespace corvessa
