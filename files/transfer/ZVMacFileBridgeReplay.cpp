// What a transfer repeats after a reconnect or restart: the one pending control action its
// checkpoint names, and the reconciliation in which the receiver tells the sender, file by file,
// which chunks it holds, so that only the rest is sent again.
#include <cstring>

#include "common/LittleEndian.h"
#include "files/transfer/ZVMacFileBridge.h"

namespace corvessa {

namespace {

using Type = ZVFileMessageType;
using Durable = ZVMacFileBridge::Durable;

constexpr uint32_t kAcknowledgementFlag = 0x80000000;
constexpr uint32_t kLastRanges = 0x2;
constexpr size_t kRangesHeaderBytes = 70;
constexpr uint32_t kMaximumBitmapBytes = 4096;

uint32_t reasonToTell(uint32_t reason) { return reason >= 2 ? reason : 1; }

}  // namespace

bool ZVMacFileBridge::replayPendingAction(const SessionPointer& live) {
    auto session = snapshot(live);
    if (session->peerIdentity != peerIdentity() || session->controlEpoch != sessionEpoch()) return false;
    const std::string& action = session->replayAction;
    const ZVBytes& id = session->id;
    if (action == "manifest") return session->outgoing ? sendManifest(live) : true;
    if (action == "accept") return session->accepted ? sendPlain(Type::accept, id, {}) : evaluateIncomingTransfer(live);
    if (action == "conflict") return evaluateIncomingTransfer(live);
    if (action == "conflictDecision")
        return session->conflictDecisionWire && sendEncoded(*session->conflictDecisionWire, ZVReliablePriority::control);
    if (action == "pause") return sendPlain(Type::pause, id, {});
    if (action == "resume" || action == "resumeRanges" || action == "chunks")
        return session->outgoing ? true : sendResumeRanges(*session);
    if (action == "complete") return sendComplete(live);
    if (action == "verify" || action == "commit") return verifyAndCommit(live, session->manifestHash);
    if (action == "verifyOK") return sendPlain(Type::verifyOK, id, {});
    if (action == "verifiedAck") return sendPlain(Type::verifiedAck, id, {});
    if (action == "deleteSources") return deleteMovedSources(live);
    if (action == "cancel") return sendPlain(Type::cancel, id, encodeReasonPayload(reasonToTell(session->reason)));
    if (action == "cancelAck")
        return sendPlain(Type::cancel, id, encodeReasonPayload(reasonToTell(session->peerReason)),
                         ZVReliablePriority::control, kAcknowledgementFlag);
    if (action == "reject") return sendPlain(Type::reject, id, encodeReasonPayload(reasonToTell(session->reason)));
    return true;
}

bool ZVMacFileBridge::sendResumeRanges(const Session& session) {
    std::vector<size_t> files;
    for (size_t i = 0; i < session.entries.size(); ++i)
        if (!session.entries[i].directory && !session.entries[i].skipped()) files.push_back(i);
    if (files.empty()) return sendPlain(Type::accept, session.id, {});
    for (size_t n = 0; n < files.size(); ++n) {
        const size_t index = files[n];
        const auto& entry = session.entries[index];
        const size_t count = entry.chunks.size();
        size_t prefix = 0;
        while (prefix < count && entry.chunks[prefix]) ++prefix;
        const uint64_t contiguous = std::min<uint64_t>(uint64_t(prefix) * kTransferChunkBytes, entry.size);
        // Chunks past the first 32768 after the prefix do not fit: the sender sends them again.
        const uint32_t length = uint32_t(std::min<size_t>((count - prefix + 7) / 8, kMaximumBitmapBytes));
        ZVBytes bitmap(length, 0);
        for (size_t i = 0; i < size_t(length) * 8 && prefix + i < count; ++i)
            if (entry.chunks[prefix + i]) bitmap[i / 8] |= uint8_t(1u << (i % 8));
        ZVFileMessage message;
        message.type = Type::resume;
        message.flags = n + 1 == files.size() ? kLastRanges : 0;
        message.sequence = uint32_t(index);
        message.transferID = session.id;
        ZVBytes& payload = message.payload;
        payload.insert(payload.end(), {'Z', 'V', 'D', 'F'});
        appendLE16(payload, ZVFileMessage::currentVersion);
        payload.insert(payload.end(), session.id.begin(), session.id.end());
        payload.insert(payload.end(), session.manifestHash.begin(), session.manifestHash.end());
        appendLE32(payload, uint32_t(index));
        appendLE32(payload, length);
        appendLE64(payload, contiguous);
        payload.insert(payload.end(), bitmap.begin(), bitmap.end());
        if (!sendMessage(message, ZVReliablePriority::control)) return false;
    }
    return true;
}

bool ZVMacFileBridge::receiveResumeRanges(const ZVFileMessage& message) {
    // Ranges that do not fit the transfer are refused without effect.
    const ZVBytes& payload = message.payload;
    if (payload.size() < kRangesHeaderBytes || std::memcmp(payload.data(), "ZVDF", 4) != 0 ||
        loadLE16(payload.data() + 4) != ZVFileMessage::currentVersion ||
        !std::equal(payload.begin() + 6, payload.begin() + 22, message.transferID.begin(), message.transferID.end()))
        return true;
    const uint32_t length = loadLE32(payload.data() + 58);
    if (length > kMaximumBitmapBytes || payload.size() != kRangesHeaderBytes + length) return true;
    auto live = lookupTransfer(message.transferID);
    if (!live) return true;
    auto current = snapshot(live);
    if (!current->outgoing || !std::equal(payload.begin() + 22, payload.begin() + 54, current->manifestHash.begin(),
                                          current->manifestHash.end()))
        return true;
    const uint32_t entryIndex = loadLE32(payload.data() + 54);
    const uint64_t contiguous = loadLE64(payload.data() + 62);
    if (entryIndex >= current->entries.size()) return true;
    const auto& entry = current->entries[entryIndex];
    if (entry.skipped()) return true;
    if (entry.directory || contiguous > entry.size) return true;
    const size_t count = entry.chunks.size();
    size_t prefix;
    if (contiguous == entry.size) {
        prefix = count;
    } else {
        if (contiguous % kTransferChunkBytes != 0) return true;
        prefix = size_t(contiguous / kTransferChunkBytes);
    }
    if (prefix > count || length > (count - prefix + 7) / 8) return true;
    std::vector<bool> flags(count, false);
    for (size_t i = 0; i < prefix; ++i) flags[i] = true;
    for (size_t i = 0; i < size_t(length) * 8; ++i)
        if ((payload[kRangesHeaderBytes + i / 8] >> (i % 8)) & 1 && prefix + i < count) flags[prefix + i] = true;
    const bool last = message.flags & kLastRanges;

    if (current->durableState == State::verifying || current->durableState == State::awaitingVerifiedAck) {
        auto result = persistDurableResult(
            live, Transition{State::waitingReconnect, "resumeRanges", "resume-reconcile", TransitionCheck::notTerminal},
            [](Session& draft) { draft.resumeState = State::transferring; });
        if (result != Durable::applied) return result != Durable::notWritten;
    }
    auto result = persistDurableResult(
        live, Transition{State::transferring, "chunks", "resume:" + std::to_string(entryIndex)}, [&](Session& draft) {
            auto& applied = draft.entries[entryIndex];
            applied.chunks = flags;
            applied.received = applied.flaggedBytes();
            if (last) {
                // A new pass from the first entry; it skips what the receiver holds.
                draft.sendPending = true;
                draft.sendEntry = 0;
                draft.sendOffset = 0;
            }
            draft.accepted = true;
        });
    if (result == Durable::applied) publishTransferState(live, ZVMacTransferState::transferring);
    return result != Durable::notWritten;
}

}  // namespace corvessa
