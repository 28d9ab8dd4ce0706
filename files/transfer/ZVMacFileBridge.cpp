#include "files/transfer/ZVMacFileBridge.h"

#include <stdexcept>

#include "platform/Uuid.h"

namespace corvessa {

std::shared_ptr<ZVMacFileBridge> ZVMacFileBridge::create(Configuration configuration) {
    if (!configuration.filesystem) throw std::invalid_argument("a file bridge needs a file system");
    return std::shared_ptr<ZVMacFileBridge>(new ZVMacFileBridge(std::move(configuration)));
}

ZVMacFileBridge::ZVMacFileBridge(Configuration configuration)
    : role_(configuration.role),
      filesystem_(std::move(configuration.filesystem)),
      send_(std::move(configuration.send)),
      sendBatch_(std::move(configuration.sendBatch)),
      contextKey_("com.corvessa.file-work." + platform::newUuidText()),
      executor_(MacFileTransferExecutor::create(2, 64, 8'388'608)),
      peerIdentity_(configuration.peerIdentity),
      sessionEpoch_(platform::newUuidText()) {
    if (!configuration.peerIdentity.empty()) desiredPeer_ = configuration.peerIdentity;
}

void ZVMacFileBridge::tick() { scheduleClipboardCancellationRetries(); }

void ZVMacFileBridge::handleDisconnect() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        suspendForReconnect();
    }
    failPendingFetches("The connection closed before the item arrived.");
    adoptDesiredPeer();
}

void ZVMacFileBridge::adoptDesiredPeer() {
    std::lock_guard<std::mutex> guard(peerLock_);
    if (!desiredPeer_ || *desiredPeer_ == peerIdentity_) return;
    // Transfers of another peer never continue under the new one.
    sessionEpoch_ = platform::newUuidText();
    peerIdentity_ = *desiredPeer_;
}

std::string ZVMacFileBridge::peerIdentity() const {
    std::lock_guard<std::mutex> guard(peerLock_);
    return peerIdentity_;
}

bool ZVMacFileBridge::submitFileControlCommand(std::string_view line) {
    // Without the transfer engine there is no transfer a control line could name.
    if (!line.starts_with("ZV_FILE_CONTROL")) return false;
    return false;
}

bool ZVMacFileBridge::setDesiredPeer(const std::string& identity) {
    if (identity.empty() || identity.size() > 256) return false;
    std::lock_guard<std::mutex> guard(peerLock_);
    desiredPeer_ = identity;
    return true;
}

std::optional<std::string> ZVMacFileBridge::desiredPeer() const {
    std::lock_guard<std::mutex> guard(peerLock_);
    return desiredPeer_;
}

void ZVMacFileBridge::scheduleClipboardCancellationRetries() {
    // No clipboard offer can be pending a cancellation before the transfer engine exists.
}

void ZVMacFileBridge::suspendForReconnect() {
    // No live transfer to checkpoint yet.
}

void ZVMacFileBridge::failPendingFetches(const std::string&) {
    // No fetch can be waiting yet.
}

}  // namespace corvessa
