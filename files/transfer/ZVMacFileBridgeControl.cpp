// The parent's control of running transfers (pause, resume, cancel, retry), the sender's
// handling of the receiver's verdict, and the deletion of the sources of a move.
//
// A move deletes only what it sent, and only once the receiver committed it: each entry's
// source in reverse manifest order, a file only while it still has the size and modification
// second that were sent, a folder only when it is empty, an offered link as the link itself.
// Whatever changed or was never sent stays, and its root is kept for a deletion-only retry.
#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

#include "files/storage/ZVMacFileRecords.h"
#include "files/storage/ZVMacTransferJournal.h"
#include "files/transfer/ZVMacFileBridge.h"
#include "files/transfer/ZVMacTransferCheckpoint.h"
#include "platform/Errno.h"

namespace corvessa {

namespace {

using Type = ZVFileMessageType;
using Durable = ZVMacFileBridge::Durable;

constexpr int32_t kEIO = 5, kEPROTO = 100, kEBADMSG = 94;
constexpr uint32_t kDeriveReason = 14;
constexpr const char* kRetryDeletionStep = "retry-source-deletion";

bool isTopLevel(const ZVMacTransferEntry& entry) { return entry.manifestPath.find('/') == std::string::npos; }

// The entries each offered root produced: the walk adds one top-level entry per root, in order,
// followed by what lies below it.
std::vector<std::pair<size_t, size_t>> rootRanges(const PeerTransferSession& session) {
    std::vector<std::pair<size_t, size_t>> ranges;
    for (size_t i = 0; i < session.entries.size(); ++i) {
        if (isTopLevel(session.entries[i])) {
            if (!ranges.empty()) ranges.back().second = i;
            ranges.emplace_back(i, session.entries.size());
        }
    }
    return ranges;
}

bool sameSecond(const struct stat& status, uint64_t modifiedTime) {
    if (modifiedTime == 0) return true;
    return windowsFileTime(status.st_mtim.tv_sec, status.st_mtim.tv_nsec) / 10'000'000 == modifiedTime / 10'000'000;
}

}  // namespace

bool ZVMacFileBridge::pauseTransfer(ZVByteView transferID) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (transferID.size() != 16) return false;
    auto live = lookupTransfer(transferID);
    if (!live) return false;
    auto current = snapshot(live);
    if (current->paused) return false;
    if (!persistDurable(live, Transition{State::paused, "pause", "pause"}, [](Session& draft) {
            draft.resumeState = draft.durableState;
            draft.paused = true;
        }))
        return false;
    publishTransferState(live, ZVMacTransferState::paused);
    return sendPlain(Type::pause, current->id, {});
}

bool ZVMacFileBridge::resumeTransfer(ZVByteView transferID) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (transferID.size() != 16) return false;
    auto live = lookupTransfer(transferID);
    if (!live) return false;
    auto current = snapshot(live);
    if (!current->paused) return false;
    if (!persistDurable(live, Transition{current->resumeState, "resume", "resume"}, [](Session& draft) {
            draft.paused = false;
            if (draft.outgoing && draft.accepted) draft.sendPending = true;
        }))
        return false;
    publishTransferState(live, ZVMacTransferState::transferring);
    return sendPlain(Type::resume, current->id, {});
}

bool ZVMacFileBridge::cancelTransfer(ZVByteView transferID) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (transferID.size() != 16) return false;
    auto live = lookupTransfer(transferID);
    if (!live) return false;
    auto current = snapshot(live);
    // Its commit must finish or roll back first; an ended transfer is not ended again.
    if (current->hasPendingTransaction() || current->isTerminal()) return false;
    if (!persistDurable(live, Transition{State::cancelled, "cancel", "cancel"}, [](Session& draft) {
            if (draft.outgoing) {
                draft.retryPaths = draft.sourceRoots;
                draft.cleanupOwnership = "journal,retry";
            } else {
                draft.retryPaths.clear();
                draft.cleanupOwnership = "journal,staging";
            }
            if (draft.reason == 0) draft.reason = uint32_t(ZVFileReason::cancelled);
        }))
        return false;
    registerRetryRecord(live);
    publishTransferState(live, ZVMacTransferState::cancelled);
    finishTransfer(live, true);
    return sendPlain(Type::cancel, current->id, encodeReasonPayload(snapshot(live)->reason));
}

std::optional<ZVBytes> ZVMacFileBridge::retryTransfer(ZVByteView transferID) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (transferID.size() != 16) return std::nullopt;
    const std::string key = transferKey(transferID);
    auto record = retryRecords.lookup(key);
    if (!record || !record->transfer) return std::nullopt;
    auto failed = snapshot(record->transfer);
    if (record->peerIdentity != peerIdentity() || failed->peerIdentity != peerIdentity() ||
        failed->controlEpoch != sessionEpoch())
        return std::nullopt;
    if (failed->retryDeletionOnly) {
        // The only way out of failed: the sources are deleted once more.
        if (!persistDurable(record->transfer, Transition{State::awaitingVerifiedAck, "deleteSources", kRetryDeletionStep,
                                                         TransitionCheck::tableOrRetry},
                            [](Session& draft) { draft.lastError = 0; }))
            return std::nullopt;
        if (!deleteMovedSources(record->transfer)) return std::nullopt;
        return failed->id;
    }
    // Offered again as the panel offers: what cannot be sent is left out again, not a refusal.
    std::vector<ZVMacLeftOutItem> leftOut;
    auto id = startOutgoingTransfer(record->paths, record->destination, record->move, &leftOut);
    if (!id) return std::nullopt;
    retryRecords.remove(key);
    journal_->removeSessionRecord(record->peerIdentity, record->sessionEpoch, failed->id);
    return id;
}

bool ZVMacFileBridge::handleVerifyResult(const ZVFileMessage& message) {
    const std::string key = transferKey(message.transferID);
    auto live = transfers.lookup(key).value_or(nullptr);
    if (live && live->outgoing) {
        if (message.type == Type::verifyFailed) {
            uint32_t reason = decodeReasonPayload(message.payload);
            auto result = persistDurableResult(
                live, Transition{State::failed, "none", "verifyFailed", TransitionCheck::notCompletedOrCancelled},
                [reason](Session& draft) {
                    draft.lastError = kEBADMSG;
                    draft.retryPaths = draft.sourceRoots;
                    draft.cleanupOwnership = "journal,retry";
                    if (draft.peerReason == 0) draft.peerReason = reason;
                });
            if (result != Durable::applied) return result != Durable::notWritten;
            registerRetryRecord(live);
            publishTransferState(live, ZVMacTransferState::failed);
            finishTransfer(live, false);
            return true;
        }
        auto current = snapshot(live);
        if (!message.payload.empty() || current->durableState != State::awaitingVerifiedAck) {
            rejectTransfer(live, kEPROTO, kDeriveReason);
            return true;
        }
        if (!current->moveSource) return completeOutgoingTransfer(live);
        if (!persistMoveDeleteIntent(live, "move-delete-intent")) return false;
        return deleteMovedSources(live);
    }
    if (message.type == Type::verifyOK) {
        if (auto receipt = receipts.lookup(key); receipt && message.payload.empty()) return replayPendingAction(*receipt);
        if (auto record = retryRecords.lookup(key); record && record->transfer && snapshot(record->transfer)->retryDeletionOnly)
            // The receiver may finish; the deletion is retried here later.
            return sendPlain(Type::verifiedAck, message.transferID, {});
    }
    if (live) rejectTransfer(live, kEPROTO, kDeriveReason);
    return true;
}

bool ZVMacFileBridge::persistMoveDeleteIntent(const SessionPointer& live, const std::string& step) {
    return persistDurable(live, Transition{State::awaitingVerifiedAck, "deleteSources", step, TransitionCheck::tableOrRetry},
                          [](Session& draft) {
                              draft.retryDeletionOnly = true;
                              if (draft.retryPaths.empty()) {
                                  // Roots the receiver skipped after a conflict decision stay.
                                  auto ranges = rootRanges(draft);
                                  for (size_t r = 0; r < draft.sourceRoots.size(); ++r) {
                                      bool skipped = r < ranges.size() && draft.entries[ranges[r].first].skipped();
                                      if (!skipped) draft.retryPaths.push_back(draft.sourceRoots[r]);
                                  }
                              }
                              draft.cleanupOwnership = "journal,retry";
                          });
}

bool ZVMacFileBridge::deleteMovedSources(const SessionPointer& live) {
    auto session = snapshot(live);
    if (session->retryPaths.empty()) return completeOutgoingTransfer(live);
    const auto ranges = rootRanges(*session);
    std::vector<std::string> remaining;
    int32_t remembered = 0;
    for (const std::string& root : session->retryPaths) {
        if (workCancelled()) return false;
        auto position = std::find(session->sourceRoots.begin(), session->sourceRoots.end(), root);
        size_t index = size_t(position - session->sourceRoots.begin());
        if (position == session->sourceRoots.end() || index >= ranges.size()) {
            remaining.push_back(root);
            continue;
        }
        struct stat status {};
        bool kept = false;
        if (::lstat(root.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
            // An offered link was sent as what it leads to; the move removes the link.
            if (::unlink(root.c_str()) != 0 && errno != ENOENT) {
                remembered = platform::portableErrno(errno);
                kept = true;
            }
        } else {
            for (size_t i = ranges[index].second; i-- > ranges[index].first;) {
                const auto& entry = session->entries[i];
                if (entry.skipped() || !entry.sourcePath) {
                    kept = true;
                    continue;
                }
                const std::string& path = *entry.sourcePath;
                if (::lstat(path.c_str(), &status) != 0) {
                    if (errno != ENOENT) {
                        remembered = platform::portableErrno(errno);
                        kept = true;
                    }
                    continue;
                }
                int result = 0;
                if (entry.directory) {
                    if (!S_ISDIR(status.st_mode)) {
                        kept = true;
                        continue;
                    }
                    result = ::rmdir(path.c_str());  // only when nothing unsent is left in it
                } else {
                    uint64_t size = status.st_size < 0 ? 0 : uint64_t(status.st_size);
                    if (!S_ISREG(status.st_mode) || size != entry.size || !sameSecond(status, entry.modifiedTime)) {
                        kept = true;  // changed since it was sent
                        continue;
                    }
                    result = ::unlink(path.c_str());
                }
                if (result != 0 && errno != ENOENT) {
                    remembered = platform::portableErrno(errno);
                    kept = true;
                }
            }
        }
        if (kept) remaining.push_back(root);
    }
    if (remaining.empty()) return completeOutgoingTransfer(live);

    if (!persistDurable(live, Transition{State::failed, "verifiedAck", "source-deletion-failed",
                                         TransitionCheck::notCompletedOrCancelled},
                        [&](Session& draft) {
                            draft.lastError = remembered != 0 ? remembered : kEIO;
                            draft.retryPaths = remaining;
                            draft.retryDeletionOnly = true;
                            draft.cleanupOwnership = "journal,retry";
                        }))
        return false;
    registerRetryRecord(live);
    publishTransferState(live, ZVMacTransferState::failed);
    finishTransfer(live, false);
    // The receiver finishes its side all the same.
    return sendPlain(Type::verifiedAck, session->id, {});
}

}  // namespace corvessa
