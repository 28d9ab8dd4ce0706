#include "files/transfer/ZVMacFileBridge.h"

namespace corvessa {

std::shared_ptr<ZVMacFileBridge> ZVMacFileBridge::create(ZVMacFileRole role) {
    return std::shared_ptr<ZVMacFileBridge>(new ZVMacFileBridge(role));
}

ZVMacFileBridge::ZVMacFileBridge(ZVMacFileRole role)
    : role_(role), executor_(MacFileTransferExecutor::create(2, 64, 8'388'608)) {}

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
