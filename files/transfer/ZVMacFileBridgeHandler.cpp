// The bridge's handler of one incoming file message, run inside an executor work item: the one
// place that maps message types to their handlers, and the small peer control messages (pause,
// plain resume, cancel, reject, the final acknowledgement).
//
// A handler answers false only when offering the same message again later can succeed (a
// checkpoint that was not written, a stale work item, a channel without room). Anything the
// bridge can never act on is consumed, or the data channel would hold it, and everything
// queued behind it, for the rest of the session.
#include "common/LittleEndian.h"
#include "files/transfer/ZVMacFileBridge.h"
#include "files/transfer/ZVMacFileControllerRefusalLog.h"
#include "files/transfer/ZVMacFileListingReplies.h"
#include "files/transfer/ZVMacFileProtocolMismatchLog.h"

namespace corvessa {

namespace {

using Type = ZVFileMessageType;
using Durable = ZVMacFileBridge::Durable;

constexpr uint32_t kAcknowledgementFlag = 0x80000000;
constexpr int32_t kEIO = 5;
constexpr int32_t kEPROTO = 100;
constexpr uint32_t kReasonCancelled = uint32_t(ZVFileReason::cancelled);

// A durable step that could not be written is tried again with the message; one that is
// refused for good is dropped.
bool consumedUnlessNotWritten(Durable result) { return result != Durable::notWritten; }

}  // namespace

bool ZVMacFileBridge::handleMessage(ZVByteView bytes, const std::optional<ZVMacClipboardAdmission>& admission) {
    // A range's data and a chunk's are written from the received bytes themselves; every other
    // payload is taken out whole.
    auto message = ZVFileMessage::decodeForHandling(bytes);
    if (!message) {
        if (auto version = ZVMacFileProtocolMismatchLog::shared().report(bytes)) {
            deliverToOwner([&] {
                if (onProtocolMismatch) onProtocolMismatch(*version);
            });
        }
        return true;  // never answerable: dropped
    }
    if (workCancelled()) return false;

    std::optional<ZVMacClipboardAdmission> admitted = admission;
    if (message->type == Type::clipboardFiles && !admitted) {
        const ZVBytes& payload = message->payload;
        if (payload.size() < 24 || loadLE64(payload.data() + 16) == 0) return true;
        admitted = admitClipboardAnnouncement(clipboardFiles_, ZVBytes(payload.begin(), payload.begin() + 16),
                                              loadLE64(payload.data() + 16), platform::sha256(bytes));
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
        case Type::operationProgress: return receiveLeftOutNote(*message);
        case Type::hello:
        case Type::transferLimit:
        case Type::transferMetrics:
        case Type::receivedProgress:
        case Type::dragExportReady:
        case Type::dragPointer:
            return true;
        case Type::capabilities: return handleCapabilities(*message);
        case Type::listRequest:
        case Type::mkdirRequest:
        case Type::rootsRequest:
        case Type::operationRequest: {
            auto context = currentTransferContext();
            auto isCancelled = [&] { return context && context->cancelled(); };
            auto early = [&](const ZVMacPreparedFileResponseBatch& batch) { return sendBatch(batch.messages); };
            auto batch = prepareRequestResponse(bytes, isCancelled, early);
            return batch && sendBatch(batch->messages);
        }
        case Type::listPage:
        case Type::listError:
        case Type::listEnd:
        case Type::rootsPage:
        case Type::rootsEnd:
            return handleListingReply(*message);
        case Type::listCancel: return true;
        case Type::fetchRequest: return handleFetchRequest(*message);
        case Type::manifest: return receiveManifest(*message);
        case Type::accept: return handleAccept(*message);
        case Type::reject: return handlePeerReject(*message);
        case Type::chunk: return receiveChunk(*message, ZVFileMessage::payloadOf(bytes));
        case Type::chunkAck: return handleChunkAck(*message);
        case Type::pause: return handlePeerPause(*message);
        case Type::resume:
            return message->payload.empty() ? handlePeerResume(*message) : receiveResumeRanges(*message);
        case Type::cancel: return handlePeerCancel(*message);
        case Type::complete: return receiveComplete(*message);
        case Type::verifyOK:
        case Type::verifyFailed:
            return handleVerifyResult(*message);
        case Type::operationResult:
            handleOperationResult(*message);
            return true;
        case Type::conflict: return receiveConflict(*message);
        case Type::conflictDecision: return receiveConflictDecision(*message);
        case Type::verifiedAck: return handleVerifiedAck(*message);
        case Type::clipboardFiles: return receiveClipboardFiles(*message, *admitted);
        case Type::dragExportBegin:
            runDragHandler([&] { receiveDragExportBegin(*message); });
            return true;
        case Type::dragRangeData:
            runDragHandler([&] { receiveDragRangeData(*message, ZVFileMessage::payloadOf(bytes)); });
            return true;
        case Type::dragManifestPage:
            receiveDragManifestPage(*message);
            return true;
        case Type::dragManifestEnd:
            receiveDragManifestEnd(*message);
            return true;
        case Type::dragExportCancel:
        case Type::dragResult:
            receiveDragResult(*message);
            return true;
        case Type::dragRangeRequest: return serveDragRangeRequest(*message);
        case Type::dragPathsRequest: return receiveDragPathsRequest(*message);
        case Type::dragSelectionRequest:
            runDragHandler([&] { receiveDragSelectionRequest(*message); });
            return true;
    }
    return true;
}

bool ZVMacFileBridge::handleListingReply(const ZVFileMessage& message) {
    // A reply that does not read is dropped: the request's owner sees no answer for it.
    switch (message.type) {
        case Type::listPage:
        case Type::listError: {
            auto page = decodeListPage(message.payload, message.type == Type::listError);
            if (page && onListPage) onListPage(message.transferID, std::move(*page));
            return true;
        }
        case Type::listEnd:
            if (message.payload.empty() && onListEnd) onListEnd(message.transferID);
            return true;
        case Type::rootsPage: {
            auto roots = decodeRootsPage(message.payload);
            if (!roots) return true;
            if (!roots->empty()) {
                std::lock_guard<std::mutex> guard(peerLock_);
                peerRootStyle_ = roots->front().rootStyle;
            }
            if (onRoots) onRoots(message.transferID, *roots, true, 0, 0);
            return true;
        }
        case Type::rootsEnd:
            if (onRoots) onRoots(message.transferID, {}, false, 0, decodeReasonPayload(message.payload));
            return true;
        default: return true;
    }
}

bool ZVMacFileBridge::handleCapabilities(const ZVFileMessage& message) {
    const ZVBytes& payload = message.payload;
    if (payload.size() != 8 || loadLE32(payload.data() + 4) != 0) return true;  // malformed: dropped
    {
        std::lock_guard<std::recursive_mutex> bridgeGuard(lock_);
        std::lock_guard<std::mutex> guard(peerLock_);
        uint32_t bits = loadLE32(payload.data()) & 6;
        peerRootStyle_ = bits == 2 ? ZVFileRootStyle::windows : bits == 4 ? ZVFileRootStyle::posix : ZVFileRootStyle::unknown;
        if (capabilitiesAdvertised_) return true;
        capabilitiesAdvertised_ = true;
    }
    ZVBytes answer;
    appendLE32(answer, role_ == ZVMacFileRole::controller ? 4 : 5);
    appendLE32(answer, 0);
    if (sendPlain(Type::capabilities, ZVBytes(16, 0), answer)) return true;
    // Not sent: the peer's next offer of its capabilities is answered instead.
    std::lock_guard<std::mutex> guard(peerLock_);
    capabilitiesAdvertised_ = false;
    return false;
}

bool ZVMacFileBridge::handlePeerPause(const ZVFileMessage& message) {
    if (!message.payload.empty()) return true;
    auto session = lookupTransfer(message.transferID);
    if (!session) return true;
    auto result = persistDurableResult(session, Transition{State::paused, "pause", "peer-pause"}, [](Session& draft) {
        if (!draft.paused) draft.resumeState = draft.durableState;
        draft.paused = true;
    });
    if (result == Durable::applied) publishTransferState(session, ZVMacTransferState::paused);
    return consumedUnlessNotWritten(result);
}

bool ZVMacFileBridge::handlePeerResume(const ZVFileMessage& message) {
    auto session = lookupTransfer(message.transferID);
    if (!session) return true;
    auto current = snapshot(session);
    State target = current->paused ? current->resumeState : current->durableState;
    auto result = persistDurableResult(session, Transition{target, "resume", "peer-resume"}, [](Session& draft) {
        draft.paused = false;
        if (draft.outgoing && draft.accepted) draft.sendPending = true;
    });
    if (result == Durable::applied) publishTransferState(session, ZVMacTransferState::transferring);
    return consumedUnlessNotWritten(result);
}

bool ZVMacFileBridge::handlePeerReject(const ZVFileMessage& message) {
    // Whatever its reason, a reject answers an own drag-selection request under its ID.
    takeRequestedDragSelection(message.transferID);
    const std::string key = transferKey(message.transferID);
    uint32_t reason = decodeReasonPayload(message.payload);
    if (auto fetch = pendingFetches.remove(key)) {
        if (!fetch->cancelled && fetch->completion)
            fetch->completion(makeFileTransferError("The remote item was rejected.", reason));
        deliverToOwner([&] {
            if (onFetchRefused) onFetchRefused(fetch->requestID, fetch->paths, reason);
        });
        return true;
    }
    auto session = transfers.lookup(key).value_or(nullptr);
    if (!session) return true;
    // The commit decides how this transfer ends; the reject is taken once it has.
    if (snapshot(session)->hasPendingTransaction()) return false;
    auto result = persistDurableResult(
        session, Transition{State::failed, "none", "peer-reject", TransitionCheck::notCompletedOrCancelled},
        [reason](Session& draft) {
            draft.lastError = kEIO;
            draft.retryPaths = draft.sourceRoots;
            if (draft.peerReason == 0) draft.peerReason = reason;
        });
    if (result != Durable::applied) return consumedUnlessNotWritten(result);
    registerRetryRecord(session);
    publishTransferState(session, ZVMacTransferState::failed);
    finishTransfer(session, true);
    return true;
}

bool ZVMacFileBridge::handlePeerCancel(const ZVFileMessage& message) {
    if (message.flags & kAcknowledgementFlag) return true;
    uint32_t reason = decodeReasonPayload(message.payload);
    const std::string key = transferKey(message.transferID);
    if (auto fetch = pendingFetches.remove(key); fetch && fetch->completion)
        fetch->completion(makeFileTransferError("The remote item transfer was cancelled.", reason));

    if (auto session = transfers.lookup(key).value_or(nullptr)) {
        if (snapshot(session)->hasPendingTransaction()) return false;
        State ending = reason == kReasonCancelled ? State::cancelled : State::failed;
        auto result = persistDurableResult(session, Transition{ending, "cancelAck", "peer-cancel"}, [reason](Session& draft) {
            if (draft.peerReason == 0) draft.peerReason = reason;
            if (reason != kReasonCancelled && draft.lastError == 0) draft.lastError = kEIO;
        });
        if (result == Durable::notWritten) return false;
        if (result == Durable::applied) {
            publishTransferState(session, ending == State::cancelled ? ZVMacTransferState::cancelled
                                                                     : ZVMacTransferState::failed);
            discardEndedTransfer(message.transferID);
        }
    }
    return sendPlain(Type::cancel, message.transferID, encodeReasonPayload(reason), ZVReliablePriority::control,
                     kAcknowledgementFlag);
}

bool ZVMacFileBridge::handleVerifiedAck(const ZVFileMessage& message) {
    const std::string key = transferKey(message.transferID);
    auto session = transfers.lookup(key).value_or(nullptr);
    if (!session) return true;
    auto current = snapshot(session);
    if (!message.payload.empty() || current->outgoing || current->durableState != State::awaitingVerifiedAck ||
        !current->completedReceipt) {
        rejectTransfer(session, kEPROTO, uint32_t(ZVFileReason::protocol));
        return true;
    }
    auto result = persistDurableResult(session, Transition{State::completed, "verifyOK", "verifiedAck"},
                                       [](Session& draft) { draft.cleanupOwnership = "journal,receipt"; });
    if (result != Durable::applied) return consumedUnlessNotWritten(result);
    releaseCommittedStaging(session);
    storeReceipt(session);
    unregisterTransfer(key);
    return true;
}

}  // namespace corvessa
