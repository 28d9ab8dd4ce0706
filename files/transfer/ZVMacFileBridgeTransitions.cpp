// Durable transitions, checkpoints, and the registries of live transfers, retry records and
// receipts.
#include <limits>

#include "common/Hex.h"
#include "files/storage/ZVMacTransferJournal.h"
#include "files/transfer/ZVMacFileBridge.h"
#include "files/transfer/ZVMacTransferCheckpoint.h"
#include "platform/Clock.h"

namespace corvessa {

namespace {

constexpr std::string_view kRetryStep = "retry-source-deletion";

bool sameID(ZVByteView a, ZVByteView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// The last "|"-separated word of a step as written in a transition key.
bool isStep(const std::string& step, std::string_view word) { return step == word; }

}  // namespace

ZVMacFileBridge::SessionPointer ZVMacFileBridge::snapshot(const SessionPointer& live) const {
    std::lock_guard<std::recursive_mutex> guard(manifestLock_);
    return Session::makeDraft(*live);
}

std::string ZVMacFileBridge::transitionKeyFor(const Session& session, std::string_view step) const {
    return session.peerIdentity + "|" + session.sessionEpoch + "|" + hexStringFromData(session.id) + "|" +
           std::string(step);
}

bool ZVMacFileBridge::isOfCurrentSession(const Session& session) const {
    std::lock_guard<std::mutex> guard(peerLock_);
    return session.peerIdentity == peerIdentity_ && session.controlEpoch == sessionEpoch_;
}

ZVMacFileBridge::Durable ZVMacFileBridge::persistDurableResult(const SessionPointer& live,
                                                               const Transition& transition,
                                                               const DraftChange& change, const Placed& placed) {
    SessionPointer draft = snapshot(live);
    if (!isOfCurrentSession(*draft)) return Durable::refused;
    const State current = draft->durableState;
    const State target = transition.state.value_or(current);
    bool allowed = false;
    switch (transition.check) {
        case TransitionCheck::table: allowed = Session::canTransition(target, current); break;
        case TransitionCheck::tableOrRetry:
            allowed = Session::canTransition(target, current) ||
                      (current == State::failed && draft->retryDeletionOnly && target == State::awaitingVerifiedAck &&
                       isStep(transition.step, kRetryStep));
            break;
        case TransitionCheck::notCompletedOrCancelled:
            allowed = current != State::completed && current != State::cancelled;
            break;
        case TransitionCheck::notTerminal: allowed = !draft->isTerminal(); break;
    }
    if (!allowed) return Durable::refused;
    if (workCancelled()) return Durable::notWritten;
    if (change) change(*draft);
    draft->durableState = target;
    if (transition.replayAction) draft->replayAction = *transition.replayAction;
    draft->transitionKey = transitionKeyFor(*draft, transition.step);
    bool copied = false;
    auto copyIn = [&] {
        std::lock_guard<std::recursive_mutex> guard(manifestLock_);
        Session::copyDurableState(*draft, *live);
        copied = true;
    };
    std::function<void()> onPlaced;
    if (placed) onPlaced = [&] {
        copyIn();
        placed(draft);
    };
    if (!persistCheckpoint(*draft, onPlaced)) return Durable::notWritten;
    // Copied once only: after placed, a later transition may already have changed the session.
    if (!copied) copyIn();
    return Durable::applied;
}

bool ZVMacFileBridge::persistTransition(const SessionPointer& live, State state, const std::string& replayAction,
                                        const std::string& step) {
    return persistDurable(live, Transition{state, replayAction, step, TransitionCheck::tableOrRetry});
}

ZVMacFileBridge::Durable ZVMacFileBridge::persistStep(const SessionPointer& live, const std::string& step,
                                                      const std::optional<std::string>& replayAction,
                                                      ZVMacJournalDelta delta, const DraftChange& change,
                                                      const Applied& applied, DeltaFlush flush) {
    std::vector<ZVMacJournalDelta> deltas;
    deltas.push_back(std::move(delta));
    return persistSteps(live, step, replayAction, std::move(deltas), change, applied, flush);
}

ZVMacFileBridge::Durable ZVMacFileBridge::persistSteps(const SessionPointer& live, const std::string& step,
                                                       const std::optional<std::string>& replayAction,
                                                       std::vector<ZVMacJournalDelta> deltas,
                                                       const DraftChange& change, const Applied& applied,
                                                       DeltaFlush flush) {
    auto whole = [&] {
        Placed placed;
        if (applied) placed = [&](const SessionPointer& recorded) { applied(*recorded); };
        return persistDurableResult(live, Transition{std::nullopt, replayAction, step, TransitionCheck::tableOrRetry},
                                    change, placed);
    };
    if (!isOfCurrentSession(*live)) return Durable::refused;
    if (workCancelled()) return Durable::notWritten;
    std::string peer;
    {
        std::lock_guard<std::mutex> guard(peerLock_);
        peer = peerIdentity_;
    }
    // No peer, or nothing written yet to append to: as any other transition.
    if (peer.empty() || live->peerIdentity != peer || deltas.empty()) return whole();
    std::string replay;
    if (replayAction) {
        replay = *replayAction;
    } else {
        std::lock_guard<std::recursive_mutex> guard(manifestLock_);
        replay = live->replayAction;
    }
    std::vector<ZVBytes> encoded;
    for (ZVMacJournalDelta& delta : deltas) {
        delta.transitionKey = transitionKeyFor(*live, step);
        delta.replayAction = replay;
        auto bytes = encodeJournalDelta(delta);
        if (!bytes) return whole();
        encoded.push_back(std::move(*bytes));
    }
    const ZVMacJournalDelta& delta = deltas.back();
    bool copied = false;
    const uint64_t now = platform::uptimeNanoseconds();
    auto copyIn = [&] {
        if (copied) return;
        std::lock_guard<std::recursive_mutex> guard(manifestLock_);
        if (change) change(*live);
        live->replayAction = delta.replayAction;
        live->transitionKey = delta.transitionKey;
        live->lastJournalAt = now;
        live->journaledBytes = live->receivedBytes();
        copied = true;
        if (applied) applied(*live);
    };
    std::function<void()> placed = [&] {
        if (!workCancelled()) copyIn();
    };
    const auto epoch = journalTransferSessionEpoch(*live);
    auto append = [&] {
        if (flush == DeltaFlush::deferred)
            return journal_->appendCheckpointDeltasUnflushed(live->peerIdentity, live->id, encoded, epoch, placed);
        return encoded.size() == 1
                   ? journal_->appendCheckpointDelta(live->peerIdentity, live->id, encoded.front(), epoch, placed)
                   : journal_->appendCheckpointDeltas(live->peerIdentity, live->id, encoded, epoch, placed);
    };
    switch (append()) {
        case ZVMacTransferJournalAccess::DeltaResult::needsCheckpoint: return whole();
        case ZVMacTransferJournalAccess::DeltaResult::failed: return Durable::notWritten;
        case ZVMacTransferJournalAccess::DeltaResult::appended: break;
    }
    if (workCancelled()) return Durable::notWritten;  // the delta stays written
    copyIn();
    return Durable::applied;
}

bool ZVMacFileBridge::persistCheckpoint(Session& session, const std::function<void()>& placed) {
    if (workCancelled()) return false;
    std::string peer, epoch;
    {
        std::lock_guard<std::mutex> guard(peerLock_);
        peer = peerIdentity_;
        epoch = sessionEpoch_;
    }
    // No peer yet: nothing to scope a record by, so the change lives in memory only.
    if (peer.empty()) return true;
    if (!isValidJournalScope(session.peerIdentity) || session.peerIdentity != peer || session.controlEpoch != epoch)
        return false;
    if (session.entries.empty() || session.expectedEntries < int64_t(session.entries.size()) ||
        session.manifestHash.size() != 32)
        return false;
    // Written whole, the plan takes its changed items in again.
    if (!session.transactionPlanItems.empty()) {
        auto plan = currentTransactionPlan(session);
        if (!plan) return false;
        session.transactionPlan = std::move(plan);
        session.transactionPlanItems.clear();
    }
    uint64_t received = session.receivedBytes();
    uint64_t now = platform::uptimeNanoseconds();
    auto record = encodeJournalTransfer(session);
    if (!record) return false;
    auto journaled = [&] {
        session.lastJournalAt = now;
        session.journaledBytes = received;
    };
    std::function<void()> onPlaced;
    if (placed) onPlaced = [&] {
        if (workCancelled()) return;
        journaled();
        placed();
    };
    // An ended transfer changes no more: its record keeps no progress log open.
    const auto recordEpoch = journalTransferSessionEpoch(session);
    if (!(session.isTerminal()
              ? journal_->writeFinalCheckpoint(session.peerIdentity, session.id, *record, recordEpoch, onPlaced)
              : journal_->writeCheckpoint(session.peerIdentity, session.id, *record, recordEpoch, onPlaced)))
        return false;
    if (workCancelled()) return false;  // the record stays written
    journaled();
    return true;
}

std::string ZVMacFileBridge::transferKey(ZVByteView transferID) const {
    std::string peer = peerIdentity(), epoch = sessionEpoch();
    auto current = [&](const SessionPointer& session) {
        return session && sameID(session->id, transferID) && session->peerIdentity == peer &&
               session->controlEpoch == epoch;
    };
    for (const auto& session : transfers.snapshot())
        if (current(session)) return transferRegistryKey(session->peerIdentity, session->sessionEpoch, transferID);
    for (const auto& record : retryRecords.snapshot())
        if (current(record.transfer))
            return transferRegistryKey(record.transfer->peerIdentity, record.transfer->sessionEpoch, transferID);
    for (const auto& session : receipts.snapshot())
        if (current(session)) return transferRegistryKey(session->peerIdentity, session->sessionEpoch, transferID);
    return transferRegistryKey(peer, epoch, transferID);
}

ZVMacFileBridge::SessionPointer ZVMacFileBridge::lookupTransfer(ZVByteView transferID) const {
    return transfers.lookup(transferKey(transferID)).value_or(nullptr);
}

void ZVMacFileBridge::registerRetryRecord(const SessionPointer& live) {
    SessionPointer session = snapshot(live);
    if (!session->outgoing || session->retryPaths.empty()) return;
    RetryRecord record{session->peerIdentity, session->sessionEpoch, live, session->retryPaths, session->destination,
                       session->moveSource};
    // Full: the oldest record makes room, the others stay retryable.
    retryRecords.insertEvictingOldest(transferRegistryKey(session->peerIdentity, session->sessionEpoch, session->id),
                                      std::move(record), kMaximumRegisteredTransfers);
}

void ZVMacFileBridge::storeReceipt(const SessionPointer& live) {
    receipts.insertEvictingOldest(transferRegistryKey(live->peerIdentity, live->sessionEpoch, live->id), live,
                                  kMaximumRegisteredTransfers);
}

bool ZVMacFileBridge::registerSession(const SessionPointer& session) {
    auto registered = transfers.snapshot();
    if (registered.size() + incomingDrags.size() >= kMaximumRegisteredTransfers) return false;
    for (const auto& other : registered)
        if (sameID(other->id, session->id)) return false;
    transfers.insert(transferRegistryKey(session->peerIdentity, session->sessionEpoch, session->id), session);
    return true;
}

void ZVMacFileBridge::unregisterTransfer(const std::string& key) {
    auto removed = transfers.remove(key);
    if (!removed || !*removed) return;
    std::vector<ZVRootedDirectory::Pointer> folders;
    {
        std::lock_guard<std::recursive_mutex> guard(manifestLock_);
        folders.push_back(std::move((*removed)->rootedStaging));
        folders.push_back(std::move((*removed)->rootedDestination));
        (*removed)->rootedStaging = nullptr;
        (*removed)->rootedDestination = nullptr;
    }
    // The staging folder is usually removed by now: its last hold frees its blocks, which may
    // wait for the disk's trim.
    ZVRootedDirectory::releaseRemoved(std::move(folders));
}

uint64_t ZVMacFileBridge::registeredChunks() const {
    std::lock_guard<std::recursive_mutex> guard(manifestLock_);
    uint64_t total = 0;
    for (const auto& session : transfers.snapshot())
        for (const auto& entry : session->entries) total += entry.chunks.size();
    return total;
}

}  // namespace corvessa
