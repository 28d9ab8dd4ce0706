// The sending side of the data phase: the peer's accept, chunk passes driven by the tick (at
// most four chunks per transfer per tick; a pass the full channel stopped goes on when the
// channel makes room, within the same four), acknowledgements recorded per chunk, the complete
// message, and the failure of an outgoing transfer whose source went wrong.
#include <algorithm>
#include <cerrno>
#include <optional>
#include <span>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/LittleEndian.h"
#include "common/ZVBufferPool.h"
#include "files/storage/ZVRootedPaths.h"
#include "files/storage/ZVStorageError.h"
#include "files/transfer/ZVMacFileBridge.h"
#include "files/transfer/ZVMacTransferFileIO.h"
#include "platform/Clock.h"
#include "platform/Errno.h"

namespace corvessa {

namespace {

using Type = ZVFileMessageType;
using Durable = ZVMacFileBridge::Durable;

constexpr int kTurnsPerTick = 4;
// Acknowledgements that arrive within this time of the last one written share the next record.
constexpr uint64_t kAcknowledgementJournalSpacing = 250'000'000;  // nanoseconds
constexpr int32_t kENOENT = 2, kEIO = 5;

bool consumedUnlessNotWritten(Durable result) { return result != Durable::notWritten; }

}  // namespace

bool ZVMacFileBridge::handleAccept(const ZVFileMessage& message) {
    auto live = lookupTransfer(message.transferID);
    if (!message.payload.empty() || !live || !live->outgoing) return true;  // dropped
    auto current = snapshot(live);
    if (current->durableState == State::verifying || current->durableState == State::awaitingVerifiedAck) {
        // The receiver accepts again after the data phase (it lost its staging, say): the pass
        // starts over.
        auto result = persistDurableResult(live, Transition{State::waitingReconnect, "chunks", "accept-reconcile"},
                                           [](Session& draft) { draft.resumeState = State::transferring; });
        if (result != Durable::applied) return consumedUnlessNotWritten(result);
    }
    auto result = persistDurableResult(live, Transition{State::transferring, "chunks", "peer-accept"}, [](Session& draft) {
        draft.accepted = true;
        draft.sendPending = true;
        draft.sendEntry = 0;
        draft.sendOffset = 0;
    });
    if (result == Durable::applied) {
        publishTransferState(live, ZVMacTransferState::transferring);
        settleDrop(live, true);
    }
    return consumedUnlessNotWritten(result);
}

void ZVMacFileBridge::sendChunks(ZVByteView transferID, bool continuesTick) {
    if (workCancelled()) return;
    auto live = lookupTransfer(transferID);
    if (!live) return;
    {
        std::lock_guard<std::recursive_mutex> guard(manifestLock_);
        if (!live->outgoing || !live->sendPending || live->paused || live->waitingConflictIndex) return;
    }
    // An item of the tick, or one the channel's room queued after a refusal, has what is left of
    // the tick's four turns (all four once a new tick began); a direct call starts four afresh.
    {
        std::lock_guard<std::recursive_mutex> guard(manifestLock_);
        const uint64_t tick = ticks_.load();
        if (!continuesTick || live->sendTurnsTick != tick) {
            live->sendTurnsTick = tick;
            live->sendTurnsUsed = 0;
        }
    }
    // Work of the same transfer queued behind this item: the peer's acknowledgements, the
    // parent's pause or cancel. They run in queue order, so a sender that went on from tick to
    // tick would hold them back for as long as the channel kept taking chunks (seconds on a
    // loaded machine, while a pause showed no effect).
    auto othersWait = [&] { return executor_->hasWaitingItem(transferID); };
    // Gives way: the sending goes on in a successor queued behind the waiting work, with the
    // turns of the tick this item did not take (a tick that found this item running queued
    // nothing of its own). False when the executor took no successor; then this item goes on.
    auto giveWay = [&] { return submitSending(ZVBytes(transferID.begin(), transferID.end()), true, false); };
    auto turnLeft = [&] {
        {
            std::lock_guard<std::recursive_mutex> guard(manifestLock_);
            if (live->sendTurnsTick == ticks_.load()) return live->sendTurnsUsed < kTurnsPerTick;
        }
        // A tick that began while this item runs finds it running and queues nothing of its
        // own: this item sends that tick's four, unless other work of the transfer waits; then
        // its successor does, behind that work. (The executor's lock is never taken under the
        // manifest lock.)
        if (othersWait() && giveWay()) return false;
        std::lock_guard<std::recursive_mutex> guard(manifestLock_);
        const uint64_t tick = ticks_.load();
        if (live->sendTurnsTick != tick) {
            live->sendTurnsTick = tick;
            live->sendTurnsUsed = 0;
        }
        return live->sendTurnsUsed < kTurnsPerTick;
    };
    auto countTurn = [&] {
        std::lock_guard<std::recursive_mutex> guard(manifestLock_);
        ++live->sendTurnsUsed;
    };
    while (turnLeft()) {
        // Read in place: a copy of the whole session for each chunk of a transfer of many files
        // would cost its square. The entry to send is copied without its flags.
        bool stop = false;
        State state = State::offeringManifest;
        size_t entryIndex = 0;
        uint64_t offset = 0;
        bool passEnded = false;
        ZVMacTransferEntry entry;
        {
            std::lock_guard<std::recursive_mutex> guard(manifestLock_);
            const Session& current = *live;
            stop = !current.accepted || current.paused;
            state = current.durableState;
            if (!stop && state == State::transferring) {
                // The next chunk not yet acknowledged, from the send position on.
                entryIndex = size_t(current.sendEntry);
                offset = current.sendOffset;
                while (entryIndex < current.entries.size()) {
                    const auto& candidate = current.entries[entryIndex];
                    if (candidate.directory || current.skippedEntries.count(int64_t(entryIndex)) ||
                        offset >= candidate.size) {
                        ++entryIndex;
                        offset = 0;
                        continue;
                    }
                    if (candidate.chunks[size_t(offset / kTransferChunkBytes)]) {
                        offset += kTransferChunkBytes;
                        continue;
                    }
                    break;
                }
                live->sendEntry = int64_t(entryIndex);
                live->sendOffset = offset;
                passEnded = entryIndex >= current.entries.size();
                if (!passEnded) {
                    const auto& found = current.entries[entryIndex];
                    entry.disposition = found.disposition;
                    entry.relativePath = found.relativePath;
                    entry.manifestPath = found.manifestPath;
                    entry.sourcePath = found.sourcePath;
                    entry.size = found.size;
                    entry.modifiedTime = found.modifiedTime;
                    entry.directory = found.directory;
                    entry.digest = found.digest;
                    entry.received = found.received;
                }
            }
        }
        if (workCancelled() || live->peerIdentity != peerIdentity() || live->controlEpoch != sessionEpoch() || stop)
            return;
        if (state == State::verifying || state == State::awaitingVerifiedAck) {
            if (!sendComplete(live)) return;
            countTurn();
        } else if (state == State::transferring) {
            if (passEnded) {
                // End of the pass: everything is acknowledged or on its way.
                if (!persistTransition(live, State::verifying, "complete", "chunks-sent") || !sendComplete(live)) return;
                countTurn();
            } else {
                if (!entry.sourcePath) {
                    failOutgoingTransfer(live, kENOENT, std::nullopt);
                    return;
                }
                uint64_t length = std::min(kTransferChunkBytes, entry.size - offset);
                // The chunk a refused send left is sent as it was read; any other is read now.
                std::optional<Session::RefusedChunk> kept;
                {
                    std::lock_guard<std::recursive_mutex> guard(manifestLock_);
                    kept = std::exchange(live->refusedChunk, std::nullopt);
                }
                if (!kept || kept->entry != entryIndex || kept->offset != offset) {
                    // The frame is a reused buffer (the channel gives it back once the peer has
                    // it) and the chunk is read straight into it.
                    constexpr size_t kChunkHead = 16;
                    const size_t payloadBytes = kChunkHead + size_t(length);
                    auto frame = encodeFileMessageFrame(
                        Type::chunk, live->id, payloadBytes, 0,
                        ZVBufferPool::shared().take(ZVFileMessage::headerBytes + payloadBytes),
                        uint32_t(offset / kTransferChunkBytes));
                    if (!frame) return;
                    uint8_t* head = frame->data() + ZVFileMessage::headerBytes;
                    storeLE32(head, uint32_t(entryIndex));
                    storeLE32(head + 4, uint32_t(length));
                    storeLE64(head + 8, offset);
                    try {
                        readSourceChunk(*entry.sourcePath, offset, entry.size, [this] { return workCancelled(); },
                                        std::span<uint8_t>(head + kChunkHead, size_t(length)));
                    } catch (const ZVPosixError& error) {
                        if (!workCancelled())
                            failOutgoingTransfer(live, error.code(), sourceFailureReason(entry, error.code()));
                        return;
                    }
                    kept = Session::RefusedChunk{entryIndex, offset, std::move(*frame)};
                }
                // Refused (the channel is full, the gate shut, the item stale): the same chunk
                // is tried when the channel makes room, or at the next tick. A channel known to
                // be full refuses it without the copy a send makes: a host ticks at every
                // datagram, and a full channel would otherwise be handed a copy at each. One
                // that has room takes the frame itself; should it refuse all the same, the chunk
                // is read again for the next try.
                const uint64_t roomBefore = roomSignals_.load();
                const bool full = roomFor_ && !roomFor_(kept->message.size());
                bool sent = false;
                if (!full && roomFor_) {
                    sent = sendEncoded(std::move(kept->message), ZVReliablePriority::bulk);
                    if (!sent) kept.reset();
                } else if (!full) {
                    sent = sendEncoded(kept->message, ZVReliablePriority::bulk);
                }
                if (!sent) {
                    {
                        std::lock_guard<std::recursive_mutex> guard(manifestLock_);
                        live->refusedChunk = std::move(kept);
                    }
                    {
                        std::lock_guard<std::mutex> guard(awaitingRoomLock_);
                        if (std::find(awaitingRoom_.begin(), awaitingRoom_.end(), live->id) == awaitingRoom_.end())
                            awaitingRoom_.push_back(live->id);
                    }
                    // Room made since the send may have found this item still running, which
                    // absorbs the item it queues: then this item tries again itself, or its
                    // successor does when other work of the transfer waits.
                    if (roomSignals_.load() == roomBefore || (othersWait() && giveWay())) return;
                    continue;
                }
                {
                    std::lock_guard<std::recursive_mutex> guard(manifestLock_);
                    live->sendOffset = offset + length;
                }
                countTurn();
            }
        } else {
            return;
        }
        {
            std::lock_guard<std::recursive_mutex> guard(manifestLock_);
            if (!live->sendPending) return;
        }
    }
}

bool ZVMacFileBridge::handleChunkAck(const ZVFileMessage& message) {
    auto live = lookupTransfer(message.transferID);
    if (!live) return true;
    const ZVBytes& payload = message.payload;
    if (payload.size() != 24 || loadLE32(payload.data() + 4) != 0) return true;  // malformed: dropped
    const uint32_t entryIndex = loadLE32(payload.data());
    const uint64_t contiguous = loadLE64(payload.data() + 8);
    const uint64_t bitmap = loadLE64(payload.data() + 16);
    // Read in place: a copy of the whole session for each acknowledgement of a transfer of many
    // files would cost its square.
    uint64_t journaledAt = 0;
    std::string replayAction;
    uint64_t prefix = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(manifestLock_);
        if (!live->outgoing || entryIndex >= live->entries.size()) return true;
        const auto& entry = live->entries[entryIndex];
        if (entry.directory || entry.skipped() || contiguous > entry.size ||
            (contiguous != entry.size && contiguous % kTransferChunkBytes != 0))
            return true;
        journaledAt = live->acknowledgementsJournaledAt;
        replayAction = live->replayAction;
        const uint64_t count = entry.chunks.size();
        prefix = contiguous == entry.size ? count : contiguous / kTransferChunkBytes;
    }
    auto mark = [&](Session& session) {
        auto& acknowledged = session.entries[entryIndex];
        const size_t count = acknowledged.chunks.size();
        size_t prefix = contiguous == acknowledged.size ? count : size_t(contiguous / kTransferChunkBytes);
        for (size_t i = 0; i < prefix && i < count; ++i) acknowledged.chunks[i] = true;
        for (size_t i = 0; i < 64; ++i)
            if ((bitmap >> i) & 1 && prefix + i < count) acknowledged.chunks[prefix + i] = true;
        acknowledged.received = acknowledged.flaggedBytes();
    };
    // The sender's marks only choose what a pass skips and what progress shows: after a
    // reconnect or a restart they are rebuilt from the receiver's ranges, never read from this
    // side's record. So acknowledgements that come soon after one was written are merged in
    // memory, and the next checkpoint written (a later acknowledgement's, or any transition's)
    // covers them all; the sender's flushes would otherwise wait on the receiver's on the same
    // disk, one record per chunk on each side.
    const uint64_t now = platform::uptimeNanoseconds();
    if (now - journaledAt < kAcknowledgementJournalSpacing) {
        if (workCancelled()) return false;
        if (!isOfCurrentSession(*live)) return true;
        {
            std::lock_guard<std::recursive_mutex> guard(manifestLock_);
            if (!live->entries[entryIndex].skipped()) mark(*live);
        }
        publishTransferState(live, movingState(live));
        return true;
    }
    const std::string step = "chunkAck:" + std::to_string(entryIndex) + ":" + std::to_string(contiguous) + ":" +
                             std::to_string(bitmap);
    // Appended to the checkpoint: this acknowledgement's flags (the ones merged in memory before
    // it are not needed after a restart, as said above).
    ZVMacJournalDelta delta;
    delta.entryIndex = entryIndex;
    delta.through = prefix;
    delta.base = prefix;
    delta.bitmap = bitmap;
    auto result = persistStep(live, step, replayAction, std::move(delta), [&](Session& draft) {
        if (!draft.entries[entryIndex].skipped()) mark(draft);
        draft.acknowledgementsJournaledAt = now;
    });
    if (result == Durable::applied) publishTransferState(live, movingState(live));
    return consumedUnlessNotWritten(result);
}

bool ZVMacFileBridge::sendComplete(const SessionPointer& live) {
    auto current = snapshot(live);
    if (current->peerIdentity != peerIdentity() || current->controlEpoch != sessionEpoch() || !current->outgoing ||
        !current->accepted || current->paused || current->replayAction != "complete")
        return false;
    if (current->durableState == State::verifying) {
        if (!persistTransition(live, State::awaitingVerifiedAck, "complete", "complete-ready")) return false;
        current = snapshot(live);
    }
    if (current->durableState != State::awaitingVerifiedAck) return false;
    {
        std::lock_guard<std::recursive_mutex> guard(manifestLock_);
        live->sendPending = true;
    }
    ZVFileMessage complete;
    complete.type = Type::complete;
    complete.sequence = uint32_t(current->entries.size());
    complete.transferID = current->id;
    complete.payload = current->manifestHash;
    if (!sendMessage(complete, ZVReliablePriority::bulk)) return false;
    std::lock_guard<std::recursive_mutex> guard(manifestLock_);
    live->sendPending = false;
    return true;
}

ZVMacFileBridge::SessionPointer ZVMacFileBridge::failOutgoingTransfer(const SessionPointer& live, int32_t error,
                                                                      std::optional<ZVFileReason> reason) {
    auto current = snapshot(live);
    if (!current->outgoing || lookupTransfer(current->id) != live) return nullptr;
    const uint32_t derived = uint32_t(reason.value_or(transferReasonForErrno(error, false)));
    bool failed = persistDurable(
        live, Transition{State::failed, "cancel", "outgoing-failure", TransitionCheck::notCompletedOrCancelled},
        [&](Session& draft) {
            draft.sendPending = false;
            draft.lastError = error == 0 ? kEIO : error;
            draft.retryPaths = draft.sourceRoots;
            draft.cleanupOwnership = "journal,retry";
            if (draft.reason == 0) draft.reason = derived;
        });
    if (!failed) return nullptr;
    registerRetryRecord(live);
    publishTransferState(live, ZVMacTransferState::failed);
    uint32_t told = snapshot(live)->reason;
    sendPlain(Type::cancel, live->id, encodeReasonPayload(told < 2 ? 1 : told));
    finishTransfer(live, false);
    return live;
}

}  // namespace corvessa
