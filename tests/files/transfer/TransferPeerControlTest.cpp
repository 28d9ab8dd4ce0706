// The peer's small control messages on a transfer the host has staged and accepted, handed to
// the bridge's handler as the dispatcher does: pause, resume, cancel, reject and the final
// acknowledgement, what each changes on disk and in the journal, and what is answered. Also
// what a handler consumes because no later offer could change the outcome.
#include <gtest/gtest.h>

#include <filesystem>

#include "TransferTestSupport.h"
#include "files/transfer/ZVMacTransferCheckpoint.h"

namespace corvessa {
namespace {

namespace fs = std::filesystem;
using namespace corvessa::testing;
using Type = ZVFileMessageType;
using State = PeerTransferSession::State;

class TransferPeerControl : public ::testing::Test {
protected:
    TransferPeerControl() : side(BridgeUnderTest::make(ZVMacFileRole::host, folder / "home", "controller-1")) {
        fs::create_directories(folder / "home/Documents");
    }

    // Stages an offer of one folder and one file and lets the host accept it.
    ZVBytes stageAcceptedTransfer(uint8_t seed) {
        ZVBytes id = requestID(seed);
        ManifestEntry folderEntry{"Stuff", 0, true}, file{"Stuff/data.bin", 300000, false, ZVBytes(32, 1)};
        EXPECT_TRUE(handle(manifestMessage(id, 0, 2, folderEntry, folder / "home/Documents")));
        EXPECT_TRUE(handle(manifestMessage(id, 1, 2, file)));
        EXPECT_EQ(lastSent().type, Type::accept);
        return id;
    }
    bool handle(const ZVBytes& message) { return side.bridge->handleMessage(message, std::nullopt); }
    bool handle(uint16_t type, const ZVBytes& id, const ZVBytes& payload, uint32_t flags = 0) {
        ZVBytes message = fileMessageBytes(type, id, payload);
        message[8] = uint8_t(flags);
        message[11] = uint8_t(flags >> 24);
        return handle(message);
    }
    ZVFileMessage lastSent() const { return side.sentMessages().back(); }
    std::string stagingOf(const ZVBytes& id) const {
        return folder / ("home/.cache/Corvessa/transfers/" + side.bridge->transferKey(id));
    }
    std::optional<ZVMacJournalTransfer> record(const ZVBytes& id) const {
        for (const auto& stored : side.journal->listRecords("controller-1"))
            if (stored.transferID == id) return decodeJournalTransfer(stored.plaintext);
        return std::nullopt;
    }

    TemporaryFolder folder;
    BridgeUnderTest side;
};

TEST_F(TransferPeerControl, PauseAndResumeAreCheckpointedAndPublished) {
    ZVBytes id = stageAcceptedTransfer(1);
    side.progress->clear();
    EXPECT_TRUE(handle(15, id, {}));
    EXPECT_EQ(record(id)->state.durableState, State::paused);
    EXPECT_EQ(record(id)->state.resumeState, State::transferring);
    EXPECT_EQ(record(id)->state.replayAction, "pause");
    EXPECT_TRUE(handle(15, id, {}));  // again: the state to return to is kept
    EXPECT_EQ(record(id)->state.resumeState, State::transferring);
    EXPECT_TRUE(handle(16, id, {}));
    EXPECT_EQ(record(id)->state.durableState, State::transferring);
    EXPECT_FALSE(record(id)->state.paused);
    EXPECT_EQ(record(id)->state.replayAction, "resume");
    ASSERT_EQ(side.progress->size(), 3u);
    EXPECT_EQ((*side.progress)[0].state, ZVMacTransferState::paused);
    EXPECT_EQ((*side.progress)[2].state, ZVMacTransferState::transferring);

    // Nothing any later offer could change is left for the channel to offer again.
    const size_t sent = side.sent->size();
    struct {
        const char* name;
        uint16_t type;
        ZVBytes id, payload;
    } consumed[] = {
        {"a pause with a payload", 15, id, {1}},
        {"a pause of an unknown transfer", 15, requestID(99), {}},
        {"a resume of an unknown transfer", 16, requestID(99), {}},
        {"hello", 1, id, {}},
        {"operation progress", 41, id, {}},
        {"transfer limit", 45, id, {}},
        {"transfer metrics", 46, id, {}},
        {"received progress", 55, id, {}},
        {"a reject of an unknown transfer", 12, requestID(99), reasonPayload(3)},
        {"a final acknowledgement of an unknown transfer", 56, requestID(99), {}},
    };
    for (const auto& c : consumed) EXPECT_TRUE(handle(c.type, c.id, c.payload)) << c.name;
    EXPECT_EQ(side.sent->size(), sent);
    EXPECT_EQ(record(id)->state.durableState, State::transferring);

    // A checkpoint that cannot be written leaves the message to be offered again.
    side.journal->refuseWrites = true;
    EXPECT_FALSE(handle(15, id, {}));
    side.journal->refuseWrites = false;
    EXPECT_EQ(side.bridge->lookupTransfer(id)->durableState, State::transferring);
}

TEST_F(TransferPeerControl, CancelsAreAcknowledgedAndEndTheTransfer) {
    ZVBytes id = stageAcceptedTransfer(2);
    ASSERT_TRUE(fs::exists(stagingOf(id)));
    EXPECT_TRUE(handle(17, id, reasonPayload(9)));
    auto ack = lastSent();
    EXPECT_EQ(ack.type, Type::cancel);
    EXPECT_EQ(ack.flags, 0x80000000u);
    EXPECT_EQ(ack.payload, reasonPayload(9));
    EXPECT_FALSE(fs::exists(stagingOf(id)));
    EXPECT_FALSE(side.bridge->lookupTransfer(id));
    EXPECT_FALSE(record(id).has_value());  // the record went with the staging
    EXPECT_EQ(side.progress->back().state, ZVMacTransferState::cancelled);
    EXPECT_EQ(side.progress->back().reason, 9u);  // the peer's reason

    // An acknowledgement is never answered; an unknown transfer is acknowledged all the same.
    const size_t sent = side.sent->size();
    EXPECT_TRUE(handle(17, requestID(50), reasonPayload(9), 0x80000000));
    EXPECT_EQ(side.sent->size(), sent);
    EXPECT_TRUE(handle(17, requestID(50), reasonPayload(13)));
    EXPECT_EQ(lastSent().transferID, requestID(50));
    EXPECT_EQ(lastSent().flags, 0x80000000u);
    EXPECT_EQ(lastSent().payload, reasonPayload(13));

    // Cancelled with another reason, the transfer fails with it.
    ZVBytes failing = stageAcceptedTransfer(3);
    EXPECT_TRUE(handle(17, failing, reasonPayload(13)));
    EXPECT_EQ(side.progress->back().state, ZVMacTransferState::failed);
    EXPECT_EQ(side.progress->back().reason, 13u);
    EXPECT_EQ(side.progress->back().error, 5);
}

TEST_F(TransferPeerControl, RejectsAndBadFinalAcknowledgements) {
    ZVBytes rejected = stageAcceptedTransfer(4);
    EXPECT_TRUE(handle(12, rejected, reasonPayload(3)));
    EXPECT_FALSE(side.bridge->lookupTransfer(rejected));
    EXPECT_FALSE(fs::exists(stagingOf(rejected)));
    EXPECT_EQ(side.progress->back().state, ZVMacTransferState::failed);
    EXPECT_EQ(side.progress->back().reason, 3u);
    auto stored = record(rejected);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->state.durableState, State::failed);
    EXPECT_EQ(stored->state.peerReason, 3u);

    // A final acknowledgement before the receipt, or one with a payload, is a protocol error.
    for (const ZVBytes& payload : {ZVBytes{}, ZVBytes{1}}) {
        ZVBytes id = stageAcceptedTransfer(uint8_t(5 + payload.size()));
        EXPECT_TRUE(handle(56, id, payload));
        EXPECT_EQ(lastSent().type, Type::reject);
        EXPECT_EQ(lastSent().payload, reasonPayload(11));
        EXPECT_FALSE(side.bridge->lookupTransfer(id));
        EXPECT_FALSE(record(id).has_value());
    }

    // A transfer whose commit holds a plan is the commit's: a reject leaves it running.
    ZVBytes committing = stageAcceptedTransfer(8);
    auto live = side.bridge->lookupTransfer(committing);
    {
        std::lock_guard<std::recursive_mutex> guard(side.bridge->manifestLock());
        live->transactionPlan = ZVBytes{1};
    }
    EXPECT_FALSE(handle(12, committing, reasonPayload(3)));
    EXPECT_FALSE(handle(17, committing, reasonPayload(9)));
    EXPECT_EQ(side.bridge->lookupTransfer(committing), live);
    EXPECT_EQ(live->durableState, State::transferring);
}

TEST_F(TransferPeerControl, PublishedReasons) {
    struct Case {
        const char* name;
        ZVMacTransferState state;
        uint32_t reason, peerReason, published;
    } cases[] = {
        {"own unspecified", ZVMacTransferState::failed, 1, 0, 0},
        {"own cancelled", ZVMacTransferState::cancelled, 9, 0, 0},
        {"own disk full", ZVMacTransferState::failed, 3, 0, 3},
        {"the peer's wins", ZVMacTransferState::failed, 3, 12, 12},
        {"not for a running transfer", ZVMacTransferState::transferring, 3, 12, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = side.bridge->makeSession(requestID(1), true);
        session->entries = {ZVMacTransferEntry::make("a", std::nullopt, 100, 0, false, ZVBytes(32))};
        session->reason = c.reason;
        session->peerReason = c.peerReason;
        side.bridge->publishTransferState(session, c.state);
        EXPECT_EQ(side.progress->back().reason, c.published);
        EXPECT_EQ(side.progress->back().etaSeconds, kUnknownEta);  // the first publication has no rate
    }
    auto done = side.bridge->makeSession(requestID(2), true);
    done->entries = {ZVMacTransferEntry::make("a", std::nullopt, 100, 0, false, ZVBytes(32))};
    side.bridge->publishTransferState(done, ZVMacTransferState::completed);
    EXPECT_EQ(side.progress->back().etaSeconds, 0u);
    EXPECT_EQ(side.progress->back().completedBytes, 0u);
    EXPECT_EQ(side.progress->back().totalBytes, 100u);
}

TEST_F(TransferPeerControl, ControlLinesQueueOnlyWhileTheExecutorTakesWork) {
    const std::string id = "000102030405060708090a0b0c0d0e0f";
    EXPECT_FALSE(side.bridge->submitFileControlCommand("ZV_FILE_CONTROL pause 0001"));
    EXPECT_FALSE(side.bridge->submitFileControlCommand("ZV_FILE_CONTROL pause " + id + " " + std::string(1000, 'x')));
    EXPECT_TRUE(side.bridge->submitFileControlCommand("ZV_FILE_CONTROL pause " + id));
    side.bridge->transferExecutor()->deactivate({});
    EXPECT_FALSE(side.bridge->submitFileControlCommand("ZV_FILE_CONTROL pause " + id));
}

}  // namespace
}  // namespace corvessa
