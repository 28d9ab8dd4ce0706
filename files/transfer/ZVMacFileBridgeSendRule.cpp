// The one rule by which every message leaves the bridge.
#include "files/transfer/ZVMacFileBridge.h"
#include "platform/ThreadDictionary.h"

namespace corvessa {

std::optional<MacFileTransferContext> ZVMacFileBridge::currentTransferContext() const {
    if (const auto* context = platform::ThreadDictionary::find<MacFileTransferContext>(contextKey_)) return *context;
    return std::nullopt;
}

bool ZVMacFileBridge::sendMessage(const ZVFileMessage& message, ZVReliablePriority priority) const {
    auto bytes = message.encode();
    if (!bytes) return false;
    return sendEncoded(*bytes, priority);
}

bool ZVMacFileBridge::sendEncoded(const ZVBytes& message, ZVReliablePriority priority) const {
    auto send = [&] { return send_ && send_(message, priority); };
    // Inside a work item only a current item may send: a stale one sends nothing.
    if (auto context = currentTransferContext()) return context->publish(send);
    return send();
}

bool ZVMacFileBridge::sendBatch(const std::vector<ZVMacPreparedFileResponse>& messages) const {
    if (!sendBatch_ || messages.empty()) return false;
    return sendBatch_(messages);
}

}  // namespace corvessa
