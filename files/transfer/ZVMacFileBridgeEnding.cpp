// How transfers end: the one durable failure that also tells the peer (rejectTransfer, which on a
// full disk first gives back the staged data's space so the failure can be recorded), the
// common end of a transfer, the clean-up after the peer ended one, and the staging folder's
// removal through a retirement, which never touches a folder that was replaced meanwhile.
#include "files/storage/ZVMacTransferJournal.h"
#include "files/storage/ZVRootedPaths.h"
#include "files/storage/ZVStorageError.h"
#include "files/transfer/ZVMacFileBridge.h"
#include "files/transfer/ZVMacTransferCheckpoint.h"

namespace corvessa {

namespace {

using Type = ZVFileMessageType;

constexpr uint32_t kDeriveReason = 14;

std::string registryKeyOf(const PeerTransferSession& session) {
    return transferRegistryKey(session.peerIdentity, session.sessionEpoch, session.id);
}

}  // namespace

void ZVMacFileBridge::rejectTransfer(const SessionPointer& live, int32_t code, uint32_t reason) {
    // The commit owns the outcome of a transfer that holds a plan.
    if (snapshot(live)->hasPendingTransaction()) return;
    const uint32_t derived = reason == kDeriveReason ? uint32_t(transferReasonForErrno(code, true)) : reason;
    auto result = persistFailure(
        live, Transition{State::failed, "reject", "reject:" + std::to_string(code), TransitionCheck::notCompletedOrCancelled},
        [&](Session& draft) {
            draft.lastError = code;
            if (draft.reason == 0) draft.reason = derived;
        });
    // The parent always sees the end of the transfer, also when its checkpoint could not be
    // written (a full disk): the peer is told below either way.
    if (result != Durable::refused) publishTransferState(live, ZVMacTransferState::failed);
    // A reason recorded earlier is the one the peer hears.
    uint32_t recorded = snapshot(live)->reason;
    sendPlain(Type::reject, live->id, encodeReasonPayload(recorded != 0 ? recorded : derived));
    discardEndedTransfer(live->id);
}

ZVMacFileBridge::Durable ZVMacFileBridge::persistFailure(const SessionPointer& live, const Transition& transition,
                                                         const DraftChange& change) {
    auto result = persistDurableResult(live, transition, change);
    // A full disk: the staged data of the failed transfer gives back its space, and the failure
    // is recorded then, so its clean-up can take the rest. Should that fail too, the record
    // still names staging that is gone, which a restore (after a reconnect or at the next start)
    // discards, telling the peer, rather than bringing the transfer back.
    if (result == Durable::notWritten && releaseStagedData(live)) result = persistDurableResult(live, transition, change);
    if (result == Durable::notWritten) {
        // Ended all the same: no work of the transfer still under way may record it as live
        // again, nor take another chunk or acknowledge one.
        std::lock_guard<std::recursive_mutex> guard(manifestLock_);
        SessionPointer draft = Session::makeDraft(*live);
        if (change) change(*draft);
        if (transition.state) draft->durableState = *transition.state;
        Session::copyDurableState(*draft, *live);
    }
    return result;
}

bool ZVMacFileBridge::releaseStagedData(const SessionPointer& live) {
    SessionPointer session = snapshot(live);
    if (session->outgoing || session->staging.empty()) return false;
    // Chunks of the transfer still being written end first, and none begins after, so what is
    // removed here stays removed and its space free.
    stagingFiles_.seal(session->id);
    if (!session->hasPendingTransaction() && session->durableState != State::committing && session->stagingIdentity) {
        // Still taking or checking data: the whole staging folder goes, directly (a retirement
        // would need space to record itself). A restore finds it gone and ends the transfer, so
        // it never comes back as live, whatever its record says.
        try {
            auto root = openStagingRoot(*session);
            const std::string name = registryKeyOf(*session);
            auto present = root->entryIdentity(name);
            if (present && *present == *session->stagingIdentity) {
                root->removeEntry(name, *present, true);
                return true;
            }
        } catch (const std::exception&) {
            // What can be removed of it goes below.
        }
    }
    bool released = false;
    try {
        Session copy = *session;
        auto staging = openTransferStaging(copy);
        for (const auto& entry : session->entries) {
            if (entry.directory) continue;
            try {
                auto [parent, leaf] = staging->openParentOf(stagedFilePath(entry.relativePath));
                auto present = parent->entryIdentity(leaf);
                if (!present || present->isDirectory()) continue;
                parent->removeEntry(leaf, *present, false);
                released = true;
            } catch (const std::exception&) {
            }
        }
    } catch (const std::exception&) {
    }
    return released;
}

void ZVMacFileBridge::finishTransfer(const SessionPointer& live, bool removeStaging) {
    SessionPointer session = snapshot(live);
    if (session->hasPendingTransaction()) return;  // its commit still owns it
    const std::string key = registryKeyOf(*session);
    unregisterTransfer(key);
    if (auto completion = fetchCompletions.remove(key); completion && *completion)
        (*completion)(ZVFileTransferError{"The transfer ended before the requested item arrived.", std::nullopt});
    if (!removeStaging || session->staging.empty()) return;
    try {
        removeTransferStaging(*session);
    } catch (const ZVPosixError& error) {
        reportCleanupDeferred(ZVMacTransferCleanupDeferral{session->id, "staging", error.code()});
    } catch (const std::exception&) {
        reportCleanupDeferred(ZVMacTransferCleanupDeferral{session->id, "staging", ZVPosixCode::io});
    }
}

void ZVMacFileBridge::discardEndedTransfer(ZVByteView transferID) {
    const std::string key = transferKey(transferID);
    SessionPointer live = transfers.lookup(key).value_or(nullptr);
    SessionPointer session = live ? snapshot(live) : nullptr;
    if (session && session->hasPendingTransaction()) return;
    if (auto completion = fetchCompletions.remove(key); completion && *completion)
        (*completion)(ZVFileTransferError{"The remote item transfer was cancelled.", std::nullopt});
    if (!session) {
        journal_->removeSessionRecord(peerIdentity(), sessionEpoch(), transferID);
    } else if (!session->completedReceipt) {
        try {
            removeTransferStaging(*session);
            journal_->removeSessionRecord(session->peerIdentity, session->sessionEpoch, transferID);
        } catch (const ZVPosixError& error) {
            // The record stays, so the next restore finishes the clean-up.
            reportCleanupDeferred(ZVMacTransferCleanupDeferral{session->id, "staging", error.code()});
        } catch (const std::exception&) {
            reportCleanupDeferred(ZVMacTransferCleanupDeferral{session->id, "staging", ZVPosixCode::io});
        }
    } else if (releaseCommittedStaging(live)) {
        journal_->removeSessionRecord(session->peerIdentity, session->sessionEpoch, transferID);
    }
    unregisterTransfer(key);
    auto clipboard = pendingClipboards.remove(key);
    // A refused clipboard set leaves no empty folder behind.
    if (session && !session->outgoing && !session->completedReceipt) {
        removeEmptyClipboardFolder(session->destination);
    } else if (!session && clipboard) {
        removeEmptyClipboardFolder(clipboard->destination);
    }
}

std::shared_ptr<ZVRootedRetirement> ZVMacFileBridge::makeRetirement(const ZVRootedDirectory::Pointer& folder) const {
    return journal_->makeRetirement(folder);
}

ZVRootedDirectory::Pointer ZVMacFileBridge::openStagingRoot(const Session& session) const {
    if (!session.stagingRootAncestry) throwPosix(ZVPosixCode::stale);
    auto root = ZVRootedDirectory::openAbsolutePath(stagingRoot_, false);
    if (root->ancestry() != *session.stagingRootAncestry) throwPosix(ZVPosixCode::stale);
    return root;
}

ZVRootedDirectory::Pointer ZVMacFileBridge::openTransferStaging(Session& session) const {
    if (session.rootedStaging) {
        session.rootedStaging->verifyAncestry();
        return session.rootedStaging;
    }
    auto root = openStagingRoot(session);
    auto staging = root->openChild(registryKeyOf(session), false);
    if (!session.stagingIdentity || staging->identity() != *session.stagingIdentity) throwPosix(ZVPosixCode::stale);
    session.rootedStaging = staging;
    return staging;
}

ZVRootedDirectory::Pointer ZVMacFileBridge::openTransferDestination(Session& session) const {
    if (session.rootedDestination) {
        session.rootedDestination->verifyAncestry();
        return session.rootedDestination;
    }
    auto destination = ZVRootedDirectory::openAbsolutePath(session.destination, false);
    if (!session.rootIdentity || destination->identity() != *session.rootIdentity) throwPosix(ZVPosixCode::stale);
    session.rootedDestination = destination;
    return destination;
}

void ZVMacFileBridge::removeTransferStaging(const Session& original) {
    if (original.outgoing || original.staging.empty()) return;
    stagingFiles_.forget(original.id);
    if (!original.stagingIdentity) throwPosix(ZVPosixCode::stale);
    Session session = original;
    auto root = openStagingRoot(session);
    auto retirement = makeRetirement(root);
    retirement->sweep();
    const std::string name = registryKeyOf(session);
    auto present = root->entryIdentity(name);
    if (!present) return;  // already gone
    if (*present != *session.stagingIdentity) throwPosix(ZVPosixCode::stale);
    session.rootedStaging = nullptr;
    openTransferStaging(session);
    retirement->retireEntry(root, name, *present, true);
}

}  // namespace corvessa
