// What the second half of the transfer engine fills in: the data phase (chunks, verification,
// commit, completion), the parent's control of running transfers, conflicts, replay after a
// reconnect and fetch requests. Until then every message of that phase is consumed without
// effect, so that nothing waits behind it on the data channel, and every operation refuses.
#include "files/transfer/ZVMacFileBridge.h"

namespace corvessa {

bool ZVMacFileBridge::pauseTransfer(ZVByteView) { return false; }
bool ZVMacFileBridge::resumeTransfer(ZVByteView) { return false; }
bool ZVMacFileBridge::cancelTransfer(ZVByteView) { return false; }
std::optional<ZVBytes> ZVMacFileBridge::retryTransfer(ZVByteView) { return std::nullopt; }
bool ZVMacFileBridge::handleVerifyResult(const ZVFileMessage&) { return true; }
bool ZVMacFileBridge::persistMoveDeleteIntent(const SessionPointer&, const std::string&) { return false; }
bool ZVMacFileBridge::deleteMovedSources(const SessionPointer&) { return false; }
bool ZVMacFileBridge::receiveConflict(const ZVFileMessage&) { return true; }
bool ZVMacFileBridge::sendConflictDecision(const ZVMacTransferConflict&, ZVMacFileConflictDecision, bool) {
    return false;
}
bool ZVMacFileBridge::receiveConflictDecision(const ZVFileMessage&) { return true; }
bool ZVMacFileBridge::handleAccept(const ZVFileMessage&) { return true; }
void ZVMacFileBridge::sendChunks(ZVByteView) {}
bool ZVMacFileBridge::handleChunkAck(const ZVFileMessage&) { return true; }
bool ZVMacFileBridge::sendComplete(const SessionPointer&) { return false; }
ZVMacFileBridge::SessionPointer ZVMacFileBridge::failOutgoingTransfer(const SessionPointer&, int32_t,
                                                                      std::optional<ZVFileReason>) {
    return nullptr;
}
bool ZVMacFileBridge::receiveChunk(const ZVFileMessage&) { return true; }
bool ZVMacFileBridge::sendChunkAck(const Session&, size_t) { return false; }
bool ZVMacFileBridge::receiveComplete(const ZVFileMessage&) { return true; }
bool ZVMacFileBridge::verifyAndCommit(const SessionPointer&, const ZVBytes&) { return false; }
bool ZVMacFileBridge::releaseCommittedStaging(const SessionPointer&) { return true; }
bool ZVMacFileBridge::completeOutgoingTransfer(const SessionPointer&) { return false; }
bool ZVMacFileBridge::replayPendingAction(const SessionPointer&) { return true; }
bool ZVMacFileBridge::sendResumeRanges(const Session&) { return false; }
bool ZVMacFileBridge::receiveResumeRanges(const ZVFileMessage&) { return true; }
void ZVMacFileBridge::suspendForReconnect() {}
bool ZVMacFileBridge::resumeFromJournal() { return true; }
std::optional<ZVBytes> ZVMacFileBridge::requestRemoteItem(const std::vector<std::string>&, const std::string&, bool,
                                                          FetchCompletion) {
    return std::nullopt;
}
bool ZVMacFileBridge::handleFetchRequest(const ZVFileMessage&) { return true; }

}  // namespace corvessa
