// The bridge's handler of one incoming file message, run inside an executor work item. Types
// whose handling belongs to the transfer engine are not handled yet (false), so the peer offers
// them again rather than losing them.
#include "common/LittleEndian.h"
#include "files/transfer/ZVMacFileBridge.h"
#include "files/transfer/ZVMacFileControllerRefusalLog.h"

namespace corvessa {

bool ZVMacFileBridge::handleMessage(ZVByteView bytes, const std::optional<ZVMacClipboardAdmission>& admission) {
    using Type = ZVFileMessageType;
    auto message = ZVFileMessage::decode(bytes);
    if (!message) return false;
    auto context = currentTransferContext();
    if (context && context->cancelled()) return false;

    if (message->type == Type::clipboardFiles && !admission) {
        const ZVBytes& payload = message->payload;
        if (payload.size() < 24 || loadLE64(payload.data() + 16) == 0) return false;
        bool admitted = admitClipboardAnnouncement(clipboardFiles_, ZVBytes(payload.begin(), payload.begin() + 16),
                                                   loadLE64(payload.data() + 16), platform::sha256(bytes))
                            .has_value();
        if (!admitted) return true;  // a repeat or an older announcement
    }

    if (auto replies = controllerRefusalReplies(*message)) {
        ZVMacFileControllerRefusalLog::shared().report(message->type);
        for (auto& [type, payload] : *replies) {
            ZVFileMessage reply;
            reply.type = type;
            reply.transferID = message->transferID;
            reply.payload = std::move(payload);
            if (!sendMessage(reply, ZVReliablePriority::control)) return false;
        }
        return true;
    }

    switch (message->type) {
        case Type::dragExportReady:
        case Type::dragPointer:
            return true;
        case Type::listRequest:
        case Type::mkdirRequest:
        case Type::rootsRequest:
        case Type::operationRequest: {
            auto isCancelled = [&] { return context && context->cancelled(); };
            auto early = [&](const ZVMacPreparedFileResponseBatch& batch) { return sendBatch(batch.messages); };
            auto batch = prepareRequestResponse(bytes, isCancelled, early);
            return batch && sendBatch(batch->messages);
        }
        case Type::listCancel:
            return message->payload.empty();
        case Type::operationResult:
            return handleOperationResult(*message);
        default:
            return false;
    }
}

}  // namespace corvessa
