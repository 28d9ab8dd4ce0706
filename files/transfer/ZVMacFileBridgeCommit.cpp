// The end of an incoming transfer on the receiving side: the sender's complete, the check of
// every staged file against its digest, and the commit of the staged items into the destination
// in one crash-safe transaction, each step written to the checkpoint first.
//
// Anything that fails before the transaction begins installing (the staging folder, a size, the
// staged content, building the transaction) changed nothing at the destination: the transfer
// fails and the sender hears why. Only a failure once installing began leaves the outcome
// unknown; the transfer then waits for a reconnect, whose replay rolls the stored plan back and
// commits afresh.
#include "files/storage/ZVMacTransferJournal.h"
#include "files/storage/ZVRootedPaths.h"
#include "files/storage/ZVStorageError.h"
#include "files/transfer/ZVMacFileBridge.h"
#include "files/transfer/ZVMacTransferCheckpoint.h"
#include "files/transfer/ZVMacTransferFileIO.h"
#include "platform/Crypto.h"
#include "platform/Uuid.h"

#include <cerrno>
#include <tuple>

#include <sys/stat.h>
#include <unistd.h>

namespace corvessa {

namespace {

using Type = ZVFileMessageType;
using Durable = ZVMacFileBridge::Durable;

constexpr int32_t kEPROTO = 100, kEBADMSG = 94;
constexpr int kENOSPC = 28, kEDQUOT = 69;  // macOS numbering
constexpr uint32_t kDeriveReason = 14;
constexpr size_t kVerifyBufferBytes = 262'144;

bool everyFileComplete(const PeerTransferSession& session) {
    if (int64_t(session.entries.size()) != session.expectedEntries) return false;
    for (const auto& entry : session.entries)
        if (!entry.directory && !entry.skipped() && entry.received != entry.size) return false;
    return true;
}

// Thrown once the transaction began changing the destination, so that the error handling knows
// the outcome is not certain.
struct InstallBegan {
    std::exception_ptr error;
};

}  // namespace

bool ZVMacFileBridge::receiveComplete(const ZVFileMessage& message) {
    auto live = lookupTransfer(message.transferID);
    if (!live) return true;
    auto current = snapshot(live);
    if (message.payload.size() != 32 || current->outgoing || !current->accepted ||
        message.payload != current->manifestHash) {
        rejectTransfer(live, kEPROTO, kDeriveReason);
        return true;
    }
    if (current->completedReceipt) return replayPendingAction(live);
    auto result = persistDurableResult(live, Transition{std::nullopt, "resumeRanges", "complete", TransitionCheck::tableOrRetry},
                                       [&](Session& draft) { draft.completionPending = message.payload; });
    if (result != Durable::applied) return result != Durable::notWritten;
    // Data still missing: the chunk that completes it starts the verification.
    if (!everyFileComplete(*snapshot(live))) return true;
    return verifyAndCommit(live, message.payload);
}

bool ZVMacFileBridge::verifyAndCommit(const SessionPointer& live, const ZVBytes& hash) {
    auto session = snapshot(live);
    const ZVBytes id = session->id;
    // Releases the transfer as after the peer ended it and tells the sender the verdict.
    auto failVerdict = [&](uint32_t reason) {
        publishTransferState(live, ZVMacTransferState::failed);
        failFetchCompletion(id, "The received item failed verification.");
        discardEndedTransfer(id);
        return sendPlain(Type::verifyFailed, id, encodeReasonPayload(reason));
    };
    auto contentMismatch = [&](const char* step) {
        auto result = persistFailure(
            live, Transition{State::failed, "verifyFailed", step, TransitionCheck::notCompletedOrCancelled},
            [](Session& draft) {
                draft.lastError = kEBADMSG;
                if (draft.reason == 0) draft.reason = uint32_t(ZVFileReason::verifyFailed);
            });
        // Ends once also when the failure could not be recorded (a full disk).
        return result != Durable::refused && failVerdict(uint32_t(ZVFileReason::verifyFailed));
    };

    if (hash != session->manifestHash) {
        if (session->hasPendingTransaction()) return false;
        return contentMismatch("hash-mismatch");
    }
    // A resumed commit does not hash again: staged files may already be in place.
    const bool hashing = session->durableState != State::committing && !session->transactionPlan;
    if (session->durableState != State::committing &&
        !persistTransition(live, State::verifying, "verify", "verify"))
        return false;
    publishTransferState(live, ZVMacTransferState::verifying);

    std::exception_ptr failure;
    bool uncertain = false;
    try {
        session = snapshot(live);
        auto staging = openTransferStaging(*session);
        for (const auto& entry : session->entries) {
            if (entry.directory || entry.skipped()) continue;
            if (entry.received != entry.size) throwPosix(ZVPosixCode::badMessage);
            if (entry.received != 0) continue;
            // An empty file never got a chunk: its ".part" is made here.
            const std::string staged = stagedFilePath(entry.relativePath);
            ZVRootedDirectory::Pointer parent;
            std::string leaf;
            try {
                std::tie(parent, leaf) = staging->openParentOf(staged);
            } catch (const ZVPosixError& error) {
                if (error.code() != ZVPosixCode::noEntry) throw;
                auto components = splitRootedPathComponents(staged);
                parent = staging;
                for (size_t i = 0; i + 1 < components.size(); ++i) parent = parent->openChild(components[i], true);
                leaf = components.back();
            }
            if (!parent->entryIdentity(leaf)) parent->createFile(leaf, {});
        }
        VerifiedStamps verified;
        if (hashing && !verifyStagedContent(*session, *staging, verified)) return contentMismatch("content-mismatch");

        if (!persistDurable(live, Transition{State::committing, "commit", "commit-intent"},
                            [](Session& draft) { draft.cleanupOwnership = "journal,staging,transaction"; }))
            return false;

        std::unique_ptr<RootedFileTransaction> transaction;
        try {
            transaction = commitTransaction(live, verified);
        } catch (const InstallBegan& began) {
            uncertain = true;
            std::rethrow_exception(began.error);
        }
        uncertain = true;  // installed: from here on the destination has changed
        bool receipt = persistDurable(live, Transition{State::awaitingVerifiedAck, "verifyOK", "completed-receipt"},
                                      [&](Session& draft) {
                                          draft.completedReceipt = true;
                                          draft.completionPending = hash;
                                          draft.cleanupOwnership = "journal,receipt";
                                      });
        if (!receipt) {
            transaction->restore();
            transaction->finish(false);
            return false;
        }
        releaseCommittedStaging(live);
        publishTransferState(live, ZVMacTransferState::completed);
        publishCommittedClipboard(live);
        completeFetchedTransfer(live);
        return sendPlain(Type::verifyOK, id, {});
    } catch (...) {
        failure = std::current_exception();
    }

    auto current = snapshot(live);
    if (workCancelled() || current->completedReceipt) return false;
    const int32_t error = errnoForTransactionError(failure);
    bool refused = !uncertain;
    try {
        std::rethrow_exception(failure);
    } catch (const RootedFileTransaction::BoundaryFailure&) {
        refused = true;
    } catch (...) {
    }
    if (refused) {
        // Nothing at the destination changed. A destination folder deleted while the copy ran
        // (its opened folders went stale) is said to be gone, on both sides.
        const uint32_t reason = filesystem_->isAbsent(current->destination)
                                    ? uint32_t(ZVFileReason::notFound)
                                    : uint32_t(transferReasonForErrno(error, true));
        auto result = persistFailure(
            live, Transition{State::failed, "verifyFailed", "transaction-rejected", TransitionCheck::notCompletedOrCancelled},
            [&](Session& draft) {
                draft.lastError = error;
                if (draft.reason == 0) draft.reason = reason;
            });
        // Ends once also when the failure could not be recorded (a full disk), rather than
        // repeating the commit on every offer of the message.
        if (result == Durable::refused) return false;
        publishTransferState(live, ZVMacTransferState::failed);
        discardEndedTransfer(id);
        return sendPlain(Type::verifyFailed, id, encodeReasonPayload(snapshot(live)->reason));
    }
    persistDurable(live, Transition{State::waitingReconnect, "commit", "transaction-uncertain", TransitionCheck::notTerminal},
                   [&](Session& draft) {
                       draft.lastError = error;
                       draft.reconnectState = State::committing;
                   });
    return false;
}

bool ZVMacFileBridge::verifyStagedContent(const Session& session, const ZVRootedDirectory& staging,
                                          VerifiedStamps& verified) {
    std::vector<uint8_t> buffer(kVerifyBufferBytes);
    for (const auto& entry : session.entries) {
        if (entry.directory || entry.skipped()) continue;
        if (workCancelled()) throw ZVUserCancelledError();
        auto [parent, leaf] = staging.openParentOf(stagedFilePath(entry.relativePath));
        platform::FileDescriptor file = parent->openFile(leaf, false, false);
        platform::Sha256 hash;
        uint64_t total = 0;
        for (;;) {
            if (workCancelled()) throw ZVUserCancelledError();
            ssize_t count = ::read(file.get(), buffer.data(), buffer.size());
            if (count < 0) {
                if (errno == EINTR) continue;
                throwErrno();
            }
            if (count == 0) break;
            total += uint64_t(count);
            if (total > entry.size) return false;  // longer than announced: no need to read on
            hash.update(ZVByteView(buffer.data(), size_t(count)));
        }
        if (total != entry.size) return false;
        auto digest = hash.finish();
        if (!std::equal(digest.begin(), digest.end(), entry.digest.begin(), entry.digest.end())) return false;
        struct stat status{};
        if (::fstat(file.get(), &status) == 0)
            verified[entry.relativePath] = RootedFileTransaction::StagedStamp::fromStat(status);
    }
    return true;
}

std::unique_ptr<RootedFileTransaction> ZVMacFileBridge::commitTransaction(const SessionPointer& live,
                                                                          const VerifiedStamps& verified) {
    auto session = snapshot(live);
    // Before its plan exists: a restart for another peer must still find it.
    if (!rememberCommitScope(session->peerIdentity)) throwPosix(ZVPosixCode::io);
    auto staging = openTransferStaging(*session);
    if (session->transactionPlan) {
        // An earlier commit was interrupted: its plan is rolled back before a fresh one.
        try {
            auto stored = makeTransaction(live, staging);
            stored->restore();
            stored->finish(false);
            if (!persistDurable(live, Transition{State::committing, "commit", "transaction-rolled-back"},
                                [](Session& draft) {
                                    draft.transactionPlan.reset();
                                    draft.transactionPlanItems.clear();
                                }))
                throwPosix(ZVPosixCode::io);
        } catch (...) {
            throw InstallBegan{std::current_exception()};
        }
    }
    auto transaction = makeTransaction(live, staging);
    // A refused install: roll back whatever began, so nothing at the destination changed, and
    // forget the plan; the caller then says why. Should the restore fail, the outcome is unknown.
    auto rollBackRefused = [&] {
        try {
            transaction->restore();
        } catch (...) {
            throw InstallBegan{std::current_exception()};
        }
        // Restored, so nothing at the destination changed. Retiring what the transaction made
        // there is clean-up, which a disk too full for the retirement's own folder defers; it
        // must not leave the refusal's outcome unknown and repeat the commit until space returns.
        try {
            transaction->finish(false);
        } catch (...) {
            reportCleanupDeferred(ZVMacTransferCleanupDeferral{snapshot(live)->id, "transaction",
                                                               errnoForTransactionError(std::current_exception())});
        }
        if (!persistDurable(live, Transition{std::nullopt, std::nullopt, "transaction-rejection-reconciled",
                                             TransitionCheck::tableOrRetry},
                            [](Session& draft) {
                                    draft.transactionPlan.reset();
                                    draft.transactionPlanItems.clear();
                                }))
            throw InstallBegan{std::make_exception_ptr(ZVPosixError(ZVPosixCode::io))};
    };
    try {
        transaction->install(transactionInputs(*snapshot(live), verified));
    } catch (const RootedFileTransaction::BoundaryFailure& refusal) {
        // Refused before anything changed.
        rollBackRefused();
        throw RootedFileTransaction::BoundaryFailure(refusal.inner());
    } catch (const ZVPosixError& error) {
        if (error.code() != kENOSPC && error.code() != kEDQUOT) throw InstallBegan{std::current_exception()};
        // A full destination: refuse the transfer instead of repeating the commit until space
        // comes back.
        rollBackRefused();
        throw;
    } catch (...) {
        throw InstallBegan{std::current_exception()};
    }
    return transaction;
}

std::unique_ptr<RootedFileTransaction> ZVMacFileBridge::makeTransaction(const SessionPointer& live,
                                                                        ZVRootedDirectory::Pointer staging) {
    auto session = snapshot(live);
    if (!isValidJournalScope(session->peerIdentity) || !platform::parseUuid(session->sessionEpoch) ||
        session->peerIdentity != peerIdentity() || session->controlEpoch != sessionEpoch())
        throwPosix(ZVPosixCode::accessDenied);
    auto destination = openTransferDestination(*session);
    {
        std::lock_guard<std::recursive_mutex> guard(manifestLock_);
        live->rootedDestination = destination;
    }
    std::weak_ptr<ZVMacFileBridge> weak = weak_from_this();
    std::weak_ptr<Session> weakLive = live;
    RootedFileTransaction::Callbacks callbacks;
    callbacks.persist = [weak, weakLive](const ZVBytes& plan) {
        auto bridge = weak.lock();
        auto session = weakLive.lock();
        if (!bridge || !session) return false;
        return bridge->persistDurable(session, Transition{std::nullopt, std::nullopt,
                                                          "transaction:" + platform::newUuidText(),
                                                          TransitionCheck::tableOrRetry},
                                      [&](Session& draft) {
                                          draft.transactionPlan = plan;
                                          draft.transactionPlanItems.clear();
                                      });
    };
    // A step of one item is appended to the checkpoint: the whole plan is not written again for
    // each item of a commit of many.
    callbacks.persistItems = [weak, weakLive](const RootedFileTransaction::Plan& plan,
                                              const std::vector<size_t>& indexes) {
        auto bridge = weak.lock();
        auto session = weakLive.lock();
        if (!bridge || !session) return false;
        std::vector<ZVMacJournalDelta> deltas;
        for (size_t index : indexes) {
            if (index >= plan.items.size()) return false;
            ZVMacJournalDelta delta;
            delta.planItem = index;
            delta.planItemValue = RootedFileTransaction::Plan::encodeItem(plan.items[index]);
            deltas.push_back(std::move(delta));
        }
        return bridge->persistSteps(session, "transaction:" + platform::newUuidText(), std::nullopt, deltas,
                                    [&](Session& draft) {
                                        for (const auto& delta : deltas)
                                            draft.transactionPlanItems[*delta.planItem] = delta.planItemValue;
                                    }) == Durable::applied;
    };
    callbacks.boundary = [weak](std::string_view step, const std::string& detail) {
        auto bridge = weak.lock();
        if (!bridge) return;
        if (bridge->transactionBoundary_) bridge->transactionBoundary_(std::string(step), detail);
        // A rollback is never interrupted by a cancellation.
        if (step != "restore" && bridge->workCancelled()) throw ZVUserCancelledError();
    };
    callbacks.cancelled = [weak] {
        auto bridge = weak.lock();
        return bridge && bridge->workCancelled();
    };
    callbacks.retirement = [weak](const ZVRootedDirectory::Pointer& folder) {
        auto bridge = weak.lock();
        if (!bridge) throwPosix(ZVPosixCode::io);
        return bridge->makeRetirement(folder);
    };
    const std::string name =
        ".zelvane-transaction-" + transferRegistryKey(session->peerIdentity, session->sessionEpoch, session->id);
    return std::make_unique<RootedFileTransaction>(destination, std::move(staging), name, transactionInputs(*session),
                                                   session->destinationApprovals, currentTransactionPlan(*session),
                                                   std::move(callbacks));
}

std::vector<RootedFileTransaction::Input> ZVMacFileBridge::transactionInputs(const Session& session,
                                                                           const VerifiedStamps& verified) const {
    std::vector<RootedFileTransaction::Input> inputs;
    for (const auto& entry : session.entries) {
        if (entry.skipped()) continue;
        inputs.push_back(RootedFileTransaction::Input{entry.relativePath, entry.directory, entry.size, entry.digest,
                                                      entry.modifiedTime, std::nullopt});
        if (auto found = verified.find(entry.relativePath); found != verified.end() && !entry.directory)
            inputs.back().verified = found->second;
    }
    return inputs;
}

}  // namespace corvessa
