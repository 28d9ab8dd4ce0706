// The one rule by which every message and every callback leaves the bridge.
#include <cstring>

#include "files/transfer/ZVMacFileBridge.h"
#include "platform/ThreadDictionary.h"

namespace corvessa {

std::optional<MacFileTransferContext> ZVMacFileBridge::currentTransferContext() const {
    if (const auto* context = platform::ThreadDictionary::find<MacFileTransferContext>(contextKey_)) return *context;
    return std::nullopt;
}

bool ZVMacFileBridge::workCancelled() const {
    auto context = currentTransferContext();
    return context && context->cancelled();
}

bool ZVMacFileBridge::sendMessage(const ZVFileMessage& message, ZVReliablePriority priority) const {
    auto bytes = message.encode();
    if (!bytes) return false;
    return sendEncoded(std::move(*bytes), priority);
}

bool ZVMacFileBridge::sendEncoded(const ZVBytes& message, ZVReliablePriority priority) const {
    return sendEncoded(ZVBytes(message), priority);
}

bool ZVMacFileBridge::sendEncoded(ZVBytes&& message, ZVReliablePriority priority) const {
    auto send = [&] { return send_ && send_(std::move(message), priority); };
    // Inside a work item only a current item may send: a stale one sends nothing.
    if (auto context = currentTransferContext()) return context->publish(send);
    return send();
}

bool ZVMacFileBridge::sendPlain(ZVFileMessageType type, ZVByteView transferID, ZVByteView payload,
                                ZVReliablePriority priority, uint32_t flags) const {
    auto bytes = encodeFileMessageFrame(type, transferID, payload.size(), flags);
    if (!bytes) return false;
    if (!payload.empty()) std::memcpy(bytes->data() + ZVFileMessage::headerBytes, payload.data(), payload.size());
    return sendEncoded(std::move(*bytes), priority);
}

bool ZVMacFileBridge::sendBatch(const std::vector<ZVMacPreparedFileResponse>& messages) const {
    if (!sendBatch_ || messages.empty()) return false;
    return sendBatch_(messages);
}

void ZVMacFileBridge::deliverToOwner(const std::function<void()>& call) const {
    if (auto context = currentTransferContext()) {
        context->publish([&] {
            call();
            return true;
        });
        return;
    }
    call();
}

}  // namespace corvessa
