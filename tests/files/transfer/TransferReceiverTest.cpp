// The receiving side on real files, its peer's messages handed to the bridge as the dispatcher
// does: chunk intake and its acknowledgements, the checks of complete and of the commit, the
// reasons of a failed transfer, replays, keep-both names and conflict decisions.
#include <gtest/gtest.h>

#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

#include "files/storage/ZVRootedPaths.h"
#include "TransferTestSupport.h"
#include "common/LittleEndian.h"
#include "files/storage/ZVStorageError.h"
#include "files/transfer/ZVMacTransferCheckpoint.h"

namespace corvessa {
namespace {

namespace fs = std::filesystem;
using namespace corvessa::testing;
using Type = ZVFileMessageType;
using State = PeerTransferSession::State;

constexpr uint64_t kMillion = 1'000'000;

class TransferReceiver : public ::testing::Test {
public:
    TransferReceiver()
        : side(BridgeUnderTest::make(ZVMacFileRole::host, folder / "home", "controller-1", [this](auto& c) {
              c.transactionBoundary = [this](const std::string& step, const std::string& detail) {
                  if (boundary) boundary(step, detail);
              };
          })) {
        fs::create_directories(destination());
    }
    std::string destination() const { return folder / "home/Documents"; }
    bool handle(uint16_t type, const ZVBytes& id, const ZVBytes& payload, uint32_t flags = 0, uint32_t sequence = 0) {
        ZVBytes message = fileMessageBytes(type, id, payload);
        storeLE32(message.data() + 8, flags);
        storeLE32(message.data() + 12, sequence);
        return side.bridge->handleMessage(message, std::nullopt);
    }
    bool handle(const ZVBytes& message) { return side.bridge->handleMessage(message, std::nullopt); }
    // Offers the files (name -> content) below a folder and takes the host's accept.
    ZVBytes stage(uint8_t seed, const std::vector<std::pair<std::string, std::string>>& files,
                  Type answer = Type::accept) {
        ZVBytes id = requestID(seed);
        uint32_t count = uint32_t(files.size() + 1);
        EXPECT_TRUE(handle(manifestMessage(id, 0, count, ManifestEntry{"F", 0, true}, destination())));
        for (uint32_t i = 0; i < files.size(); ++i) {
            ManifestEntry entry{"F/" + files[i].first, files[i].second.size(), false, sha256Of(files[i].second)};
            EXPECT_TRUE(handle(manifestMessage(id, i + 1, count, entry)));
        }
        EXPECT_EQ(lastSent().type, answer);
        return id;
    }
    ZVBytes chunkPayload(uint32_t entry, uint64_t offset, const std::string& data) const {
        return Wire().u32(entry).u32(uint32_t(data.size())).u64(offset).text(data);
    }
    bool sendChunk(const ZVBytes& id, uint32_t entry, uint64_t offset, const std::string& data) {
        return handle(13, id, chunkPayload(entry, offset, data), 0, uint32_t(offset / kTransferChunkBytes));
    }
    // Every chunk of a file's content.
    void sendFile(const ZVBytes& id, uint32_t entry, const std::string& content) {
        for (uint64_t offset = 0; offset < content.size(); offset += kTransferChunkBytes)
            EXPECT_TRUE(sendChunk(id, entry, offset, content.substr(offset, kTransferChunkBytes)));
    }
    ZVFileMessage lastSent() const { return side.sentMessages().back(); }
    std::vector<ZVFileMessage> sentOf(Type type) const {
        std::vector<ZVFileMessage> found;
        for (auto& message : side.sentMessages())
            if (message.type == type) found.push_back(message);
        return found;
    }
    ZVMacFileBridge::SessionPointer live(const ZVBytes& id) const { return side.bridge->lookupTransfer(id); }
    std::string staged(const ZVBytes& id, const std::string& name) const {
        return folder / ("home/.cache/Corvessa/transfers/" + side.bridge->transferKey(id) + "/" + stagedFilePath("F/" + name));
    }

    TemporaryFolder folder;
    std::function<void(const std::string&, const std::string&)> boundary;
    BridgeUnderTest side;
};

std::string randomText(size_t size, uint32_t seed) {
    std::string text(size, 0);
    for (size_t i = 0; i < size; ++i) text[i] = char('a' + (seed * 2654435761u + i * 40503u) % 26);
    return text;
}

// A chunk that was on its way when the sender paused is written and acknowledged, and the
// transfer is still shown paused.
TEST_F(TransferReceiver, AChunkAfterThePeersPauseKeepsItShownPaused) {
    const std::string content = randomText(kMillion, 2);
    ZVBytes id = stage(2, {{"data.bin", content}});
    ASSERT_TRUE(handle(15, id, {}));
    side.progress->clear();
    ASSERT_TRUE(sendChunk(id, 1, 0, content.substr(0, kTransferChunkBytes)));
    ASSERT_FALSE(side.progress->empty());
    EXPECT_EQ(side.progress->back().state, ZVMacTransferState::paused);
    EXPECT_EQ(side.progress->back().completedBytes, kTransferChunkBytes);
    EXPECT_FALSE(sentOf(Type::chunkAck).empty());
}

TEST_F(TransferReceiver, ChunksAreCheckedWrittenAndAcknowledged) {
    const std::string content = randomText(kMillion, 1);
    ZVBytes id = stage(1, {{"data.bin", content}});
    struct {
        const char* name;
        ZVBytes payload;
    } dropped[] = {
        {"an offset off a chunk boundary", chunkPayload(1, 1000, std::string(1000, 'x'))},
        {"a short chunk that is not the last", chunkPayload(1, 0, std::string(1000, 'x'))},
        {"a last chunk shorter than the rest", chunkPayload(1, 4 * kTransferChunkBytes, std::string(10, 'x'))},
        {"a chunk past the end", chunkPayload(1, 5 * kTransferChunkBytes, std::string(10, 'x'))},
        {"a chunk for the folder", chunkPayload(0, 0, "x")},
        {"a length of 0", Wire().u32(1).u32(0).u64(0).bytes()},
        {"a length that is not the payload's", Wire().u32(1).u32(5).u64(0).text("abc").bytes()},
        {"an entry that does not exist", chunkPayload(9, 0, "x")},
    };
    for (const auto& c : dropped) EXPECT_TRUE(handle(13, id, c.payload)) << c.name;
    EXPECT_FALSE(fs::exists(staged(id, "data.bin")));
    EXPECT_TRUE(sentOf(Type::chunkAck).empty());
    EXPECT_TRUE(sendChunk(requestID(99), 0, 0, "x"));  // an unknown transfer: no answer

    auto ackOf = [&](const ZVFileMessage& m) {
        return std::tuple(loadLE32(m.payload.data()), loadLE64(m.payload.data() + 8), loadLE64(m.payload.data() + 16));
    };
    for (uint64_t chunk : {0, 1, 3}) sendChunk(id, 1, chunk * kTransferChunkBytes, content.substr(chunk * kTransferChunkBytes, kTransferChunkBytes));
    EXPECT_EQ(ackOf(sentOf(Type::chunkAck).back()), std::tuple(1u, 2 * kTransferChunkBytes, uint64_t(0b10)));
    EXPECT_EQ(side.bridge->snapshot(live(id))->replayAction, "resumeRanges");

    // A repeat is acknowledged and recorded again but not written again.
    {
        int file = ::open(staged(id, "data.bin").c_str(), O_WRONLY);
        ASSERT_EQ(::pwrite(file, "!", 1, off_t(kTransferChunkBytes)), 1);
        ::close(file);
    }
    const size_t acks = sentOf(Type::chunkAck).size();
    sendChunk(id, 1, kTransferChunkBytes, content.substr(kTransferChunkBytes, kTransferChunkBytes));
    EXPECT_EQ(sentOf(Type::chunkAck).size(), acks + 1);
    EXPECT_EQ(readFile(staged(id, "data.bin"))[kTransferChunkBytes], '!');

    // Ranges after a reconnect: the prefix and what lies beyond the gap.
    ASSERT_TRUE(side.bridge->replayPendingAction(live(id)));
    auto ranges = lastSent();
    EXPECT_EQ(ranges.type, Type::resume);
    EXPECT_EQ(ranges.flags, 2u);
    EXPECT_EQ(ranges.sequence, 1u);
    EXPECT_EQ(ranges.payload, Wire().text("ZVDF").u16(4).raw(id).raw(live(id)->manifestHash).u32(1).u32(1)
                                  .u64(2 * kTransferChunkBytes).u8(0b10).bytes());

    for (uint64_t chunk : {2, 4}) sendChunk(id, 1, chunk * kTransferChunkBytes, content.substr(chunk * kTransferChunkBytes, kTransferChunkBytes));
    EXPECT_EQ(ackOf(sentOf(Type::chunkAck).back()), std::tuple(1u, kMillion, uint64_t(1)));

    // A complete with another hash is a protocol error; the staging goes with the transfer.
    EXPECT_TRUE(handle(18, id, ZVBytes(32, 7)));
    EXPECT_EQ(lastSent().type, Type::reject);
    EXPECT_EQ(lastSent().payload, reasonPayload(11));
    EXPECT_FALSE(live(id));
    EXPECT_FALSE(fs::exists(staged(id, "data.bin")));
    EXPECT_TRUE(fs::is_empty(destination()));
}

TEST_F(TransferReceiver, StagedContentUnlikeTheManifestIsNeverInstalled) {
    ZVBytes id = stage(2, {{"a.txt", "hello"}, {"empty", ""}});
    // A complete that comes early waits for the data.
    ZVBytes hash = live(id)->manifestHash;
    EXPECT_TRUE(handle(18, id, hash));
    EXPECT_EQ(live(id)->durableState, State::transferring);
    EXPECT_TRUE(sentOf(Type::verifyOK).empty());
    sendChunk(id, 1, 0, "HELLO");  // the right size, other bytes
    EXPECT_EQ(lastSent().type, Type::verifyFailed);
    EXPECT_EQ(lastSent().payload, reasonPayload(12));
    EXPECT_FALSE(live(id));
    EXPECT_TRUE(fs::is_empty(destination()));
    EXPECT_EQ(side.progress->back().state, ZVMacTransferState::failed);
    EXPECT_EQ(side.progress->back().error, 94);

    // The same offer with the right bytes commits, the empty file included.
    ZVBytes good = stage(3, {{"a.txt", "hello"}, {"empty", ""}});
    sendChunk(good, 1, 0, "hello");
    EXPECT_TRUE(handle(18, good, live(good)->manifestHash));
    EXPECT_EQ(lastSent().type, Type::verifyOK);
    EXPECT_EQ(readFile(destination() + "/F/a.txt"), "hello");
    EXPECT_TRUE(fs::exists(destination() + "/F/empty"));
    // A repeated complete after the receipt only says verifyOK again.
    EXPECT_TRUE(handle(18, good, live(good)->manifestHash));
    EXPECT_EQ(sentOf(Type::verifyOK).size(), 2u);
    EXPECT_TRUE(handle(56, good, {}));
    EXPECT_FALSE(live(good));
    EXPECT_EQ(side.progress->back().state, ZVMacTransferState::completed);
}

// Whatever fails before the transaction starts installing changed nothing: the transfer fails
// and the sender is told, instead of waiting for a reconnect that decides nothing.
TEST_F(TransferReceiver, CommitsRefusedBeforeInstallingFailWithTheirReason) {
    struct Case {
        const char* name;
        std::function<void(TransferReceiver&, const ZVBytes& id)> before;  // just before the complete
        std::function<void(const std::string&, const std::string&)> boundary;
        uint32_t reason;
    } cases[] = {
        {"the staging folder replaced",
         [](TransferReceiver& t, const ZVBytes& id) {
             std::string staging = t.folder / ("home/.cache/Corvessa/transfers/" + t.side.bridge->transferKey(id));
             fs::rename(staging, staging + ".aside");
             fs::create_directories(staging);
         },
         {}, 1},
        {"the install refused at its boundary", {},
         [](const std::string& step, const std::string&) {
             if (step == "install") throw ZVPosixError(13);
         },
         4},
        // Deleted while the copy ran: it no longer exists, and it is not made again.
        {"the destination folder deleted",
         [](TransferReceiver& t, const ZVBytes&) { fs::remove_all(t.destination()); }, {}, 5},
    };
    uint8_t seed = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZVBytes id = stage(seed++, {{"a.txt", "hello"}});
        sendChunk(id, 1, 0, "hello");
        if (c.before) c.before(*this, id);
        boundary = c.boundary;
        ZVBytes hash = live(id)->manifestHash;
        handle(18, id, hash);
        EXPECT_EQ(lastSent().type, Type::verifyFailed);
        EXPECT_EQ(lastSent().payload, reasonPayload(c.reason));
        EXPECT_FALSE(fs::exists(destination() + "/F"));
        EXPECT_TRUE(transactionFoldersBelow(destination()).empty());
        boundary = {};
    }
}

TEST_F(TransferReceiver, RejectReasonsAndReplays) {
    struct {
        int32_t code;
        uint32_t reason, sent;
    } rejects[] = {{60, 14, 10}, {22, 14, 1}, {28, 3, 3}, {13, 14, 4}};
    uint8_t seed = 20;
    for (const auto& c : rejects) {
        ZVBytes id = stage(seed++, {{"a", "a"}});
        side.bridge->rejectTransfer(live(id), c.code, c.reason);
        EXPECT_EQ(lastSent().payload, reasonPayload(c.sent)) << c.code;
    }
    // A reason recorded earlier is the one that is told.
    ZVBytes full = stage(seed++, {{"a", "a"}});
    auto session = live(full);
    ASSERT_TRUE(side.bridge->persistDurable(session, {State::failed, "reject", "reject:28"},
                                            [](PeerTransferSession& d) { d.reason = 3; }));
    side.bridge->rejectTransfer(session, 100, 11);
    EXPECT_EQ(lastSent().payload, reasonPayload(3));

    struct {
        const char* action;
        uint32_t reason, peerReason;
        std::optional<Type> sent;
        uint32_t flags;
        uint32_t payloadReason;
    } replays[] = {
        {"cancelAck", 0, 0, Type::cancel, 0x80000000, 1},
        {"cancelAck", 0, 13, Type::cancel, 0x80000000, 13},
        {"cancel", 9, 0, Type::cancel, 0, 9},
        {"reject", 1, 0, Type::reject, 0, 1},
        {"verifyFailed", 12, 0, std::nullopt, 0, 0},
        {"none", 0, 0, std::nullopt, 0, 0},
    };
    for (const auto& c : replays) {
        SCOPED_TRACE(c.action);
        ZVBytes id = stage(seed++, {{"a", "a"}});
        auto replayed = live(id);
        {
            std::lock_guard<std::recursive_mutex> guard(side.bridge->manifestLock());
            replayed->replayAction = c.action;
            replayed->reason = c.reason;
            replayed->peerReason = c.peerReason;
        }
        const size_t before = side.sent->size();
        EXPECT_TRUE(side.bridge->replayPendingAction(replayed));
        if (!c.sent) {
            EXPECT_EQ(side.sent->size(), before);
            continue;
        }
        EXPECT_EQ(lastSent().type, *c.sent);
        EXPECT_EQ(lastSent().flags, c.flags);
        EXPECT_EQ(lastSent().payload, reasonPayload(c.payloadReason));
    }

    // A transfer of folders only asks for no ranges: one accept stands for them.
    ZVBytes folders = requestID(seed++);
    ASSERT_TRUE(handle(manifestMessage(folders, 0, 1, ManifestEntry{"F", 0, true}, destination())));
    {
        std::lock_guard<std::recursive_mutex> guard(side.bridge->manifestLock());
        live(folders)->replayAction = "resumeRanges";
    }
    side.sent->clear();
    ASSERT_TRUE(side.bridge->replayPendingAction(live(folders)));
    ASSERT_EQ(side.sent->size(), 1u);
    EXPECT_EQ(lastSent().type, Type::accept);
}

// A full disk on which neither the failure of a transfer nor the removal of its staging can be
// recorded: its sender was told, so the transfer must never come back as live (nobody would ever
// answer its resume ranges), not after a reconnect of this process and not at the next start,
// also when its next chunk was being written while it failed. Once there is space, what it left
// goes.
TEST_F(TransferReceiver, AFailureThatCouldNotBeRecordedNeverComesBackAsLive) {
    const std::string content = randomText(3 * kTransferChunkBytes, 5);
    struct {
        const char* name;
        bool chunkBefore;  // a chunk was recorded before the failing one
        bool chunkBeside;  // the next chunk comes while the failure is being recorded
        bool restart;      // back at the next start, else after a reconnect
    } cases[] = {
        {"after a recorded chunk, back after a reconnect", true, false, false},
        {"after a recorded chunk, back at the next start", true, false, true},
        {"at the first chunk, back after a reconnect", false, false, false},
        {"at the first chunk, back at the next start", false, false, true},
        {"the next chunk written beside, back after a reconnect", true, true, false},
        {"the next chunk written beside, back at the next start", true, true, true},
    };
    uint8_t seed = 70;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZVBytes id = stage(seed++, {{"big", content}});
        const std::string staging = folder / ("home/.cache/Corvessa/transfers/" + side.bridge->transferKey(id));
        const uint64_t failing = c.chunkBefore ? 1 : 0;
        if (c.chunkBefore) {
            ASSERT_TRUE(sendChunk(id, 1, 0, content.substr(0, kTransferChunkBytes)));
        }
        // The staged file gets a second link, so the failing chunk's write is refused.
        const std::string part = staged(id, "big");
        if (!c.chunkBefore) {
            fs::create_directories(fs::path(part).parent_path());
            writeFile(part, "");
            fs::permissions(part, fs::perms::owner_read | fs::perms::owner_write);
        }
        fs::create_hard_link(part, folder / ("second-link-" + std::to_string(seed)));

        side.journal->refuseWrites = true;
        side.journal->refuseRetirements = true;
        int refused = 0;
        side.journal->whenRefused = [&] {
            // The failure's second try, after its staged data was given back.
            if (++refused == 2 && c.chunkBeside)
                sendChunk(id, 1, (failing + 1) * kTransferChunkBytes,
                          content.substr((failing + 1) * kTransferChunkBytes, kTransferChunkBytes));
        };
        EXPECT_TRUE(sendChunk(id, 1, failing * kTransferChunkBytes,
                              content.substr(failing * kTransferChunkBytes, kTransferChunkBytes)));
        side.journal->whenRefused = nullptr;
        EXPECT_EQ(sentOf(Type::reject).back().transferID, id);
        EXPECT_EQ(side.progress->back().state, ZVMacTransferState::failed);
        EXPECT_FALSE(live(id));
        // Nothing of the failure was recorded: the record still says what it said before.
        auto records = side.journal->listRecords("controller-1");
        auto stored = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.transferID == id; });
        ASSERT_NE(stored, records.end());
        EXPECT_EQ(decodeJournalTransfer(stored->plaintext)->state.durableState, State::transferring);

        // Back while the disk is still full, and again once there is space.
        for (bool space : {false, true}) {
            SCOPED_TRACE(space ? "with space" : "still full");
            if (c.restart) {
                side = BridgeUnderTest::make(ZVMacFileRole::host, folder / "home", "controller-1");
            } else {
                std::lock_guard<std::recursive_mutex> guard(side.bridge->lock());
                side.bridge->suspendForReconnect();
            }
            side.journal->refuseWrites = !space;
            side.journal->refuseRetirements = !space;
            side.sent->clear();
            {
                std::lock_guard<std::recursive_mutex> guard(side.bridge->lock());
                side.bridge->resumeFromJournal();
            }
            EXPECT_FALSE(live(id));
            std::vector<Type> told;
            for (const auto& message : side.sentMessages())
                if (message.transferID == id) told.push_back(message.type);
            // Its ranges would never be answered; the peer hears that it is over instead.
            EXPECT_EQ(told, std::vector<Type>{Type::cancel});
            EXPECT_FALSE(fs::exists(staging));
        }
        records = side.journal->listRecords("controller-1");
        EXPECT_TRUE(std::none_of(records.begin(), records.end(), [&](const auto& r) { return r.transferID == id; }));
    }
}

// The file work may have had no room for an entry when it arrived while later ones found room:
// an entry ahead of its turn is left undelivered (its peer offers it again), nothing is refused,
// and the transfer goes on once the entries before it have come.
TEST_F(TransferReceiver, ManifestEntriesAheadOfTheirTurnWaitForTheOnesBefore) {
    ZVBytes id = requestID(90);
    const std::vector<std::string> contents = {"aa", "bbb", "c"};
    const uint32_t count = uint32_t(contents.size() + 1);
    auto entry = [&](uint32_t index) {
        const std::string& content = contents[index - 1];
        return manifestMessage(id, index, count,
                               ManifestEntry{"F/" + std::to_string(index), content.size(), false, sha256Of(content)});
    };
    ASSERT_TRUE(handle(manifestMessage(id, 0, count, ManifestEntry{"F", 0, true}, destination())));
    side.sent->clear();
    EXPECT_FALSE(handle(entry(3)));
    EXPECT_FALSE(handle(entry(2)));
    EXPECT_TRUE(side.sent->empty());
    for (uint32_t index = 1; index < count; ++index) EXPECT_TRUE(handle(entry(index))) << index;
    ASSERT_FALSE(side.sent->empty());
    EXPECT_EQ(lastSent().type, Type::accept);
    for (uint32_t index = 1; index < count; ++index) sendFile(id, index, contents[index - 1]);
    for (uint32_t index = 1; index < count; ++index)
        EXPECT_EQ(readFile(staged(id, std::to_string(index))), contents[index - 1]) << index;
}

TEST_F(TransferReceiver, KeepBothNames) {
    writeFile(destination() + "/photo (2).jpg", "");
    struct {
        const char* name;
        std::set<std::string> taken;
        std::optional<std::string> kept;
    } cases[] = {
        {"a.tar.gz", {}, "a.tar (2).gz"},
        {".bashrc", {}, ".bashrc (2)"},
        {"notes.", {}, "notes. (2)"},
        {"notes", {}, "notes (2)"},
        {"my.folder", {}, "my (2).folder"},
        {"photo.jpg", {}, "photo (3).jpg"},                 // (2) exists at the destination
        {"report.pdf", {"report (2).pdf"}, "report (3).pdf"},  // (2) is another entry's name
    };
    for (const auto& c : cases)
        EXPECT_EQ(side.bridge->keepBothName(c.name, destination(), c.taken), c.kept) << c.name;
}

TEST_F(TransferReceiver, RepeatedDecisionsReplayThePendingAction) {
    writeFile(destination() + "/F", "in the way");
    ZVBytes id = stage(40, {{"a.txt", "a"}}, Type::conflict);
    ZVBytes decision = Wire().u32(0).u32(2).u32(0);
    ASSERT_TRUE(handle(44, id, decision));
    EXPECT_EQ(lastSent().type, Type::accept);
    EXPECT_EQ(live(id)->entries[0].relativePath, "F (2)");
    EXPECT_EQ(live(id)->entries[1].relativePath, "F (2)/a.txt");
    EXPECT_EQ(live(id)->entries[1].manifestPath, "F/a.txt");

    const size_t before = side.sent->size();
    ASSERT_TRUE(handle(44, id, decision));  // the same decision again: the accept again
    EXPECT_EQ(side.sent->size(), before + 1);
    EXPECT_EQ(lastSent().type, Type::accept);
    EXPECT_TRUE(handle(44, id, Wire().u32(0).u32(1).u32(0)));  // another decision: nothing
    EXPECT_EQ(side.sent->size(), before + 1);
    EXPECT_EQ(live(id)->entries[0].relativePath, "F (2)");
}

TEST(TransferDecisionsOnTheController, AreRefusedOnce) {
    ::testing::internal::CaptureStderr();
    TemporaryFolder folder;
    auto side = BridgeUnderTest::make(ZVMacFileRole::controller, folder / "home", "host-1");
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(side.bridge->handleMessage(fileMessageBytes(44, requestID(uint8_t(i)), Wire().u32(0).u32(1).u32(0)),
                                               std::nullopt));
    std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(errors, "ZV_FILE_CONTROLLER_REFUSED type=44\n");
    EXPECT_TRUE(side.sent->empty());
}

}  // namespace
}  // namespace corvessa
