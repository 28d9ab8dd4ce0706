// The real host program taking the longest offer a transfer may hold (4,096 entries: a folder
// and 4,095 one-byte files) from a controller that speaks the file messages itself: a listing
// asked while the manifest is being taken in, and another while the files' data arrives, are both
// answered, and the host takes in and acknowledges every entry and every file's data.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>

#include "common/LittleEndian.h"
#include "files/transfer/FileServiceTestSupport.h"
#include "files/transfer/ZVFileMessage.h"
#include "platform/Crypto.h"
#include "support/FileTestController.h"

using namespace corvessa;
using namespace corvessa::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr uint32_t kEntries = 4096;
using Type = ZVFileMessageType;

class OfferingController : public FileTestController {
public:
    explicit OfferingController(const fs::path& home) : FileTestController("long-offer-", {{"HOME", home.string()}}) {}

    // The file panel's access (0x2) and placement (0x8).
    bool start() {
        auto key = configurePeer(std::optional<std::string>("10:60:2"));
        return key && connect(*key) && admit();
    }
    // Puts the messages on the channel as it makes room, running the link meanwhile; once `at` of
    // them are on it, asks for the listing of `path` under `listing`.
    bool sendAll(const std::vector<ZVBytes>& messages, size_t at, const ZVBytes& listing, const std::string& path) {
        const auto deadline = std::chrono::steady_clock::now() + 300s;
        for (size_t i = 0; i < messages.size();) {
            if (i == at && !asked_) {
                ZVFileMessage request;
                request.type = Type::listRequest;
                request.transferID = listing;
                request.payload = listRequestPayload(64, path);
                if (!send(reliabledata::fileTag, *request.encode(), ZVReliablePriority::control)) return false;
                asked_ = true;
            }
            if (send(reliabledata::fileTag, messages[i], ZVReliablePriority::bulk)) {
                ++i;
                continue;
            }
            if (std::chrono::steady_clock::now() > deadline) return false;
            poll();
        }
        asked_ = false;
        return true;
    }
    size_t countOf(const ZVBytes& id, Type type) const {
        auto answers = answersFor(id);
        return size_t(std::count_if(answers.begin(), answers.end(), [&](const ZVFileMessage& m) { return m.type == type; }));
    }

private:
    bool asked_ = false;
};

ZVBytes manifestEntry(const ZVBytes& id, uint32_t index, const std::string& destination, const ZVBytes& digest) {
    const bool folder = index == 0;
    const std::string name = folder ? "many" : "many/f" + std::to_string(index);
    Wire wire;
    wire.u32(index).u32(kEntries).u64(folder ? 0 : 1).u64(0).u16(uint16_t(name.size())).u8(folder ? 1 : 0).u8(0);
    wire.raw(folder ? ZVBytes(32, 0) : digest).text(name);
    if (folder) wire.u16(uint16_t(destination.size())).text(destination);
    ZVFileMessage message;
    message.type = Type::manifest;
    message.sequence = index;
    message.flags = (folder ? 0x01 | 0x08 : 0) | (index + 1 == kEntries ? 0x02 : 0);
    message.transferID = id;
    message.payload = wire;
    return *message.encode();
}

ZVBytes chunkOf(const ZVBytes& id, uint32_t entry) {
    ZVFileMessage message;
    message.type = Type::chunk;
    message.transferID = id;
    message.payload = Wire().u32(entry).u32(1).u64(0).text("x");
    return *message.encode();
}

}  // namespace

TEST(HostLongOffer, ListingsAreAnsweredWhileTheManifestAndTheDataAreTakenIn) {
    TemporaryFolder folder;
    const fs::path home = folder.path();
    const std::string destination = (home / "Incoming").string();
    fs::create_directories(destination);
    fs::create_directories(home / "Photos");
    OfferingController session(home);
    ASSERT_TRUE(session.start());

    const ZVBytes id(16, 0x66);
    const ZVBytes x = {'x'};
    const auto digest = platform::sha256(x);
    std::vector<ZVBytes> manifest;
    for (uint32_t i = 0; i < kEntries; ++i) manifest.push_back(manifestEntry(id, i, destination, ZVBytes(digest.begin(), digest.end())));

    // The listing is asked once half the manifest is on its way; the host answers it whole
    // (generous time-outs: a loaded machine's disk may be slow, but nothing waits for the rest of
    // the manifest).
    const ZVBytes duringManifest(16, 0x71);
    ASSERT_TRUE(session.sendAll(manifest, kEntries / 2, duringManifest, home.string()));
    EXPECT_TRUE(session.runUntil([&] { return session.countOf(duringManifest, Type::listEnd) == 1; }, 60s));
    EXPECT_EQ(session.countOf(duringManifest, Type::listPage), 1u);
    ASSERT_TRUE(session.runUntil([&] { return session.countOf(id, Type::accept) == 1; }, 300s))
        << "the offer was not accepted";

    std::vector<ZVBytes> chunks;
    for (uint32_t i = 1; i < kEntries; ++i) chunks.push_back(chunkOf(id, i));
    const ZVBytes duringData(16, 0x72);
    ASSERT_TRUE(session.sendAll(chunks, chunks.size() / 2, duringData, home.string()));
    EXPECT_TRUE(session.runUntil([&] { return session.countOf(duringData, Type::listEnd) == 1; }, 60s));
    EXPECT_EQ(session.countOf(duringData, Type::listPage), 1u);
    // Every file's one chunk recorded and acknowledged.
    EXPECT_TRUE(session.runUntil([&] { return session.countOf(id, Type::chunkAck) == kEntries - 1; }, 300s))
        << session.countOf(id, Type::chunkAck) << " acknowledged";

    session.host().sendSignal(SIGTERM);
    EXPECT_EQ(session.host().waitForExit(), 0);
}
