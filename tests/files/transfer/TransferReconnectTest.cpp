// A reconnect as the programs make it, on both bridges of a real loopback link: the executor is
// deactivated with the disconnect step (which parks every live transfer) and reactivated at once
// with the resume step, while work of the transfer is still running on both sides. The park must
// come first and the resume after it: a transfer parked behind its own resume would wait for ever.
// Only what the host had not acknowledged travels again.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>

#include "TransferTestSupport.h"
#include "common/LittleEndian.h"

namespace corvessa {
namespace {

namespace fs = std::filesystem;
using namespace corvessa::testing;
using Role = ZVMacFileRole;
using S = ZVMacTransferState;

// A work item that holds its transfer's place on the executor until released.
class HeldWork {
public:
    MacFileTransferExecutor::Work work() {
        return [this](const MacFileTransferContext&) {
            std::unique_lock<std::mutex> guard(mutex_);
            started_ = true;
            changed_.notify_all();
            changed_.wait(guard, [&] { return released_; });
            return true;
        };
    }
    bool waitStarted() {
        std::unique_lock<std::mutex> guard(mutex_);
        return changed_.wait_for(guard, FileSessionSide::patience, [&] { return started_; });
    }
    void release() {
        std::lock_guard<std::mutex> guard(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool started_ = false;
    bool released_ = false;
};

size_t count(const std::vector<S>& states, S state) { return size_t(std::count(states.begin(), states.end(), state)); }

TEST(TransferReconnect, TheParkRunsBeforeTheResumeWhileTheTransfersWorkIsStillRunning) {
    TransferPair transfer;
    const std::string source = transfer.home(Role::controller) + "/large.bin";
    const std::string destination = transfer.home(Role::host) + "/Incoming";
    fs::create_directories(destination);
    writeRandomFile(source, 40 * kTransferChunkBytes + 5, 27);
    transfer.pair();

    // What the host acknowledged before the reconnect, and the chunks the controller sends after
    // it: none of those may be one it had acknowledged. The sends are taken from what the
    // controller's bridge hands its channel: the host's channel sees every chunk offered at least
    // twice (its first offer is queued and declined, the repeat answered from the outcome), so a
    // repeat of a chunk sent once before the reconnect can reach the host after it.
    std::mutex seenLock;
    bool reconnecting = false;
    std::set<uint64_t> acknowledged;
    transfer.controller().setDeliveryFilter([&](const ZVFileMessage& message) {
        if (message.type != ZVFileMessageType::chunkAck || message.payload.size() != 24) return true;
        const uint64_t contiguous = loadLE64(message.payload.data() + 8) / kTransferChunkBytes;
        const uint64_t bitmap = loadLE64(message.payload.data() + 16);
        std::lock_guard<std::mutex> guard(seenLock);
        if (reconnecting) return true;
        for (uint64_t chunk = 0; chunk < contiguous; ++chunk) acknowledged.insert(chunk);
        for (uint64_t bit = 0; bit < 64; ++bit)
            if ((bitmap >> bit) & 1) acknowledged.insert(contiguous + bit);
        return true;
    });

    auto id = transfer.controller().bridge()->startOutgoingTransfer({source}, destination, false);
    ASSERT_TRUE(id);
    // Into the data phase: chunks are on their way and acknowledged.
    ASSERT_TRUE(transfer.controller().waitUntil([&] {
        for (const auto& progress : transfer.controller().progress())
            if (progress.state == S::transferring && progress.completedBytes > 0) return true;
        return false;
    }));

    // On each side an item of the transfer runs on; then the disconnect and the resume arrive
    // back to back, as a reconnect brings them.
    HeldWork held[2];
    const Role roles[2] = {Role::controller, Role::host};
    for (int i = 0; i < 2; ++i) {
        auto& executor = transfer.side(roles[i]).bridge()->transferExecutor();
        ASSERT_TRUE(executor->submitWork(*id, 0, false, held[i].work()));
        ASSERT_TRUE(held[i].waitStarted());
    }
    // The held item keeps the controller's chunk pass from running: nothing is being sent now.
    const size_t sentBefore = transfer.controller().sentFor(*id).size();
    {
        std::lock_guard<std::mutex> guard(seenLock);
        reconnecting = true;
    }
    for (Role role : roles) {
        auto bridge = transfer.side(role).bridge();
        bridge->transferExecutor()->deactivate(bridge->disconnectWork());
        EXPECT_TRUE(bridge->transferExecutor()->activate(bridge->resumeAfterReconnectWork()));
    }
    for (Role role : roles) EXPECT_EQ(count(transfer.side(role).statesOf(*id), S::waitingReconnect), 0u);
    for (auto& work : held) work.release();

    const auto within = FileSessionSide::patience * 2;
    ASSERT_TRUE(transfer.host().waitForState(*id, S::completed, within));
    ASSERT_TRUE(transfer.controller().waitForState(*id, S::completed, within));
    EXPECT_EQ(sha256Hex(destination + "/large.bin"), sha256Hex(source));
    for (Role role : roles) {
        SCOPED_TRACE(role == Role::host ? "host" : "controller");
        auto states = transfer.side(role).statesOf(*id);
        // Brought back from its checkpoint once, then on to the end.
        EXPECT_EQ(count(states, S::waitingReconnect), 1u);
        EXPECT_EQ(states.back(), S::completed);
    }
    EXPECT_TRUE(transfer.stagedFolders(Role::host).empty());
    const auto sent = transfer.controller().sentFor(*id);
    transfer.stop();
    std::lock_guard<std::mutex> guard(seenLock);
    EXPECT_FALSE(acknowledged.empty());
    ASSERT_GE(sent.size(), sentBefore);
    for (size_t i = sentBefore; i < sent.size(); ++i) {
        if (sent[i].type != ZVFileMessageType::chunk) continue;
        const uint64_t chunk = loadLE64(sent[i].payload.data() + 8) / kTransferChunkBytes;
        EXPECT_EQ(acknowledged.count(chunk), 0u) << "chunk " << chunk << " came again";
    }
}

}  // namespace
}  // namespace corvessa
