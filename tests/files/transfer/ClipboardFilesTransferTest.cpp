// Clipboard file sets between two bridges over the real loopback link: a copied file lands in
// the receiver's ".ZelvaneClipboard/<origin>-<generation>-0" folder and is handed over with a
// current publication; an announcement that never left is withdrawn; the controller keeps peer
// sets inside its clipboard folder; and what may never be announced sends nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "TransferTestSupport.h"
#include "common/LittleEndian.h"
#include "files/transfer/ZVMacClipboardFilesPayload.h"
#include "support/Eventually.h"

using namespace corvessa;
using namespace corvessa::testing;
namespace fs = std::filesystem;
using Role = ZVMacFileRole;
using Publication = ZVMacClipboardFileState::Publication;

namespace {

using corvessa::testing::eventually;

std::string hex(const ZVBytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : bytes) {
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 15]);
    }
    return text;
}

void putFile(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Two bridges, each with its own home; the controller's sends of clipboardFiles can be refused.
class ClipboardPair {
public:
    ClipboardPair() {
        FileSessionPair::Options options;
        options.hostFilesystem = std::make_shared<ZVMacFileSystem>(home(Role::host), "/", "/nonexistent");
        options.controllerFilesystem = std::make_shared<ZVMacFileSystem>(home(Role::controller), "/", "/nonexistent");
        options.configure = [this](Role role, ZVMacFileBridge::Configuration& configuration) {
            configureHome(configuration, home(role), role == Role::host ? kControllerPeerName : kHostPeerName);
            configuration.send = [this, send = configuration.send](const ZVBytes& message, ZVReliablePriority priority) {
                auto decoded = ZVFileMessage::decode(message);
                if (refuseClipboardFiles && decoded && decoded->type == ZVFileMessageType::clipboardFiles) return false;
                return send(message, priority);
            };
        };
        fs::create_directories(home(Role::host));
        fs::create_directories(home(Role::controller));
        pair_ = std::make_unique<FileSessionPair>(options);
        for (Role role : {Role::host, Role::controller}) {
            side(role).bridge()->onClipboardFiles = [this, role](const std::vector<std::string>& paths,
                                                                  const Publication& publication) {
                std::lock_guard<std::mutex> guard(lock_);
                handed_[role == Role::host ? 0 : 1].push_back({paths, publication});
            };
        }
    }
    std::string home(Role role) const { return folder_ / (role == Role::host ? "host" : "controller"); }
    FileSessionSide& side(Role role) { return role == Role::host ? pair_->host() : pair_->controller(); }
    std::vector<std::pair<std::vector<std::string>, Publication>> handed(Role role) {
        std::lock_guard<std::mutex> guard(lock_);
        return handed_[role == Role::host ? 0 : 1];
    }
    // The announcement with a commit that always sends.
    bool announce(Role role, const std::vector<std::string>& paths) {
        return side(role).bridge()->announceClipboardFiles(paths, [](const std::function<bool()>& send) { return send(); });
    }
    std::optional<ZVFileMessage> lastAnnouncement(Role role) {
        std::optional<ZVFileMessage> found;
        for (auto& message : side(role).sent())
            if (message.type == ZVFileMessageType::clipboardFiles) found = message;
        return found;
    }

    std::atomic<bool> refuseClipboardFiles{false};

private:
    TemporaryFolder folder_;
    std::mutex lock_;
    std::vector<std::pair<std::vector<std::string>, Publication>> handed_[2];
    std::unique_ptr<FileSessionPair> pair_;
};

}  // namespace

struct ClipboardDirection {
    Role sender;
    const char* name;
};

class ClipboardFilesTransfer : public ::testing::TestWithParam<ClipboardDirection> {};

TEST_P(ClipboardFilesTransfer, ACopiedFileLandsInTheClipboardFolderAndIsHandedOver) {
    const Role sender = GetParam().sender;
    const Role receiver = sender == Role::host ? Role::controller : Role::host;
    ClipboardPair pair;
    const std::string source = pair.home(sender) + "/Desktop/report 1.bin";
    std::string content(300'000, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = char((i * 131) ^ (i >> 7));
    putFile(source, content);

    ASSERT_TRUE(pair.announce(sender, {source}));
    auto announcement = pair.lastAnnouncement(sender);
    ASSERT_TRUE(announcement);
    const ZVBytes origin = pair.side(sender).bridge()->clipboardOrigin();
    const std::string folder =
        pair.home(receiver) + "/Downloads/Corvessa/.ZelvaneClipboard/" + hex(origin) + "-1-0";
    ASSERT_TRUE(pair.side(receiver).waitUntil(FileSessionSide::patience, [&] { return !pair.handed(receiver).empty(); }));
    auto handed = pair.handed(receiver).front();
    ASSERT_EQ(handed.first, std::vector<std::string>{folder + "/report 1.bin"});
    EXPECT_EQ(fileText(folder + "/report 1.bin"), content);
    // Nothing newer reached the receiver: its set is still current.
    EXPECT_EQ(handed.second.revision, pair.side(receiver).bridge()->clipboardFilesState().revision());

    // The sender's offer ends with the transfer; the next copy is generation 2.
    ASSERT_TRUE(pair.side(sender).waitForState(announcement->transferID, ZVMacTransferState::completed));
    auto& state = pair.side(sender).bridge()->clipboardFilesState();
    ASSERT_TRUE(pair.side(sender).waitUntil(FileSessionSide::patience, [&] { return !state.outgoing(); }));
    EXPECT_TRUE(state.cancellations().empty());
    ASSERT_TRUE(pair.announce(sender, {source}));
    auto second = pair.lastAnnouncement(sender);
    ASSERT_TRUE(second);
    EXPECT_EQ(loadLE64(second->payload.data() + 16), 2u);
    ASSERT_TRUE(pair.side(receiver).waitUntil(FileSessionSide::patience, [&] { return pair.handed(receiver).size() == 2; }));
    EXPECT_EQ(pair.handed(receiver)[1].first,
              std::vector<std::string>{pair.home(receiver) + "/Downloads/Corvessa/.ZelvaneClipboard/" + hex(origin) +
                                       "-2-0/report 1.bin"});
}

INSTANTIATE_TEST_SUITE_P(Directions, ClipboardFilesTransfer,
                         ::testing::Values(ClipboardDirection{Role::controller, "ControllerToHost"},
                                           ClipboardDirection{Role::host, "HostToController"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ClipboardFilesAnnounce, AnAnnouncementThatNeverLeftIsWithdrawn) {
    ClipboardPair pair;
    const std::string source = pair.home(Role::controller) + "/copied.txt";
    putFile(source, "copied text file");
    auto& bridge = *pair.side(Role::controller).bridge();

    pair.refuseClipboardFiles = true;
    EXPECT_FALSE(pair.announce(Role::controller, {source}));
    EXPECT_EQ(bridge.clipboardGeneration(), 1u);
    // The transfer it began is cancelled and finished: no phantom waits for a cancellation.
    auto progress = pair.side(Role::controller).progress();
    ASSERT_FALSE(progress.empty());
    const ZVBytes first = progress.front().transferID;
    EXPECT_TRUE(pair.side(Role::controller).waitForState(first, ZVMacTransferState::cancelled));
    EXPECT_FALSE(bridge.clipboardFilesState().outgoing());
    EXPECT_TRUE(bridge.clipboardFilesState().cancellations().empty());

    pair.refuseClipboardFiles = false;
    ASSERT_TRUE(pair.announce(Role::controller, {source}));
    auto sent = pair.lastAnnouncement(Role::controller);
    ASSERT_TRUE(sent);
    EXPECT_EQ(loadLE64(sent->payload.data() + 16), 2u);
    EXPECT_NE(sent->transferID, first);
    EXPECT_TRUE(bridge.clipboardFilesState().cancellations().empty());
    EXPECT_TRUE(pair.side(Role::host).waitUntil(FileSessionSide::patience, [&] { return !pair.handed(Role::host).empty(); }));
}

TEST(ClipboardFilesAnnounce, WhatMayNotBeAnnouncedSendsNothing) {
    TemporaryFolder folder;
    auto controller = BridgeUnderTest::make(Role::controller, folder.path().string() + "/home", kHostPeerName);
    const std::string home = folder.path().string() + "/home";
    putFile(home + "/a.txt", "a");
    fs::create_symlink(home + "/a.txt", home + "/link.txt");
    std::vector<std::string> many;
    for (int i = 0; i < 129; ++i) {
        many.push_back(home + "/many/" + std::to_string(i));
        putFile(many.back(), "x");
    }
    struct Case {
        const char* what;
        std::vector<std::string> paths;
    };
    const std::vector<Case> cases = {
        {"nothing", {}},
        {"129 paths", many},
        {"the root", {"/"}},
        {"a symbolic link among the files", {home + "/a.txt", home + "/link.txt"}},
    };
    int commits = 0;
    for (const auto& c : cases) {
        EXPECT_FALSE(controller.bridge->announceClipboardFiles(c.paths, [&](const std::function<bool()>& send) {
            ++commits;
            return send();
        })) << c.what;
    }
    EXPECT_EQ(commits, 0);
    EXPECT_TRUE(controller.sent->empty());
    EXPECT_FALSE(fs::exists(home + "/.cache/Corvessa/transfers") &&
                 std::distance(fs::directory_iterator(home + "/.cache/Corvessa/transfers"), fs::directory_iterator()) > 1);
}

TEST(ClipboardFilesIntake, MalformedAndMisplacedAnnouncementsAreConsumedWithNothingMade) {
    TemporaryFolder folder;
    struct Case {
        const char* what;
        Role role;
        std::string destination;
        bool folderMade;
    };
    const std::vector<Case> cases = {
        {"the host takes its clipboard folder", Role::host, ".ZelvaneClipboard/set-1-0", true},
        {"the controller takes its clipboard folder", Role::controller, ".ZelvaneClipboard/set-1-0", true},
        {"the host refuses a folder outside too", Role::host, "Elsewhere/set", false},
        {"the host refuses a folder deeper than one set", Role::host, ".ZelvaneClipboard/set/deeper", false},
        {"the controller refuses a folder outside", Role::controller, "Elsewhere/set", false},
        {"the controller refuses the bare prefix", Role::controller, ".ZelvaneClipboard", false},
        {"an absolute destination", Role::host, "/tmp/set", false},
        {"a destination going up", Role::host, "../set", false},
    };
    int index = 0;
    for (const auto& c : cases) {
        const std::string home = folder.path().string() + "/home" + std::to_string(index++);
        auto side = BridgeUnderTest::make(c.role, home, "peer");
        ZVMacClipboardFilesAnnouncement announcement;
        announcement.origin = ZVBytes(16, uint8_t(index));
        announcement.generation = 1;
        announcement.entryDigest = ZVBytes(32, 0);
        announcement.transferID = ZVBytes(16, 9);
        announcement.destination = c.destination;
        announcement.names = {"a.txt"};
        auto payload = encodeClipboardFilesPayload(announcement);
        ASSERT_TRUE(payload) << c.what;
        auto wire = encodeFileMessage(ZVFileMessageType::clipboardFiles, announcement.transferID, *payload);
        EXPECT_TRUE(side.bridge->handleMessage(*wire, std::nullopt)) << c.what;
        const std::string made = home + "/Downloads/Corvessa/" + c.destination;
        EXPECT_EQ(fs::is_directory(made), c.folderMade) << c.what;
        if (!c.folderMade) {
            EXPECT_FALSE(fs::exists(home + "/Downloads/Corvessa/Elsewhere")) << c.what;
        }
        EXPECT_TRUE(side.sent->empty()) << c.what;
    }

    // Generation 0, too short to admit, or a transfer ID unlike the header's: consumed.
    const std::string home = folder.path().string() + "/malformed";
    auto host = BridgeUnderTest::make(Role::host, home, "peer");
    ZVBytes payload(80, 0);
    storeLE64(payload.data() + 16, 0);
    EXPECT_TRUE(host.bridge->handleMessage(*encodeFileMessage(ZVFileMessageType::clipboardFiles, ZVBytes(16, 1), payload),
                                           std::nullopt));
    EXPECT_TRUE(host.bridge->handleMessage(
        *encodeFileMessage(ZVFileMessageType::clipboardFiles, ZVBytes(16, 1), ZVBytes(20, 1)), std::nullopt));
    ZVMacClipboardFilesAnnouncement other;
    other.origin = ZVBytes(16, 1);
    other.generation = 1;
    other.entryDigest = ZVBytes(32, 0);
    other.transferID = ZVBytes(16, 2);
    other.destination = ".ZelvaneClipboard/x-1-0";
    other.names = {"a"};
    EXPECT_TRUE(host.bridge->handleMessage(
        *encodeFileMessage(ZVFileMessageType::clipboardFiles, ZVBytes(16, 3), *encodeClipboardFilesPayload(other)),
        std::nullopt));
    EXPECT_FALSE(fs::exists(home + "/Downloads/Corvessa/.ZelvaneClipboard"));
}

// A set that is refused leaves no folder behind: the set's own folder, and the clipboard folder
// when it holds nothing else, go with the refusal, on either side.
TEST(ClipboardFilesIntake, ARefusedSetTakesItsEmptyFolderAlong) {
    TemporaryFolder folder;
    struct Case {
        const char* what;
        Role role;
        std::string offered;  // the one name of the manifest that follows the announcement
        uint32_t flags;       // of that manifest
        bool otherSetThere;   // an earlier set's folder beside it
    } cases[] = {
        {"the host, a name the set did not announce", Role::host, "other.txt", 0x03, false},
        {"the controller, a first entry not marked first", Role::controller, "a.txt", 0x02, false},
        {"the host, beside an earlier set", Role::host, "other.txt", 0x03, true},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string home = folder.path().string() + "/refused" + std::to_string(index++);
        const std::string sets = home + "/Downloads/Corvessa/.ZelvaneClipboard";
        if (c.otherSetThere) fs::create_directories(sets + "/earlier-1-0");
        auto side = BridgeUnderTest::make(c.role, home, "peer");
        ZVMacClipboardFilesAnnouncement announcement;
        announcement.origin = ZVBytes(16, 5);
        announcement.generation = 1;
        announcement.entryDigest = ZVBytes(32, 0);
        announcement.transferID = ZVBytes(16, 6);
        announcement.destination = ".ZelvaneClipboard/set-1-0";
        announcement.names = {"a.txt"};
        ASSERT_TRUE(side.bridge->handleMessage(
            *encodeFileMessage(ZVFileMessageType::clipboardFiles, announcement.transferID,
                               *encodeClipboardFilesPayload(announcement)),
            std::nullopt));
        ASSERT_TRUE(fs::is_directory(sets + "/set-1-0"));
        ZVFileMessage manifest;
        manifest.type = ZVFileMessageType::manifest;
        manifest.flags = c.flags;
        manifest.transferID = announcement.transferID;
        manifest.payload = Wire().u32(0).u32(1).u64(1).u64(0).u16(uint16_t(c.offered.size())).u8(0).u8(0).raw(
            ZVBytes(32, 1)).text(c.offered);
        EXPECT_TRUE(side.bridge->handleMessage(*manifest.encode(), std::nullopt));
        auto sent = side.sentMessages();
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back().type, ZVFileMessageType::reject);
        EXPECT_FALSE(fs::exists(sets + "/set-1-0"));
        EXPECT_EQ(fs::exists(sets), c.otherSetThere);
    }
}

TEST(ClipboardFilesAnnounce, NewerTextSupersedesAnOfferAndItsTransferIsCancelled) {
    ClipboardPair pair;
    const std::string source = pair.home(Role::controller) + "/large.bin";
    putFile(source, std::string(8 << 20, 'L'));
    auto& sender = pair.side(Role::controller);
    auto& state = sender.bridge()->clipboardFilesState();

    ASSERT_TRUE(pair.announce(Role::controller, {source}));
    const ZVBytes id = pair.lastAnnouncement(Role::controller)->transferID;
    ASSERT_TRUE(sender.waitForState(id, ZVMacTransferState::transferring));
    ASSERT_TRUE(sender.bridge()->pauseTransfer(id));

    // A text sent to the peer: the offer is retired and its cancellation is retried until done.
    state.supersedeByText();
    EXPECT_FALSE(state.outgoing());
    sender.bridge()->scheduleClipboardCancellationRetries();
    EXPECT_TRUE(sender.waitForState(id, ZVMacTransferState::cancelled));
    EXPECT_TRUE(sender.waitUntil(FileSessionSide::patience, [&] { return state.cancellations().empty(); }));
    EXPECT_TRUE(pair.side(Role::host).waitForState(id, ZVMacTransferState::cancelled));
    EXPECT_TRUE(pair.handed(Role::host).empty());
    EXPECT_FALSE(fs::exists(pair.home(Role::host) + "/Downloads/Corvessa/.ZelvaneClipboard/" +
                            hex(sender.bridge()->clipboardOrigin()) + "-1-0/large.bin"));
}

TEST(ClipboardFilesIntake, TheSameAnnouncementTwiceIsClaimedOnceAndAStaleSetIsNotHandedOver) {
    TemporaryFolder folder;
    const std::string home = folder.path().string() + "/home";
    auto host = BridgeUnderTest::make(Role::host, home, "peer");
    auto& state = host.bridge->clipboardFilesState();
    state.beginSession(std::string(32, 'c'));
    auto message = [](uint64_t generation, const std::string& name) {
        ZVMacClipboardFilesAnnouncement announcement;
        announcement.origin = ZVBytes(16, 0xAB);
        announcement.generation = generation;
        announcement.entryDigest = ZVBytes(32, 1);
        announcement.transferID = ZVBytes(16, uint8_t(generation));
        announcement.destination = clipboardFilesDestination(announcement.origin, generation);
        announcement.names = {name};
        return *encodeFileMessage(ZVFileMessageType::clipboardFiles, announcement.transferID,
                                  *encodeClipboardFilesPayload(announcement));
    };
    const ZVBytes first = message(1, "a.txt");
    EXPECT_TRUE(host.bridge->handleMessage(first, std::nullopt));
    uint64_t revision = state.revision();
    EXPECT_TRUE(host.bridge->handleMessage(first, std::nullopt));  // opens the same folder, claims nothing
    EXPECT_EQ(state.revision(), revision);
    EXPECT_TRUE(fs::is_directory(home + "/Downloads/Corvessa/.ZelvaneClipboard/abababababababababababababababab-1-0"));

    // The same generation with other bytes is refused at admission: nothing new is made.
    EXPECT_TRUE(host.bridge->handleMessage(message(1, "b.txt"), std::nullopt));
    EXPECT_EQ(state.revision(), revision);

    // Local text between admission and claim: the barrier refuses the claim.
    auto admission = state.admitAnnouncement(ZVBytes(16, 0xAB), 2, ZVBytes{1});
    ASSERT_TRUE(admission);
    state.supersedeByText();
    revision = state.revision();
    auto second = ZVFileMessage::decode(message(2, "c.txt"));
    EXPECT_TRUE(host.bridge->receiveClipboardFiles(*second, *admission));
    EXPECT_EQ(state.revision(), revision);
}

TEST(ClipboardFilesCancellation, AnOfferToAnEarlierPeerIsCancelledInItsCheckpointOrForgotten) {
    TemporaryFolder folder;
    const std::string home = folder.path().string() + "/home";
    auto now = std::make_shared<std::atomic<uint64_t>>(1'000'000'000'000);
    auto side = BridgeUnderTest::make(Role::controller, home, "earlier-peer", [now](ZVMacFileBridge::Configuration& c) {
        c.nowNanoseconds = [now] { return now->load(); };
    });
    auto& bridge = *side.bridge;
    auto& state = bridge.clipboardFilesState();
    putFile(home + "/copied.txt", "copied");
    ASSERT_TRUE(bridge.announceClipboardFiles({home + "/copied.txt"},
                                              [](const std::function<bool()>& send) { return send(); }));
    ASSERT_TRUE(state.outgoing());
    // An offer whose checkpoint was never stored, made to the same earlier peer.
    const ZVBytes unstored(16, 0x5C);
    ASSERT_TRUE(state.beginOutgoing(unstored, "earlier-peer"));
    ASSERT_TRUE(bridge.setDesiredPeer("later-peer"));
    ASSERT_TRUE(eventually([&] { return bridge.peerIdentity() == "later-peer"; }));
    // The link to the later peer is up: the executor takes work again.
    ASSERT_TRUE(bridge.transferExecutor()->activate([](const MacFileTransferContext&) { return true; }));
    state.supersedeByText();
    ASSERT_EQ(state.cancellations().size(), 2u);

    auto missingSince = [&]() -> std::optional<uint64_t> {
        for (const auto& offer : state.cancellations())
            if (offer.id == unstored) return offer.missingSince;
        return std::nullopt;
    };
    bridge.scheduleClipboardCancellationRetries();
    // The stored checkpoint records the cancellation: that offer is done.
    ASSERT_TRUE(eventually([&] { return state.cancellations().size() == 1 && missingSince(); }));
    EXPECT_EQ(state.cancellations().front().id, unstored);
    EXPECT_EQ(*missingSince(), 1'000'000'000'000u);

    // Within the second nothing is attempted; 29 s on it is still kept; 30 s on it is forgotten.
    for (uint64_t later : {500'000'000ull, 29'000'000'000ull}) {
        *now = 1'000'000'000'000 + later;
        bridge.scheduleClipboardCancellationRetries();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(state.cancellations().size(), 1u) << later;
    }
    *now = 1'000'000'000'000 + 30'000'000'000ull;
    bridge.scheduleClipboardCancellationRetries();
    EXPECT_TRUE(eventually([&] { return state.cancellations().empty(); }));
}
