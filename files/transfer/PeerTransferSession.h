#pragma once
// One transfer in either direction: its manifest entries with their per-chunk received flags,
// its state in a twelve-state machine, and everything a restart needs to carry on. A change
// that matters after a crash is made on a draft copy, written to the journal, and only then
// copied into the live session (ZVMacFileBridge's durable transitions); the bridge's
// manifestLock guards every read and write of a live session's fields.
#include <cstdint>
#include <map>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/Bytes.h"
#include "files/storage/ZVRootedApproval.h"
#include "files/storage/ZVRootedDirectory.h"
#include "files/storage/ZVRootedIdentity.h"

namespace corvessa {

class ZVManifestHasher;

// Limits shared by offers, intake and restore.
inline constexpr uint64_t kTransferChunkBytes = 245'760;
inline constexpr uint64_t kMaximumTransferChunks = 16'777'216;                    // per transfer
inline constexpr uint64_t kMaximumEntryBytes = kTransferChunkBytes * kMaximumTransferChunks;
inline constexpr uint64_t kMaximumReservedChunks = 67'108'864;                    // per bridge
inline constexpr size_t kMaximumTransferEntries = 4096;
inline constexpr size_t kMaximumRegisteredTransfers = 32;

// The chunks a file of that size is cut into: none for an empty file or a size beyond the limit.
uint64_t transferChunkCount(uint64_t size);
// The length of chunk index of a file of that size.
uint64_t transferChunkLength(uint64_t size, uint64_t index);

enum class ZVMacFileConflictDecision : uint32_t { replace = 1, keepBoth = 2, skip = 3, cancel = 4 };
std::optional<ZVMacFileConflictDecision> conflictDecisionFromRaw(uint32_t raw);

// One manifest entry.
struct ZVMacTransferEntry {
    std::string disposition = "pending";  // or "skipped"
    std::string relativePath;             // below the transfer root; renamed by keep-both
    std::string manifestPath;             // as offered
    std::optional<std::string> sourcePath;  // sending side
    uint64_t size = 0;
    uint64_t modifiedTime = 0;  // Windows file time, 0 for none
    bool directory = false;
    ZVBytes digest = ZVBytes(32, 0);
    uint64_t received = 0;  // bytes received, or acknowledged on the sending side
    std::vector<bool> chunks;  // one flag per chunk

    // A new entry with all chunk flags clear.
    static ZVMacTransferEntry make(std::string relativePath, std::optional<std::string> sourcePath, uint64_t size,
                                   uint64_t modifiedTime, bool directory, ZVBytes digest);
    bool skipped() const { return disposition == "skipped"; }
    // The sum of the lengths of the flagged chunks.
    uint64_t flaggedBytes() const;
    friend bool operator==(const ZVMacTransferEntry&, const ZVMacTransferEntry&) = default;
};

// Everything of a session that a durable transition copies.
struct PeerTransferSessionState {
    enum class State {
        offeringManifest,
        awaitingAccept,
        transferring,
        paused,
        awaitingConflict,
        verifying,
        committing,
        awaitingVerifiedAck,
        completed,
        failed,
        cancelled,
        waitingReconnect,
    };

    State durableState = State::offeringManifest;
    State resumeState = State::offeringManifest;
    State reconnectState = State::offeringManifest;
    std::string replayAction = "manifest";
    std::string transitionKey;
    std::string cleanupOwnership = "journal,staging";
    std::vector<ZVBytes> manifestPrefix;
    std::optional<ZVBytes> conflictDecisionWire;
    std::map<int64_t, ZVBytes> conflictDecisions;
    std::vector<std::string> retryPaths;
    bool retryDeletionOnly = false;
    std::optional<ZVBytes> fetchRequestID;
    std::optional<std::vector<std::string>> boundNames;
    uint32_t reason = 0;
    uint32_t peerReason = 0;
    bool moveSource = false;
    int64_t expectedEntries = 0;
    std::string destination;
    std::string staging;
    ZVRootedDirectory::Pointer rootedStaging;
    std::optional<std::vector<ZVRootedIdentity>> stagingRootAncestry;
    std::optional<ZVRootedIdentity> stagingIdentity;
    ZVRootedDirectory::Pointer rootedDestination;
    std::optional<ZVRootedIdentity> rootIdentity;
    std::vector<ZVRootedApproval> destinationApprovals;
    std::optional<ZVBytes> transactionPlan;
    // Items of transactionPlan changed since it was last encoded whole, by index, each as
    // RootedFileTransaction::Plan::encodeItem gives it: a commit's steps change one item each,
    // and the whole plan is encoded again only when the checkpoint is written whole.
    std::map<uint64_t, ZVBytes> transactionPlanItems;
    std::vector<std::string> sourceRoots;
    std::vector<ZVMacTransferEntry> entries;
    ZVBytes manifestHash = ZVBytes(32, 0);
    bool sendPending = false;
    int64_t sendEntry = 0;
    uint64_t sendOffset = 0;
    std::optional<ZVBytes> completionPending;
    bool completedReceipt = false;
    bool accepted = false;
    uint64_t lastProgressAt = 0;
    uint64_t lastProgressBytes = 0;
    uint64_t smoothedBytesPerSecond = 0;
    uint64_t lastJournalAt = 0;
    uint64_t journaledBytes = 0;
    // Sender: uptimeNanoseconds of the last checkpoint an acknowledgement wrote.
    uint64_t acknowledgementsJournaledAt = 0;
    bool exactDrag = false;
    bool paused = false;
    std::optional<int64_t> waitingConflictIndex;
    std::set<int64_t> conflictResolved;
    std::set<int64_t> skippedEntries;
    std::optional<ZVMacFileConflictDecision> applyAllConflict;
    int32_t lastError = 0;
};

class PeerTransferSession : public PeerTransferSessionState {
public:
    using Pointer = std::shared_ptr<PeerTransferSession>;

    PeerTransferSession(ZVBytes id, bool outgoing, std::string peerIdentity, std::string sessionEpoch,
                        std::string controlEpoch)
        : id(std::move(id)),
          outgoing(outgoing),
          peerIdentity(std::move(peerIdentity)),
          sessionEpoch(std::move(sessionEpoch)),
          controlEpoch(std::move(controlEpoch)) {}

    const ZVBytes id;  // 16 bytes
    const bool outgoing;
    const std::string peerIdentity;  // the peer the transfer belongs to
    const std::string sessionEpoch;  // the epoch it was created in: names its records
    const std::string controlEpoch;  // the epoch it answers to: must be the bridge's to change
    // Sender: the chunks sent in one tick of the bridge (that tick's number and the turns used).
    // Not durable and not copied into drafts; only the transfer's sending work touches it, under
    // the bridge's manifest lock.
    uint64_t sendTurnsTick = 0;
    int sendTurnsUsed = 0;
    // Sender: the chunk the channel last refused, read and encoded, with its entry and offset,
    // so that the next try sends it without reading it again. Kept as the turns above.
    struct RefusedChunk {
        size_t entry = 0;
        uint64_t offset = 0;
        ZVBytes message;
    };
    std::optional<RefusedChunk> refusedChunk;
    // Sender of dropped items: told once whether the drop reached the receiver (a drag export's
    // first range asked for or its result, an offer's accept) or not (the transfer ended first).
    // Not durable and not copied into drafts; under the bridge's manifest lock.
    std::function<void(bool reached)> dropSettled;
    // A dropped drag export's: when, by the bridge's clock, the receiver must have asked for data
    // or answered; past it the export is withdrawn and the drop not done. 0: no limit.
    uint64_t dropAnswerDeadline = 0;
    // Receiver: the manifest hash of the entries taken in so far, kept as the turns above.
    std::shared_ptr<ZVManifestHasher> manifestHasher;
    // Receiver: the entries taken in so far by path (true where one of that path is a folder),
    // and their chunks, kept as the turns above, so that checking a manifest's next entry does
    // not read every entry before it.
    struct ManifestIndex {
        size_t covered = 0;
        std::string lastPath;  // of the last entry covered
        std::unordered_map<std::string, bool> folderByPath;
        uint64_t chunks = 0;
    };
    // The index caught up with the entries; made again when they are no longer the ones it saw.
    const ManifestIndex& indexedManifest();

    static std::string_view stateName(State state);
    static std::optional<State> stateFromName(std::string_view name);
    // The allowed moves of the state machine (staying put is always allowed).
    static bool canTransition(State to, State from);

    // A private copy: same identity, every other field copied, entries included.
    static Pointer makeDraft(const PeerTransferSession& session);
    static void copyDurableState(const PeerTransferSession& from, PeerTransferSession& to) {
        static_cast<PeerTransferSessionState&>(to) = from;
    }

    // An incoming transfer whose commit has a stored plan and no receipt yet: its commit owns
    // the outcome.
    bool hasPendingTransaction() const { return !outgoing && !completedReceipt && transactionPlan.has_value(); }
    // The entry and everything below it are not transferred.
    void skipEntry(size_t index);
    // Whether a comma-separated cleanupOwnership lists the word.
    bool ownsCleanup(std::string_view word) const;
    bool isTerminal() const {
        return durableState == State::completed || durableState == State::failed || durableState == State::cancelled;
    }

    // Saturating sums over the entries.
    uint64_t receivedBytes() const;
    uint64_t totalBytes() const;

private:
    ManifestIndex manifestIndex_;
};

using PeerTransferState = PeerTransferSession::State;

}  // namespace corvessa
