// Destination conflicts between the two sides: the host as receiver reports an existing item,
// the controller as sender asks its parent (or answers from an apply-to-all decision) and sends
// the decision, and the host applies it and evaluates the destination again. Every decision is
// kept per entry on both sides, so a repeated conflict is answered from the record and a
// repeated decision replays the pending action.
#include "common/LittleEndian.h"
#include "files/transfer/ZVMacFileBridge.h"
#include "files/transfer/ZVMacFileControllerRefusalLog.h"
#include "platform/Collation.h"

namespace corvessa {

namespace {

using Type = ZVFileMessageType;
using Durable = ZVMacFileBridge::Durable;

constexpr int32_t kEEXIST = 17;

}  // namespace

bool ZVMacFileBridge::receiveConflict(const ZVFileMessage& message) {
    const ZVBytes& payload = message.payload;
    if (payload.size() < 6) return true;
    const uint32_t entryIndex = loadLE32(payload.data());
    const uint16_t length = loadLE16(payload.data() + 4);
    if (length == 0 || payload.size() != 6 + size_t(length)) return true;
    std::string path(payload.begin() + 6, payload.end());
    if (!platform::isValidUTF8(path)) return true;
    auto live = lookupTransfer(message.transferID);
    if (!live) return true;
    auto current = snapshot(live);
    if (!current->outgoing || entryIndex >= current->entries.size()) return true;
    if (auto stored = current->conflictDecisions.find(entryIndex); stored != current->conflictDecisions.end())
        return sendEncoded(stored->second, ZVReliablePriority::control);

    auto result = persistDurableResult(
        live, Transition{State::awaitingConflict, "waitConflict", "peer-conflict:" + std::to_string(entryIndex)},
        [&](Session& draft) { draft.waitingConflictIndex = entryIndex; });
    if (result != Durable::applied) return result != Durable::notWritten;
    ZVMacTransferConflict conflict{current->id, entryIndex, path};
    if (current->applyAllConflict) return sendConflictDecision(conflict, *current->applyAllConflict, true);
    deliverToOwner([&] {
        if (onConflict) onConflict(conflict);
    });
    return true;
}

bool ZVMacFileBridge::sendConflictDecision(const ZVMacTransferConflict& conflict, ZVMacFileConflictDecision decision,
                                           bool applyToAll) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (conflict.transferID.size() != 16) return false;
    auto live = lookupTransfer(conflict.transferID);
    if (!live) return false;
    auto current = snapshot(live);
    if (!current->outgoing || current->waitingConflictIndex != conflict.entryIndex || conflict.entryIndex < 0 ||
        size_t(conflict.entryIndex) >= current->entries.size())
        return false;
    ZVFileMessage message;
    message.type = Type::conflictDecision;
    message.sequence = uint32_t(conflict.entryIndex);
    message.transferID = current->id;
    appendLE32(message.payload, uint32_t(conflict.entryIndex));
    appendLE32(message.payload, uint32_t(decision));
    appendLE32(message.payload, applyToAll ? 1 : 0);
    auto encoded = message.encode();
    if (!encoded) return false;
    const bool cancelling = decision == ZVMacFileConflictDecision::cancel;
    const std::string step = "decision:" + std::to_string(conflict.entryIndex) + ":" + std::to_string(uint32_t(decision));
    if (!persistDurable(live, Transition{cancelling ? State::cancelled : State::awaitingAccept, "conflictDecision", step},
                        [&](Session& draft) {
                            draft.waitingConflictIndex.reset();
                            draft.conflictDecisionWire = *encoded;
                            draft.conflictDecisions[conflict.entryIndex] = *encoded;
                            if (applyToAll) draft.applyAllConflict = decision;
                            // The sender sends nothing of a skipped entry.
                            if (decision == ZVMacFileConflictDecision::skip) draft.skipEntry(size_t(conflict.entryIndex));
                        }))
        return false;
    if (cancelling) {
        publishTransferState(live, ZVMacTransferState::cancelled);
        finishTransfer(live, true);
    }
    return sendEncoded(*encoded, ZVReliablePriority::control);
}

bool ZVMacFileBridge::receiveConflictDecision(const ZVFileMessage& message) {
    if (role_ == ZVMacFileRole::controller) {
        ZVMacFileControllerRefusalLog::shared().report(Type::conflictDecision);
        return true;
    }
    const ZVBytes& payload = message.payload;
    auto live = lookupTransfer(message.transferID);
    if (live && payload.size() >= 4) {
        auto current = snapshot(live);
        auto stored = current->conflictDecisions.find(loadLE32(payload.data()));
        if (!current->outgoing && stored != current->conflictDecisions.end()) {
            // A repeat: the pending action is replayed; a different decision is dropped.
            auto encoded = message.encode();
            return encoded && *encoded == stored->second ? replayPendingAction(live) : true;
        }
    }
    if (payload.size() != 12 || !live) return true;
    const uint32_t entryIndex = loadLE32(payload.data());
    auto decision = conflictDecisionFromRaw(loadLE32(payload.data() + 4));
    const uint32_t applyToAll = loadLE32(payload.data() + 8);
    auto draft = snapshot(live);
    if (!decision || applyToAll > 1 || draft->outgoing || draft->durableState != State::awaitingConflict ||
        draft->waitingConflictIndex != int64_t(entryIndex) || entryIndex >= draft->entries.size())
        return true;
    draft->waitingConflictIndex.reset();
    if (applyToAll) draft->applyAllConflict = *decision;
    if (*decision == ZVMacFileConflictDecision::cancel) {
        cancelTransfer(message.transferID);
        return true;
    }
    if (!applyConflictDecision(*draft, entryIndex, *decision)) {
        // No free name is left for keeping both: the transfer cannot go on.
        rejectTransfer(live, kEEXIST, uint32_t(ZVFileReason::alreadyExists));
        return true;
    }
    auto encoded = message.encode();
    const std::string step =
        "peer-decision:" + std::to_string(entryIndex) + ":" + std::to_string(uint32_t(*decision));
    auto result = persistDurableResult(live, Transition{State::awaitingAccept, "accept", step}, [&](Session& next) {
        Session::copyDurableState(*draft, next);
        if (encoded) {
            next.conflictDecisionWire = *encoded;
            next.conflictDecisions[entryIndex] = *encoded;
        } else {
            next.conflictDecisions.erase(entryIndex);
        }
    });
    if (result != Durable::applied) return result != Durable::notWritten;
    return evaluateIncomingTransfer(live);
}

}  // namespace corvessa
