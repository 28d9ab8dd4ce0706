// Offers across the real link: a controller-role and a host-role bridge, each with its own
// temporary home, over reliable data channels on sealed loopback transports. The controller
// offers a folder tree; the host stages it and accepts, or reports a conflict, or refuses with
// the reason the offer earned, leaving no staging behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <sys/stat.h>
#include <unistd.h>

#include "TransferTestSupport.h"
#include "common/LittleEndian.h"
#include "files/transfer/ZVMacTransferCheckpoint.h"

namespace corvessa {
namespace {

namespace fs = std::filesystem;
using namespace corvessa::testing;
using Type = ZVFileMessageType;
using State = PeerTransferSession::State;

constexpr const char* kHostPeer = "host-peer";
constexpr const char* kControllerPeer = "controller-peer";

uint64_t windowsTimeOf(const std::string& path) {
    struct stat status {};
    ::lstat(path.c_str(), &status);
    return uint64_t(status.st_mtim.tv_sec) * 10'000'000 + uint64_t(status.st_mtim.tv_nsec) / 100 +
           116'444'736'000'000'000ull;
}

// The manifest hash computed here from the wire fields, independently of the product.
ZVBytes manifestHashOf(const std::vector<ZVFileMessage>& manifests) {
    platform::Sha256 hash;
    for (const auto& message : manifests) {
        const ZVBytes& p = message.payload;
        uint16_t nameLength = loadLE16(p.data() + 24);
        ZVBytes fields(p.begin() + 60, p.begin() + 60 + nameLength);
        fields.push_back(0);
        fields.insert(fields.end(), p.begin() + 8, p.begin() + 24);  // size, time
        fields.push_back(p[26]);
        fields.insert(fields.end(), p.begin() + 28, p.begin() + 60);  // digest
        hash.update(fields);
    }
    auto digest = hash.finish();
    return ZVBytes(digest.begin(), digest.end());
}

class TransferOffer : public ::testing::Test {
protected:
    TransferOffer() {
        fs::create_directories(hostHome() + "/Documents");
        fs::create_directories(controllerHome() + "/Project/docs");
        fs::create_directories(controllerHome() + "/Project/src");
        writeFile(controllerHome() + "/Project/.hidden", "h");
        writeFile(controllerHome() + "/Project/docs/readme.md", "read me");
        writeFile(controllerHome() + "/Project/empty.txt", "");
        writeFile(controllerHome() + "/Project/src/main.c", "int main() { return 0; }\n");
    }

    std::string hostHome() const { return folder_ / "host"; }
    std::string controllerHome() const { return folder_ / "controller"; }
    std::string stagingRoot() const { return hostHome() + "/.cache/Corvessa/transfers"; }

    FileSessionPair& pair() {
        if (!pair_) {
            FileSessionPair::Options options;
            options.hostFilesystem = std::make_shared<ZVMacFileSystem>(hostHome(), "/", hostHome() + "/volumes");
            options.controllerFilesystem =
                std::make_shared<ZVMacFileSystem>(controllerHome(), "/", controllerHome() + "/volumes");
            options.configure = [this](ZVMacFileRole role, ZVMacFileBridge::Configuration& configuration) {
                if (role == ZVMacFileRole::host) {
                    configureHome(configuration, hostHome(), kControllerPeer);
                    configuration.availableCapacity = [this](const std::string&) -> std::optional<uint64_t> {
                        if (hostDiskFull_) return 10;
                        return std::nullopt;
                    };
                } else {
                    configureHome(configuration, controllerHome(), kHostPeer);
                }
            };
            pair_ = std::make_unique<FileSessionPair>(options);
        }
        return *pair_;
    }

    // Waits until the side's bridge sent a message of that type for the transfer.
    static std::optional<ZVFileMessage> waitForSent(FileSessionSide& side, ZVByteView id, Type type) {
        std::optional<ZVFileMessage> found;
        side.waitUntil([&] {
            for (auto& message : side.sentFor(id))
                if (message.type == type) {
                    found = message;
                    return true;
                }
            return false;
        });
        return found;
    }

    // Names in the staging root other than the journal's and the retirement namespace.
    std::vector<std::string> stagedFolders() const {
        std::vector<std::string> names;
        if (!fs::exists(stagingRoot())) return names;
        for (const auto& entry : fs::directory_iterator(stagingRoot())) {
            std::string name = entry.path().filename();
            if (name == "resume" || name.rfind(".zelvane-retired-", 0) == 0) continue;
            names.push_back(name);
        }
        return names;
    }

    TemporaryFolder folder_;
    std::atomic<bool> hostDiskFull_{false};
    std::unique_ptr<FileSessionPair> pair_;
};

TEST_F(TransferOffer, AFolderTreeIsStagedAndAccepted) {
    auto& controller = pair().controller();
    auto& host = pair().host();
    // The controller holds the host's answer back, so that neither checkpoint moves while the
    // checks below look: on a loaded machine the transfer could otherwise finish in between, and a
    // listing of the folder may miss a record that is being replaced.
    controller.setDeliveryFilter([](const ZVFileMessage& m) { return m.type != Type::accept; });
    const std::string destination = hostHome() + "/Documents";
    auto id = controller.bridge()->startOutgoingTransfer({controllerHome() + "/Project"}, destination, false);
    ASSERT_TRUE(id);
    auto accept = waitForSent(host, *id, Type::accept);
    ASSERT_TRUE(accept);
    EXPECT_TRUE(accept->payload.empty());
    ASSERT_TRUE(controller.waitUntil([&] {
        auto records = journalBelow(controllerHome())->listRecords(kHostPeer);
        return records.size() == 1 &&
               decodeJournalTransfer(records[0].plaintext)->state.durableState == State::awaitingAccept;
    }));

    // Pre-order, siblings in byte order, hidden and empty files included.
    struct Expected {
        std::string name;
        bool directory;
        std::string content;
    } expected[] = {{"Project", true, ""},          {"Project/.hidden", false, "h"},
                    {"Project/docs", true, ""},     {"Project/docs/readme.md", false, "read me"},
                    {"Project/empty.txt", false, ""}, {"Project/src", true, ""},
                    {"Project/src/main.c", false, "int main() { return 0; }\n"}};
    std::vector<ZVFileMessage> manifests;
    for (auto& message : controller.sentFor(*id))
        if (message.type == Type::manifest) manifests.push_back(message);
    ASSERT_EQ(manifests.size(), 7u);
    for (uint32_t i = 0; i < 7; ++i) {
        SCOPED_TRACE(expected[i].name);
        const auto& m = manifests[i];
        const ZVBytes& p = m.payload;
        uint32_t flags = (i == 0 ? 0x01 | 0x08 : 0) | (i == 6 ? 0x02 : 0) | (expected[i].directory ? 0x04 : 0);
        EXPECT_EQ(m.flags, flags);
        EXPECT_EQ(m.sequence, i);
        EXPECT_EQ(loadLE32(p.data()), i);
        EXPECT_EQ(loadLE32(p.data() + 4), 7u);
        EXPECT_EQ(loadLE64(p.data() + 8), expected[i].content.size());
        EXPECT_EQ(loadLE64(p.data() + 16), windowsTimeOf(controllerHome() + "/" + expected[i].name));
        EXPECT_EQ(p[26], expected[i].directory ? 1 : 0);
        ZVBytes digest(p.begin() + 28, p.begin() + 60);
        EXPECT_EQ(digest, expected[i].directory ? ZVBytes(32, 0) : sha256Of(expected[i].content));
        uint16_t nameLength = loadLE16(p.data() + 24);
        EXPECT_EQ(std::string(p.begin() + 60, p.begin() + 60 + nameLength), expected[i].name);
        size_t end = 60 + nameLength;
        if (i == 0) {
            ASSERT_EQ(loadLE16(p.data() + end), destination.size());
            EXPECT_EQ(std::string(p.begin() + ptrdiff_t(end) + 2, p.end()), destination);
        } else {
            EXPECT_EQ(p.size(), end);
        }
    }

    // Staged under the registry key, privately; the destination untouched until the commit.
    const std::string key = host.bridge()->transferKey(*id);
    EXPECT_EQ(stagedFolders(), std::vector<std::string>{key});
    EXPECT_EQ(modeOf(stagingRoot() + "/" + key), 0700u);
    EXPECT_EQ(modeOf(stagingRoot()), 0700u);
    EXPECT_TRUE(fs::is_empty(destination));
    EXPECT_EQ(host.statesOf(*id), std::vector<ZVMacTransferState>{ZVMacTransferState::waiting});
    auto controllerStates = controller.statesOf(*id);
    ASSERT_FALSE(controllerStates.empty());
    EXPECT_EQ(controllerStates.front(), ZVMacTransferState::offering);
    EXPECT_EQ(host.progress()[0].totalBytes, 1u + 7u + 25u);

    // Both checkpoints hold the same manifest hash, the one the wire fields give.
    auto hostRecords = journalBelow(hostHome())->listRecords(kControllerPeer);
    auto controllerRecords = journalBelow(controllerHome())->listRecords(kHostPeer);
    ASSERT_EQ(hostRecords.size(), 1u);
    ASSERT_EQ(controllerRecords.size(), 1u);
    auto received = decodeJournalTransfer(hostRecords[0].plaintext);
    auto offered = decodeJournalTransfer(controllerRecords[0].plaintext);
    EXPECT_EQ(received->state.manifestHash, manifestHashOf(manifests));
    EXPECT_EQ(offered->state.manifestHash, manifestHashOf(manifests));
    EXPECT_EQ(received->state.durableState, State::transferring);
    EXPECT_TRUE(received->state.accepted);
    EXPECT_EQ(received->state.replayAction, "accept");
    EXPECT_EQ(received->state.destination, destination);
    EXPECT_EQ(received->state.destinationApprovals.size(), 7u);
    EXPECT_EQ(offered->state.durableState, State::awaitingAccept);
    EXPECT_EQ(offered->state.sourceRoots, std::vector<std::string>{controllerHome() + "/Project"});
}

TEST_F(TransferOffer, AnItemOfTheSameNameAtTheDestinationIsAConflict) {
    const std::string destination = hostHome() + "/Documents";
    writeFile(destination + "/Project", "already here");
    auto& host = pair().host();
    auto id = pair().controller().bridge()->startOutgoingTransfer({controllerHome() + "/Project"}, destination, true);
    ASSERT_TRUE(id);
    auto conflict = waitForSent(host, *id, Type::conflict);
    ASSERT_TRUE(conflict);
    const std::string target = destination + "/Project";
    EXPECT_EQ(conflict->sequence, 0u);
    EXPECT_EQ(conflict->payload, Wire().u32(0).u16(uint16_t(target.size())).text(target).bytes());
    for (const auto& message : host.sentFor(*id)) EXPECT_NE(message.type, Type::accept);
    auto record = decodeJournalTransfer(journalBelow(hostHome())->listRecords(kControllerPeer)[0].plaintext);
    EXPECT_EQ(record->state.durableState, State::awaitingConflict);
    EXPECT_EQ(record->state.waitingConflictIndex, 0);
    EXPECT_TRUE(record->state.moveSource);
    EXPECT_EQ(readFile(target), "already here");
}

// Offers written by hand: each earns a refusal with its reason and leaves no staging behind.
TEST_F(TransferOffer, RefusedOffersNameTheirReason) {
    auto& peer = pair().controller();
    peer.setServing(false);
    const std::string destination = hostHome() + "/Documents";
    struct Case {
        const char* name;
        std::vector<ZVBytes> (*messages)(const ZVBytes& id, const std::string& destination);
        uint32_t reason;
        bool diskFull = false;
    } cases[] = {
        {"payload shorter than 60 bytes",
         [](const ZVBytes& id, const std::string&) {
             return std::vector<ZVBytes>{fileMessageBytes(10, id, ZVBytes(59, 0))};
         },
         11},
        {"a destination on a later entry",
         [](const ZVBytes& id, const std::string& d) {
             ManifestEntry folder{"a", 0, true}, file{"a/b", 1, false};
             return std::vector<ZVBytes>{manifestMessage(id, 0, 2, folder, d),
                                         manifestMessage(id, 1, 2, file, "", 0x02 | 0x08)};
         },
         11},
        {"an entry below a file",
         [](const ZVBytes& id, const std::string& d) {
             ManifestEntry file{"a", 1, false}, below{"a/b", 1, false};
             return std::vector<ZVBytes>{manifestMessage(id, 0, 2, file, d), manifestMessage(id, 1, 2, below)};
         },
         11},
        {"an entry whose folder never came",
         [](const ZVBytes& id, const std::string& d) {
             ManifestEntry folder{"a", 0, true}, stray{"b/c", 1, false};
             return std::vector<ZVBytes>{manifestMessage(id, 0, 2, folder, d), manifestMessage(id, 1, 2, stray)};
         },
         11},
        {"a name the destination reserves",
         [](const ZVBytes& id, const std::string& d) {
             ManifestEntry reserved{".zelvane-transaction-x", 0, true};
             return std::vector<ZVBytes>{manifestMessage(id, 0, 1, reserved, d)};
         },
         11},
        {"an entry below a file",
         [](const ZVBytes& id, const std::string& d) {
             ManifestEntry file{"a", 1, false}, below{"a/b", 1, false};
             return std::vector<ZVBytes>{manifestMessage(id, 0, 2, file, d), manifestMessage(id, 1, 2, below)};
         },
         11},
        {"the same name twice",
         [](const ZVBytes& id, const std::string& d) {
             ManifestEntry folder{"a", 0, true};
             return std::vector<ZVBytes>{manifestMessage(id, 0, 2, folder, d), manifestMessage(id, 1, 2, folder)};
         },
         11},
        {"a folder with a size",
         [](const ZVBytes& id, const std::string& d) {
             ManifestEntry folder{"a", 5, true};
             return std::vector<ZVBytes>{manifestMessage(id, 0, 1, folder, d)};
         },
         11},
        {"a name that climbs out",
         [](const ZVBytes& id, const std::string& d) {
             ManifestEntry climbing{"../escape", 0, true};
             return std::vector<ZVBytes>{manifestMessage(id, 0, 1, climbing, d)};
         },
         11},
        {"a relative destination",
         [](const ZVBytes& id, const std::string&) {
             ManifestEntry file{"a", 1, false};
             return std::vector<ZVBytes>{manifestMessage(id, 0, 1, file, "Documents")};
         },
         11},
        // A folder deleted after the sender chose it is no protocol fault: it is not found.
        {"a destination that is gone",
         [](const ZVBytes& id, const std::string& d) {
             ManifestEntry file{"a", 1, false};
             return std::vector<ZVBytes>{manifestMessage(id, 0, 1, file, d + "/Gone")};
         },
         5},
        {"a continuation of nothing",
         [](const ZVBytes& id, const std::string&) {
             ManifestEntry file{"b", 1, false};
             return std::vector<ZVBytes>{manifestMessage(id, 1, 2, file)};
         },
         11},
        {"a last entry without its flag",
         [](const ZVBytes& id, const std::string& d) {
             ManifestEntry file{"a", 1, false};
             return std::vector<ZVBytes>{manifestMessage(id, 0, 1, file, d, 0x01 | 0x08)};
         },
         11},
        {"a file over the size limit",
         [](const ZVBytes& id, const std::string& d) {
             ManifestEntry huge{"a", kMaximumEntryBytes + 1, false};
             return std::vector<ZVBytes>{manifestMessage(id, 0, 1, huge, d)};
         },
         10},
        {"more than the disk holds",
         [](const ZVBytes& id, const std::string& d) {
             ManifestEntry file{"a", 1000, false};
             return std::vector<ZVBytes>{manifestMessage(id, 0, 1, file, d)};
         },
         3, true},
    };
    uint8_t seed = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hostDiskFull_ = c.diskFull;
        ZVBytes id = requestID(seed++);
        for (const auto& message : c.messages(id, destination)) ASSERT_TRUE(peer.send(message));
        ASSERT_TRUE(peer.waitFor(id, Type::reject));
        auto answers = peer.receivedFor(id);
        ASSERT_EQ(answers.back().type, Type::reject);
        EXPECT_EQ(answers.back().payload, reasonPayload(c.reason));
        for (const auto& answer : answers) EXPECT_NE(answer.type, Type::accept);
        // The refusal is the last thing that happens to the transfer: nothing of it stays.
        EXPECT_TRUE(pair().host().waitUntil(
            [&] { return stagedFolders().empty() && !pair().host().bridge()->lookupTransfer(id); }));
    }
    EXPECT_TRUE(fs::is_empty(destination));
    EXPECT_FALSE(fs::exists(hostHome() + "/escape"));
}

TEST_F(TransferOffer, TheControllerRefusesOffersItDidNotAskFor) {
    ::testing::internal::CaptureStderr();
    auto& host = pair().host();
    host.setServing(false);
    const std::string destination = controllerHome();
    for (uint8_t seed : {1, 2, 3}) {
        ZVBytes id = requestID(seed);
        ManifestEntry file{"a", 1, false};
        ASSERT_TRUE(host.send(manifestMessage(id, 0, 1, file, seed == 3 ? "" : destination)));
        ASSERT_TRUE(host.waitFor(id, Type::reject));
        EXPECT_EQ(host.receivedFor(id).back().payload, reasonPayload(6));
    }
    pair_.reset();
    std::string errors = ::testing::internal::GetCapturedStderr();
    const std::string line = "ZV_FILE_CONTROLLER_REFUSED type=10\n";
    size_t first = errors.find(line);
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(errors.find(line, first + 1), std::string::npos);
    EXPECT_FALSE(fs::exists(controllerHome() + "/.cache/Corvessa/transfers"));
}

TEST_F(TransferOffer, CapabilitiesAreAnsweredOncePerAdoptedPeer) {
    struct Side {
        ZVMacFileRole serving;
        uint32_t bits;
    } roles[] = {{ZVMacFileRole::host, 5}, {ZVMacFileRole::controller, 4}};
    for (const auto& role : roles) {
        // A fresh link each time: nothing of the other round may still be on its way.
        pair_.reset();
        struct {
            FileSessionSide& serving;
            FileSessionSide& asking;
            uint32_t bits;
        } side{role.serving == ZVMacFileRole::host ? pair().host() : pair().controller(),
               role.serving == ZVMacFileRole::host ? pair().controller() : pair().host(), role.bits};
        SCOPED_TRACE(side.bits);
        side.serving.setServing(true);
        side.asking.setServing(false);
        const ZVBytes zero(16, 0);
        auto answers = [&] {
            size_t count = 0;
            for (const auto& message : side.asking.receivedFor(zero)) {
                if (message.type != Type::capabilities) continue;
                EXPECT_EQ(message.payload, Wire().u32(side.bits).u32(0).bytes());
                ++count;
            }
            return count;
        };
        auto capabilities = [&](uint32_t bits, uint32_t second) {
            return fileMessageBytes(2, zero, Wire().u32(bits).u32(second));
        };
        auto hello = [&] { return fileMessageBytes(1, zero, {}); };  // consumed without an answer
        const size_t before = answers();
        ASSERT_TRUE(side.asking.send(capabilities(2, 0)));
        ASSERT_TRUE(side.asking.waitUntil([&] { return answers() == before + 1; }));
        EXPECT_EQ(side.serving.bridge()->peerRootStyle(), ZVFileRootStyle::windows);
        ASSERT_TRUE(side.asking.send(capabilities(6, 0)));
        ASSERT_TRUE(side.asking.send(capabilities(4, 1)));  // malformed: ignored
        ASSERT_TRUE(side.asking.send(hello()));
        // The channel delivers in order: once the hello is taken, the two before it are.
        ASSERT_TRUE(side.serving.waitUntil([&] { return side.serving.bridge()->peerRootStyle() == ZVFileRootStyle::unknown; }));
        ASSERT_TRUE(side.asking.send(capabilities(4, 0)));
        ASSERT_TRUE(side.serving.waitUntil([&] { return side.serving.bridge()->peerRootStyle() == ZVFileRootStyle::posix; }));
        EXPECT_EQ(answers(), before + 1);

        side.serving.bridge()->adoptDesiredPeer();  // the same peer again: answered once more
        EXPECT_FALSE(side.serving.bridge()->capabilitiesAdvertised());
        EXPECT_EQ(side.serving.bridge()->peerRootStyle(), ZVFileRootStyle::unknown);
        ASSERT_TRUE(side.asking.send(capabilities(4, 0)));
        ASSERT_TRUE(side.asking.waitUntil([&] { return answers() == before + 2; }));
    }
}

}  // namespace
}  // namespace corvessa
