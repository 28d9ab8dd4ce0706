// Construction, the peer and its session epoch, the periodic tick and the parent's control lines.
#include "files/transfer/ZVMacFileBridge.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <stdexcept>

#include "files/storage/ZVMacTransferJournal.h"
#include "files/storage/ZVRootedPaths.h"
#include "files/transfer/ZVFileMessageMasks.h"
#include "files/transfer/ZVMacFileControlCommand.h"
#include "files/transfer/ZVMacTransferCheckpoint.h"
#include "platform/Clock.h"
#include "platform/Crypto.h"
#include "platform/FileSystem.h"
#include "platform/ThreadDictionary.h"
#include "platform/Uuid.h"

namespace corvessa {

namespace {

constexpr int32_t kEACCES = 13;

// In the user's downloads folder, wherever the desktop keeps it (resolved, so a relocated folder
// reached through a link is the folder itself).
std::string defaultReceiveRoot() {
    auto downloads = platform::standardFolder(platform::StandardFolder::downloads);
    if (!downloads || downloads->empty()) return {};
    return (*downloads == "/" ? "" : *downloads) + "/Corvessa";
}

std::string defaultStagingRoot() {
    auto caches = platform::userFolder(platform::UserFolder::caches);
    return caches ? (*caches == "/" ? "" : *caches) + "/Corvessa/transfers" : std::string();
}

}  // namespace

uint64_t defaultTransferClock() { return platform::uptimeNanoseconds(); }

std::optional<uint64_t> defaultAvailableCapacity(const std::string& path) {
    auto capacity = platform::volumeCapacity(path);
    if (!capacity) return std::nullopt;
    return capacity->freeBytes;
}

std::shared_ptr<ZVMacFileBridge> ZVMacFileBridge::create(Configuration configuration) {
    if (!configuration.filesystem) throw std::invalid_argument("a file bridge needs a file system");
    return std::shared_ptr<ZVMacFileBridge>(new ZVMacFileBridge(std::move(configuration)));
}

ZVMacFileBridge::ZVMacFileBridge(Configuration configuration)
    : role_(configuration.role),
      filesystem_(std::move(configuration.filesystem)),
      send_(std::move(configuration.send)),
      sendBatch_(std::move(configuration.sendBatch)),
      roomFor_(std::move(configuration.roomFor)),
      drop_(std::move(configuration.drop)),
      dropCheck_(std::move(configuration.dropCheck)),
      receiveRoot_(configuration.receiveRoot.empty() ? defaultReceiveRoot() : configuration.receiveRoot),
      stagingRoot_(configuration.stagingRoot.empty() ? defaultStagingRoot() : configuration.stagingRoot),
      journal_(configuration.journal ? configuration.journal : makeTransferJournal()),
      availableCapacity_(configuration.availableCapacity ? configuration.availableCapacity
                                                         : AvailableCapacity(defaultAvailableCapacity)),
      clock_(configuration.nowNanoseconds ? configuration.nowNanoseconds : Clock(defaultTransferClock)),
      transactionBoundary_(std::move(configuration.transactionBoundary)),
      allowsPeerFileAccess_(std::move(configuration.allowsPeerFileAccess)),
      contextKey_("com.corvessa.file-work." + platform::newUuidText()),
      executor_(MacFileTransferExecutor::create(2, 64, 8'388'608)),
      clipboardOrigin_(platform::secureRandomBytes(16)),
      desiredPeerIdentity_(configuration.peerIdentity),
      peerIdentity_(configuration.peerIdentity),
      sessionEpoch_(platform::newUuidText()) {}

ZVMacFileBridge::~ZVMacFileBridge() = default;

// --- the peer ------------------------------------------------------------------------------------

bool ZVMacFileBridge::setDesiredPeer(const std::string& identity) {
    if (identity.empty() || identity.size() > 256 || containsControlByte(identity)) return false;
    {
        std::lock_guard<std::mutex> guard(desiredPeerLock_);
        desiredPeerIdentity_ = identity;
    }
    // Work of the old peer stops here; the change itself runs once the running work is done.
    std::weak_ptr<ZVMacFileBridge> weak = weak_from_this();
    // The barrier runs outside the deactivated items' context, so it may still park transfers.
    executor_->deactivate([weak](const MacFileTransferContext&) {
        if (auto bridge = weak.lock()) bridge->applyDesiredPeerChange();
        return true;
    });
    return true;
}

void ZVMacFileBridge::applyDesiredPeerChange() {
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        suspendForReconnect();
    }
    failPendingFetches("The remote peer changed before the item arrived.");
    adoptDesiredPeer();
}

std::optional<std::string> ZVMacFileBridge::desiredPeer() const {
    std::lock_guard<std::mutex> guard(desiredPeerLock_);
    if (desiredPeerIdentity_.empty()) return std::nullopt;
    return desiredPeerIdentity_;
}

std::string ZVMacFileBridge::peerIdentity() const {
    std::lock_guard<std::mutex> guard(peerLock_);
    return peerIdentity_;
}

std::string ZVMacFileBridge::sessionEpoch() const {
    std::lock_guard<std::mutex> guard(peerLock_);
    return sessionEpoch_;
}

bool ZVMacFileBridge::capabilitiesAdvertised() const {
    std::lock_guard<std::mutex> guard(peerLock_);
    return capabilitiesAdvertised_;
}

ZVFileRootStyle ZVMacFileBridge::peerRootStyle() const {
    std::lock_guard<std::mutex> guard(peerLock_);
    return peerRootStyle_;
}

void ZVMacFileBridge::beginNewSessionEpoch() {
    retryRecords.removeAll();
    receipts.removeAll();
    std::lock_guard<std::mutex> guard(peerLock_);
    sessionEpoch_ = platform::newUuidText();
}

void ZVMacFileBridge::adoptDesiredPeer() {
    std::string desired;
    {
        std::lock_guard<std::mutex> guard(desiredPeerLock_);
        desired = desiredPeerIdentity_;
    }
    if (desired != peerIdentity()) beginNewSessionEpoch();
    std::lock_guard<std::mutex> guard(peerLock_);
    peerIdentity_ = desired;
    capabilitiesAdvertised_ = false;
    peerRootStyle_ = ZVFileRootStyle::unknown;
}

void ZVMacFileBridge::handleDisconnect() {
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        suspendForReconnect();
    }
    failPendingFetches("The connection closed before the item arrived.");
    adoptDesiredPeer();
}

void ZVMacFileBridge::failPendingFetches(const std::string& message) {
    for (auto& [key, completion] : fetchCompletions.takeAll()) {
        if (completion) completion(ZVFileTransferError{message, std::nullopt});
    }
}

// --- periodic work -------------------------------------------------------------------------------

void ZVMacFileBridge::tick() {
    scheduleClipboardCancellationRetries();
    expireDragSelectionRequest();
    expireStalledIncomingDrags();
    expireUnansweredDrops();
    {
        // A transfer the full channel refused tries again at every tick, room or not.
        std::lock_guard<std::mutex> guard(awaitingRoomLock_);
        awaitingRoom_.clear();
    }
    // Only outgoing transfers get a sending item: an incoming transfer's would send nothing, and
    // queued between its chunks' works it would keep the chunks behind it from running beside
    // one that the disk holds up.
    tickSending();
}

void ZVMacFileBridge::tickSending() {
    ++ticks_;
    std::vector<ZVBytes> awaitingRoom;
    {
        std::lock_guard<std::mutex> guard(awaitingRoomLock_);
        awaitingRoom = awaitingRoom_;
    }
    for (const auto& session : transfers.snapshot()) {
        // Only what has something to send: between ticks an incoming transfer's item would only
        // stand between its chunks' works, which run beside each other only when nothing else
        // of the transfer waits.
        if (!session->outgoing) continue;
        // Refused for want of room: the channel's room signal queues its item.
        if (std::find(awaitingRoom.begin(), awaitingRoom.end(), session->id) != awaitingRoom.end()) continue;
        // A drag export sends only the ranges asked of it, each from its request's own work:
        // a sending item would only hold up those serves, which run one at a time.
        {
            std::lock_guard<std::recursive_mutex> guard(manifestLock_);
            if (session->exactDrag) continue;
        }
        if (!submitSending(session->id, true)) break;  // the executor is inactive or full: the next tick tries again
    }
}

void ZVMacFileBridge::channelHasRoom() {
    // Called on the thread that pumps the channel, which may be a worker inside a send: only
    // the leaf lock and the executor's submission are taken here.
    ++roomSignals_;
    std::vector<ZVBytes> refused;
    {
        std::lock_guard<std::mutex> guard(awaitingRoomLock_);
        refused.swap(awaitingRoom_);
    }
    for (const auto& id : refused) {
        if (!submitSending(id, true)) break;  // the next tick sends it
    }
}

bool ZVMacFileBridge::submitSending(const ZVBytes& transferID, bool continuesTick, bool coalesced) {
    std::weak_ptr<ZVMacFileBridge> weak = weak_from_this();
    // One waiting or running sending item per transfer at most, but for a successor queued by
    // an item that gave way.
    return executor_->submitWork(transferID, 0, coalesced,
                                 [weak, id = transferID, continuesTick](const MacFileTransferContext& context) {
                                     auto bridge = weak.lock();
                                     if (!bridge) return true;
                                     platform::ThreadDictionary::Scoped scoped(bridge->contextKey(), context);
                                     bridge->sendChunks(id, continuesTick);
                                     return true;
                                 });
}

// --- the parent's control lines ------------------------------------------------------------------

bool ZVMacFileBridge::submitFileControlCommand(std::string_view line) {
    auto id = fileControlTransferID(line);
    if (!id) return false;
    std::weak_ptr<ZVMacFileBridge> weak = weak_from_this();
    return executor_->submitWork(*id, int64_t(line.size()), false,
                                 [weak, text = std::string(line)](const MacFileTransferContext& context) {
                                     auto bridge = weak.lock();
                                     if (!bridge) return true;
                                     platform::ThreadDictionary::Scoped scoped(bridge->contextKey(), context);
                                     return bridge->handleFileControlCommand(text);
                                 });
}

void ZVMacFileBridge::endTransferDroppedByGate(ZVByteView message) {
    auto header = peekFileMessageHeader(message);
    if (!header) return;
    ZVBytes id(message.begin() + 20, message.begin() + 20 + ZVFileMessage::transferIDBytes);
    const std::string key = transferKey(id);
    if (!transfers.contains(key) && !incomingDrags.contains(key)) return;
    static const char prefix[] = "gate-refused";
    ZVBytes workKey(prefix, prefix + sizeof(prefix) - 1);
    workKey.insert(workKey.end(), id.begin(), id.end());
    std::weak_ptr<ZVMacFileBridge> weak = weak_from_this();
    executor_->submitWork(workKey, 0, true, [weak, id](const MacFileTransferContext& context) {
        auto bridge = weak.lock();
        if (!bridge) return true;
        platform::ThreadDictionary::Scoped scoped(bridge->contextKey(), context);
        bridge->endRefusedTransfer(id);
        return true;
    });
}

void ZVMacFileBridge::endRefusedTransfer(const ZVBytes& transferID) {
    std::unique_lock<std::recursive_mutex> held(lock_);
    const std::string key = transferKey(transferID);
    if (auto drag = incomingDrags.lookup(key).value_or(nullptr)) {
        finishIncomingDrag(drag, false, ZVFileReason::accessDenied);
    } else if (SessionPointer live = transfers.lookup(key).value_or(nullptr)) {
        if (snapshot(live)->exactDrag) {
            unregisterTransfer(key);
            {
                std::lock_guard<std::recursive_mutex> manifestGuard(manifestLock_);
                live->peerReason = uint32_t(ZVFileReason::accessDenied);
            }
            publishTransferState(live, ZVMacTransferState::failed);
            sendDragExportCancel(transferID, ZVFileReason::accessDenied);
        } else {
            rejectTransfer(live, kEACCES, uint32_t(ZVFileReason::accessDenied));
        }
    }
    deliverCompletedDrags(held);
}

bool ZVMacFileBridge::handleFileControlCommand(std::string_view line) {
    auto command = parseFileControlCommand(line);
    if (!command) return false;
    using Action = ZVMacFileControlCommand::Action;
    switch (command->action) {
        case Action::pause: return pauseTransfer(command->transferID);
        case Action::resume: return resumeTransfer(command->transferID);
        case Action::cancel: return cancelTransfer(command->transferID);
        case Action::retry: return retryTransfer(command->transferID).has_value();
        case Action::conflict:
            return sendConflictDecision(ZVMacTransferConflict{command->transferID, command->entryIndex, ""},
                                        command->decision, command->applyToAll);
    }
    return false;
}

// --- sessions ------------------------------------------------------------------------------------

ZVMacFileBridge::SessionPointer ZVMacFileBridge::makeSession(ZVBytes id, bool outgoing) const {
    std::lock_guard<std::mutex> guard(peerLock_);
    return std::make_shared<Session>(std::move(id), outgoing, peerIdentity_, sessionEpoch_, sessionEpoch_);
}

}  // namespace corvessa
