// Transfers outlive the connection and the process: at a disconnect every live transfer is
// parked with a checkpoint in waitingReconnect; after a reconnect or a restart every checkpoint of
// the peer is read back, checked field by field and against the file system, rebuilt, cleaned
// up, and its pending action repeated. A checkpoint that cannot be restored is removed (and the
// peer told), unless it holds the plan of an unfinished commit, which is never thrown away.
#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "files/storage/ZVMacFileSystem.h"
#include "files/storage/ZVMacTransferJournal.h"
#include "files/storage/ZVRootedPaths.h"
#include "files/storage/ZVStorageError.h"
#include "files/transfer/ZVMacFileBridge.h"
#include "files/transfer/ZVMacTransferCheckpoint.h"
#include "files/transfer/ZVMacTransferManifest.h"
#include "platform/Clock.h"
#include "platform/PropertyList.h"
#include "platform/ThreadDictionary.h"
#include "platform/Uuid.h"

namespace corvessa {

namespace {

using Type = ZVFileMessageType;
using State = PeerTransferSession::State;

// The journal record that names the peers whose commits may hold a plan: a scope no device
// identity takes, and an ID no transfer has.
constexpr std::string_view kCommitScopesScope = "corvessa:interrupted-commit-scopes";
const ZVBytes kCommitScopesID(16, 0xFF);

std::vector<std::string> commitScopesOf(ZVByteView record) {
    std::vector<std::string> scopes;
    try {
        auto value = platform::PropertyList::decodeBinary(record);
        if (!value.is(platform::PropertyList::Type::dictionary)) return scopes;
        if (const auto* list = value.find("scopes"); list && list->is(platform::PropertyList::Type::array))
            for (const auto& scope : list->asArray())
                if (scope.is(platform::PropertyList::Type::string)) scopes.push_back(scope.asString());
    } catch (const platform::PropertyListError&) {
    }
    return scopes;
}

// The peers whose commits may hold a plan, as the journal remembers them.
std::vector<std::string> storedCommitScopes(ZVMacTransferJournalAccess& journal) {
    std::vector<std::string> scopes;
    for (const auto& record : journal.listRecords(kCommitScopesScope))
        if (record.transferID == kCommitScopesID) scopes = commitScopesOf(record.plaintext);
    return scopes;
}

constexpr uint32_t kReasonSourceChanged = uint32_t(ZVFileReason::sourceChanged);
constexpr uint32_t kReasonUnspecified = uint32_t(ZVFileReason::unspecified);

bool holdsTransactionPlan(ZVByteView record) {
    try {
        auto value = platform::PropertyList::decodeBinary(record);
        return value.is(platform::PropertyList::Type::dictionary) && value.find("transactionPlan");
    } catch (const platform::PropertyListError&) {
        return false;
    }
}

// The item at path is the file or folder an entry recorded, with its size and content; a file
// read through digests is remembered there.
bool matchesEntry(const std::string& path, const ZVMacTransferEntry& entry, ZVMacSourceDigests* digests = nullptr) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return false;
    if (entry.directory) return S_ISDIR(status.st_mode);
    if (!S_ISREG(status.st_mode) || uint64_t(status.st_size) != entry.size) return false;
    try {
        if (!digests) return sha256OfFile(path, {}) == entry.digest;
        std::vector<uint8_t> buffer;
        return digests->hash(path, {}, buffer) == entry.digest;
    } catch (const ZVPosixError&) {
        return false;
    }
}

// <16-byte scope digest>-<16-byte transfer ID>, both as hex: the name of a transfer's staging.
bool isStagingKey(std::string_view name) {
    auto isHex = [](std::string_view text) {
        return std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(uint8_t(c)) != 0; });
    };
    return name.size() == 65 && name[32] == '-' && isHex(name.substr(0, 32)) && isHex(name.substr(33));
}

// Retires the staging folder `name` below `root` unless it changed meanwhile or cannot be removed
// now (the next start tries again); the retirement is made at the first one.
template <typename MakeRetirement>
bool retireStagingFolder(const ZVRootedDirectory::Pointer& root, const std::string& name,
                         std::shared_ptr<ZVRootedRetirement>& retirement, MakeRetirement makeRetirement) {
    try {
        auto present = root->entryIdentity(name);
        if (!present || !present->isDirectory()) return false;
        if (!retirement) retirement = makeRetirement(root);
        retirement->retireEntry(root, name, *present, true);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

void ZVMacFileBridge::suspendForReconnect() {
    // A drag's export is not resumed on the next link, and its receiver discards its side: it
    // ends here, and says so, or whoever shows its progress would wait for it for ever.
    for (const auto& session : transfers.snapshot()) {
        if (!snapshot(session)->exactDrag) continue;
        unregisterTransfer(transferKey(session->id));
        publishTransferState(session, ZVMacTransferState::failed);
    }
    discardAllIncomingDrags();
    // A parked drag-selection request dies with the link, unanswered.
    pendingDragSelection.reset();
    for (auto& [key, fetch] : pendingFetches.takeAll()) {
        if (fetch.completion)
            fetch.completion(ZVFileTransferError{"The connection closed before the remote item transfer began.", std::nullopt});
    }
    for (const auto& live : transfers.snapshot()) {
        bool parked = persistDurable(live, Transition{State::waitingReconnect, std::nullopt, "disconnect",
                                                      TransitionCheck::notTerminal},
                                     [](Session& draft) {
                                         // Suspended twice, it keeps the state it had first.
                                         if (draft.durableState != State::waitingReconnect)
                                             draft.reconnectState = draft.durableState;
                                     });
        if (!parked && !snapshot(live)->isTerminal()) failFetchCompletion(live->id, "Unable to persist the reconnect checkpoint.");
    }
    transfers.removeAll();
    retryRecords.removeAll();
    receipts.removeAll();
    std::lock_guard<std::mutex> guard(peerLock_);
    sessionEpoch_ = platform::newUuidText();
}

bool ZVMacFileBridge::resumeFromJournal() {
    const std::string peer = peerIdentity();
    if (!isValidJournalScope(peer)) return false;
    auto records = journal_->listRecords(peer);
    if (records.empty()) return true;
    // Each checkpoint as its progress log left it.
    for (auto& record : records) record.plaintext = applyJournalDeltas(record.plaintext, record.deltas);
    std::map<std::string, int> copies;
    for (const auto& record : records) ++copies[stringFromBytes(record.transferID)];
    bool ok = true;
    for (const auto& record : records) {
        if (workCancelled()) return false;
        if (copies[stringFromBytes(record.transferID)] > 1) {  // records of several epochs: ambiguous, kept
            ok = false;
            continue;
        }
        if (lookupTransfer(record.transferID)) continue;
        bool sendCancel = false;
        SessionPointer session;
        if (registeredTransferCount() < kMaximumRegisteredTransfers)
            session = restoreTransfer(record.transferID, record.plaintext, sendCancel);
        if (workCancelled()) return false;
        auto discard = [&] {
            // The peer would otherwise wait for ever for a transfer this side gave up.
            if (record.transferID.size() == 16 && !holdsTransactionPlan(record.plaintext))
                sendPlain(Type::cancel, record.transferID,
                          encodeReasonPayload(sendCancel ? kReasonSourceChanged : kReasonUnspecified));
            discardCheckpoint(record.transferID, record.plaintext);
            ok = false;
        };
        if (!session) {
            discard();
            continue;
        }
        uint64_t chunks = 0;
        for (const auto& entry : session->entries) chunks += entry.chunks.size();
        if (registeredChunks() + chunks > kMaximumReservedChunks) {
            discard();
            continue;
        }
        session->lastJournalAt = platform::uptimeNanoseconds();
        session->journaledBytes = session->receivedBytes();

        // What a finished transfer still owns.
        if (session->completedReceipt && session->ownsCleanup("receipt")) {
            if (!releaseCommittedStaging(session)) ok = false;
        } else if (!session->hasPendingTransaction() &&
                   (session->durableState == State::cancelled ||
                    ((session->durableState == State::completed || session->durableState == State::failed) &&
                     session->ownsCleanup("staging")))) {
            try {
                removeTransferStaging(*session);
            } catch (const ZVPosixError& error) {
                reportCleanupDeferred(ZVMacTransferCleanupDeferral{session->id, "staging", error.code()});
                ok = false;
            }
        }

        if (!session->isTerminal()) {
            if (session->durableState == State::waitingReconnect &&
                !persistTransition(session, session->reconnectState, session->replayAction, "reconnect")) {
                ok = false;
                continue;
            }
            bool registered;
            {
                std::lock_guard<std::recursive_mutex> guard(manifestLock_);
                registered = registerSession(session);
            }
            if (!registered) {
                ok = false;
                continue;
            }
            publishTransferState(session, ZVMacTransferState::waitingReconnect);
        } else if (session->durableState == State::failed && session->retryDeletionOnly) {
            registerRetryRecord(session);
        } else {
            storeReceipt(session);
        }
        if (!replayPendingAction(session)) ok = false;
    }
    return ok;
}

ZVMacFileBridge::SessionPointer ZVMacFileBridge::restoreTransfer(ZVByteView transferID, ZVByteView data,
                                                                 bool& sendCancel, std::optional<std::string> scope) {
    sendCancel = false;
    auto record = decodeJournalTransfer(data);
    const std::string peer = scope ? *scope : peerIdentity();
    if (!record || record->version != kJournalTransferVersion || record->id.size() != 16 ||
        !std::equal(record->id.begin(), record->id.end(), transferID.begin(), transferID.end()) ||
        record->peerIdentity != peer || !platform::parseUuid(record->sessionEpoch))
        return nullptr;
    const auto& state = record->state;
    const bool stillOffering = state.durableState == State::offeringManifest ||
                               (state.durableState == State::waitingReconnect &&
                                state.reconnectState == State::offeringManifest);
    if (state.expectedEntries < 1 || state.expectedEntries > int64_t(kMaximumTransferEntries) ||
        record->entries.empty() || int64_t(record->entries.size()) > state.expectedEntries ||
        (int64_t(record->entries.size()) < state.expectedEntries && !stillOffering) || state.manifestHash.size() != 32)
        return nullptr;

    auto session = std::make_shared<Session>(record->id, record->outgoing, peer, record->sessionEpoch, sessionEpoch());
    static_cast<PeerTransferSessionState&>(*session) = state;
    // Only what a checkpoint carries comes back; the rest starts afresh.
    session->sendPending = false;
    session->sendEntry = 0;
    session->sendOffset = 0;
    session->rootedStaging = nullptr;
    session->rootedDestination = nullptr;
    session->exactDrag = false;
    session->staging = session->outgoing ? std::string()
                                         : stagingRoot_ + "/" + transferRegistryKey(peer, record->sessionEpoch, record->id);
    session->entries.clear();
    if (session->fetchRequestID && (session->fetchRequestID->size() != 16 || !session->outgoing)) return nullptr;
    if (session->boundNames) {
        if (session->outgoing || session->boundNames->empty()) return nullptr;
        for (const auto& name : *session->boundNames)
            if (name.empty() || name.find('/') != std::string::npos) return nullptr;
    }
    if (role_ == ZVMacFileRole::controller && !session->outgoing && !session->boundNames) return nullptr;
    session->applyAllConflict.reset();
    if (record->applyAllConflict) {
        auto decision = record->applyAllConflict <= UINT32_MAX ? conflictDecisionFromRaw(uint32_t(*record->applyAllConflict))
                                                               : std::nullopt;
        if (!decision) return nullptr;
        session->applyAllConflict = decision;
    }

    uint64_t chunks = 0;
    std::set<int64_t> skipped;
    for (size_t i = 0; i < record->entries.size(); ++i) {
        const auto& stored = record->entries[i];
        if (!isValidRelativePath(stored.relativePath) || !isValidRelativePath(stored.manifestPath) ||
            stored.digest.size() != 32 || (stored.directory && stored.size != 0) || stored.size > kMaximumEntryBytes)
            return nullptr;
        const uint64_t count = transferChunkCount(stored.size);
        chunks += count;
        if (chunks > kMaximumTransferChunks) return nullptr;
        auto flags = chunkFlagsFromBitmap(stored.chunks, size_t(count));
        if (!flags || (stored.disposition != "pending" && stored.disposition != "skipped")) return nullptr;
        ZVMacTransferEntry entry = ZVMacTransferEntry::make(stored.relativePath, stored.sourcePath, stored.size,
                                                            stored.modifiedTime, stored.directory, stored.digest);
        entry.manifestPath = stored.manifestPath;
        entry.disposition = stored.disposition;
        entry.chunks = std::move(*flags);
        entry.received = stored.received;
        if (entry.received != entry.flaggedBytes()) return nullptr;
        if (entry.skipped()) {
            if (entry.received != 0 || std::find(entry.chunks.begin(), entry.chunks.end(), true) != entry.chunks.end())
                return nullptr;
            skipped.insert(int64_t(i));
        }
        session->entries.push_back(std::move(entry));
    }
    if (manifestHash(session->entries) != session->manifestHash) return nullptr;
    auto isIndex = [&](int64_t index) { return index >= 0 && size_t(index) < session->entries.size(); };
    for (int64_t index : session->conflictResolved)
        if (!isIndex(index)) return nullptr;
    if (session->skippedEntries != skipped) return nullptr;
    if (session->waitingConflictIndex && !isIndex(*session->waitingConflictIndex)) return nullptr;

    if (!session->isTerminal() || session->completedReceipt) {
        if (!session->outgoing) {
            if (filesystem_->canonicalExistingPath(session->destination) != session->destination) return nullptr;
            // A transfer that failed where not even its failure could be recorded (a full disk)
            // took its staging folder with it: without that folder it never comes back as live,
            // as its sender has ended it and would never answer.
            struct stat folder {};
            if (!session->completedReceipt &&
                (!session->stagingIdentity || ::lstat(session->staging.c_str(), &folder) != 0 ||
                 ZVRootedIdentity::fromStat(folder) != *session->stagingIdentity))
                return nullptr;
            for (const auto& entry : session->entries) {
                if (entry.skipped()) continue;
                if (session->completedReceipt) {
                    auto target = resolveDestinationURL(entry.relativePath, session->destination);
                    if (!target || !matchesEntry(*target, entry)) return nullptr;
                } else if (!entry.directory && entry.received > 0) {
                    auto staged = resolveDestinationURL(stagedFilePath(entry.relativePath), session->staging);
                    struct stat status {};
                    if (!staged || ::lstat(staged->c_str(), &status) != 0 || uint64_t(status.st_size) > entry.size)
                        return nullptr;
                }
            }
            return session;
        }
        if (!session->completedReceipt && !session->retryDeletionOnly) {
            if (!session->destination.empty() && !isValidRemotePath(session->destination)) return nullptr;
            for (const auto& entry : session->entries) {
                if (entry.skipped()) continue;
                bool unchanged = entry.sourcePath && isValidLocalAbsolutePath(*entry.sourcePath);
                if (unchanged) {
                    // A source this process read whole and that has not been written since need
                    // not be read again: a restore after a reconnect would otherwise read every
                    // byte of a large transfer before its first chunk goes out again.
                    auto resolved = filesystem_->canonicalExistingPath(*entry.sourcePath);
                    unchanged = resolved &&
                                ((!entry.directory && sourceDigests_.holds(*resolved, entry.size, entry.digest)) ||
                                 matchesEntry(*resolved, entry, &sourceDigests_));
                }
                if (!unchanged) {
                    sendCancel = true;
                    return nullptr;
                }
            }
            return session;
        }
    }
    for (const auto& root : session->sourceRoots)
        if (!isValidLocalAbsolutePath(root)) return nullptr;
    for (const auto& path : session->retryPaths)
        if (std::find(session->sourceRoots.begin(), session->sourceRoots.end(), path) == session->sourceRoots.end())
            return nullptr;
    return session;
}

void ZVMacFileBridge::discardCheckpoint(ZVByteView transferID, ZVByteView data) {
    if (holdsTransactionPlan(data)) return;  // an unfinished commit is never thrown away
    const std::string peer = peerIdentity();
    auto record = decodeJournalTransfer(data);
    if (record && record->peerIdentity == peer && platform::parseUuid(record->sessionEpoch)) {
        journal_->removeSessionRecord(peer, record->sessionEpoch, transferID);
        return;
    }
    journal_->removeRecord(peer, transferID);
}

bool ZVMacFileBridge::resumeAfterReconnect(const MacFileTransferContext& context) {
    adoptDesiredPeer();
    platform::ThreadDictionary::Scoped scoped(contextKey_, context);
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return resumeFromJournal();
}

MacFileTransferExecutor::Work ZVMacFileBridge::resumeAfterReconnectWork() {
    std::weak_ptr<ZVMacFileBridge> weak = weak_from_this();
    return [weak](const MacFileTransferContext& context) {
        auto bridge = weak.lock();
        return !bridge || bridge->resumeAfterReconnect(context);
    };
}

MacFileTransferExecutor::Work ZVMacFileBridge::resumeFromJournalWork() {
    std::weak_ptr<ZVMacFileBridge> weak = weak_from_this();
    return [weak](const MacFileTransferContext& context) {
        auto bridge = weak.lock();
        if (!bridge) return true;
        platform::ThreadDictionary::Scoped scoped(bridge->contextKey(), context);
        std::lock_guard<std::recursive_mutex> guard(bridge->lock());
        return bridge->resumeFromJournal();
    };
}

bool ZVMacFileBridge::rememberCommitScope(const std::string& scope) {
    std::lock_guard<std::mutex> guard(commitScopesLock_);
    std::vector<std::string> scopes = storedCommitScopes(*journal_);
    if (std::find(scopes.begin(), scopes.end(), scope) != scopes.end()) return true;
    scopes.push_back(scope);
    platform::PropertyList::Array list;
    for (const auto& name : scopes) list.push_back(platform::PropertyList::string(name));
    auto value = platform::PropertyList::dictionary();
    value.set("scopes", platform::PropertyList::array(std::move(list)));
    // Kept past the journal's age limit, as every record that holds a plan.
    value.set("transactionPlan", platform::PropertyList::data({}));
    return journal_->writeRecord(kCommitScopesScope, kCommitScopesID, value.encodeBinary());
}

bool ZVMacFileBridge::restoreInterruptedCommits() {
    std::vector<std::string> scopes;
    {
        std::lock_guard<std::mutex> guard(commitScopesLock_);
        scopes = storedCommitScopes(*journal_);
    }
    bool ok = true;
    for (const auto& scope : scopes) {
        if (!isValidJournalScope(scope)) continue;
        for (auto& record : journal_->listRecords(scope)) {
            record.plaintext = applyJournalDeltas(record.plaintext, record.deltas);
            if (!holdsTransactionPlan(record.plaintext)) continue;
            bool sendCancel = false;
            auto session = restoreTransfer(record.transferID, record.plaintext, sendCancel, scope);
            if (!session || session->outgoing || !session->hasPendingTransaction()) {
                ok = false;
                continue;
            }
            try {
                auto destination = openTransferDestination(*session);
                auto staging = openTransferStaging(*session);
                std::weak_ptr<ZVMacFileBridge> weak = weak_from_this();
                RootedFileTransaction::Callbacks callbacks;
                // The rollback's own progress goes into the peer's record, as a commit's does.
                callbacks.persist = [this, session, scope](const ZVBytes& plan) {
                    session->transactionPlan = plan;
                    auto encoded = encodeJournalTransfer(*session);
                    return encoded && journal_->writeRecord(scope, session->id, *encoded);
                };
                callbacks.boundary = [weak](std::string_view step, const std::string& detail) {
                    auto bridge = weak.lock();
                    if (bridge && bridge->transactionBoundary_) bridge->transactionBoundary_(std::string(step), detail);
                };
                callbacks.cancelled = [] { return false; };
                callbacks.retirement = [weak](const ZVRootedDirectory::Pointer& folder) {
                    auto bridge = weak.lock();
                    if (!bridge) throwPosix(ZVPosixCode::io);
                    return bridge->makeRetirement(folder);
                };
                const std::string name = ".zelvane-transaction-" +
                                         transferRegistryKey(session->peerIdentity, session->sessionEpoch, session->id);
                RootedFileTransaction transaction(destination, staging, name, transactionInputs(*session),
                                                  session->destinationApprovals, session->transactionPlan,
                                                  std::move(callbacks));
                transaction.restore();
                transaction.finish(false);
            } catch (const std::exception&) {
                ok = false;
                continue;
            }
            // Rolled back: the transfer commits afresh from its staging when its peer returns.
            session->transactionPlan.reset();
            auto encoded = encodeJournalTransfer(*session);
            if (!encoded || !journal_->writeRecord(scope, session->id, *encoded)) ok = false;
        }
    }
    // What an earlier run staged for transfers whose records are gone (ended, or never written
    // because the manifest never finished) or have expired would otherwise stay for ever. The
    // listings above purged the expired records of these scopes; those of any other peer are
    // judged by their age alone.
    removeUnrecordedStaging(scopes);
    removeAbandonedDragStaging();
    // Received clipboard sets that no clipboard offers now: a paste can no longer begin from them.
    if (offeredClipboardFiles)
        if (auto offered = offeredClipboardFiles()) removeClipboardSetsNotOffered(*offered);
    return ok;
}

size_t ZVMacFileBridge::removeAbandonedDragStaging() {
    size_t removed = 0;
    auto make = [this](const ZVRootedDirectory::Pointer& root) { return makeRetirement(root); };
    try {
        auto root = ZVRootedDirectory::openAbsolutePath(stagingRoot_, false);
        std::shared_ptr<ZVRootedRetirement> retirement;
        for (const std::string& name : root->listNames()) {
            // "drag-" and a transfer's registry key: nothing else is a drag's staging.
            const std::string_view key = std::string_view(name).substr(std::min<size_t>(name.size(), 5));
            if (name.rfind("drag-", 0) != 0 || !isStagingKey(key) || incomingDrags.lookup(std::string(key)))
                continue;
            platform::FileDescriptor folder(
                ::openat(root->descriptor(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            // Held: a drag under way in a program sharing the folder.
            if (!folder.valid() || ::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) continue;
            if (retireStagingFolder(root, name, retirement, make)) ++removed;
        }
    } catch (const std::exception&) {
    }
    return removed;
}

size_t ZVMacFileBridge::removeUnrecordedStaging(const std::vector<std::string>& planScopes,
                                                std::chrono::seconds unchangedFor) {
    auto recorded = journal_->liveTransferIDs(planScopes);
    if (!recorded) return 0;  // not known which are recorded: everything stays
    std::set<std::string> ids(recorded->begin(), recorded->end());
    size_t removed = 0;
    auto make = [this](const ZVRootedDirectory::Pointer& root) { return makeRetirement(root); };
    try {
        auto root = ZVRootedDirectory::openAbsolutePath(stagingRoot_, false);
        std::shared_ptr<ZVRootedRetirement> retirement;
        const auto now = std::chrono::system_clock::now();
        for (const std::string& name : root->listNames()) {
            if (!isStagingKey(name)) continue;  // nothing else is staging
            if (ids.count(name.substr(33)) || transfers.lookup(name)) continue;
            struct stat status {};
            if (::fstatat(root->descriptor(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISDIR(status.st_mode))
                continue;
            const auto changed = std::chrono::system_clock::time_point(
                std::chrono::seconds(status.st_mtim.tv_sec) + std::chrono::nanoseconds(status.st_mtim.tv_nsec));
            if (changed > now - unchangedFor) continue;
            if (retireStagingFolder(root, name, retirement, make)) ++removed;
        }
    } catch (const std::exception&) {
    }
    return removed;
}

MacFileTransferExecutor::Work ZVMacFileBridge::restoreInterruptedCommitsWork() {
    std::weak_ptr<ZVMacFileBridge> weak = weak_from_this();
    return [weak](const MacFileTransferContext& context) {
        auto bridge = weak.lock();
        if (!bridge) return true;
        platform::ThreadDictionary::Scoped scoped(bridge->contextKey(), context);
        std::lock_guard<std::recursive_mutex> guard(bridge->lock());
        return bridge->restoreInterruptedCommits();
    };
}

MacFileTransferExecutor::Work ZVMacFileBridge::disconnectWork() {
    std::weak_ptr<ZVMacFileBridge> weak = weak_from_this();
    // Runs as the barrier of a deactivation, outside any item's context: an item of the
    // deactivated executor could no longer write the checkpoints that park the transfers.
    return [weak](const MacFileTransferContext&) {
        if (auto bridge = weak.lock()) bridge->handleDisconnect();
        return true;
    };
}

}  // namespace corvessa
