#pragma once
// One program's file transfer engine for the whole run: it owns every transfer in flight in
// either direction, answers the peer's browsing requests from the local file system, reads the
// answers to its own, and talks to the peer only through the two send operations it is given.
//
// Every message leaves through one rule (sendMessage): inside a work item of the bridge's
// executor it goes out only while that item is current. Every change of a transfer that matters
// after a crash is a durable transition: made on a draft copy of the session, written to the
// journal as a checkpoint, and only then copied into the live session.
//
// Locks, outermost first: lock (the bridge lock, held by operations that start or change
// transfers from outside), manifestLock (every read and write of a live session's fields and
// the chunk reservation), then the small locks of the peer state and of each registry.
//
// Members live in several files named after their concern: ZVMacFileBridge.cpp (construction,
// peer and tick), ...SendRule, ...Service (browsing), ...Handler (dispatch and peer control),
// ...Transitions (durable transitions and checkpoints), ...Progress, ...Offers, ...Intake,
// ...Destination, ...Conflicts, ...Ending, ...Control, ...Chunks, ...ChunkIntake, ...Commit,
// ...Completion, ...Replay, ...Restore, ...Fetch, ...DragExport (the exporting side of a drag),
// ...IncomingDrags (its receiving side) and ...DragSelection (drags leaving the remote screen).
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "files/storage/MacFileTransferExecutor.h"
#include "files/storage/RootedFileTransaction.h"
#include "files/storage/ZVMacFileSystemAccess.h"
#include "files/storage/ZVMacPreparedFileResponse.h"
#include "files/storage/ZVMacTransferJournalAccess.h"
#include "files/transfer/PeerTransferSession.h"
#include "files/transfer/ZVFileMessage.h"
#include "files/transfer/ZVMacClipboardAdmission.h"
#include "files/transfer/ZVMacClipboardFileState.h"
#include "files/transfer/ZVMacSourceDigests.h"
#include "files/transfer/ZVMacStagingFiles.h"
#include "files/transfer/ZVMacTransferCheckpoint.h"
#include "files/transfer/ZVMacIncomingDrag.h"
#include "files/transfer/ZVMacTransferProgress.h"
#include "files/transfer/ZVMacTransferRegistry.h"
#include "peerlink/ZVReliableDataChannel.h"

namespace corvessa {

enum class ZVMacFileRole { host, controller };

// One reply of the file service before it is encoded: its type and payload.
using ZVFileReply = std::pair<ZVFileMessageType, ZVBytes>;

class ZVMacFileBridge : public std::enable_shared_from_this<ZVMacFileBridge> {
public:
    using Session = PeerTransferSession;
    using SessionPointer = PeerTransferSession::Pointer;
    using State = PeerTransferSession::State;

    // Hands one encoded file message to the data channel, whose to keep it is (a range's data
    // goes on without another copy); false when it was refused.
    using Send = std::function<bool(ZVBytes message, ZVReliablePriority priority)>;
    // Whether the data channel would take a bulk message (chunk data) of that many bytes now;
    // when it would not, it tells channelHasRoom once it would.
    using RoomFor = std::function<bool(size_t bytes)>;
    // Hands a prepared batch over as one unit; false when it was refused.
    using SendBatch = std::function<bool(const std::vector<ZVMacPreparedFileResponse>& messages)>;
    using ProgressCallback = std::function<void(const ZVMacTransferProgress&)>;
    using ConflictCallback = std::function<void(const ZVMacTransferConflict&)>;
    using CleanupCallback = std::function<void(const ZVMacTransferCleanupDeferral&)>;
    using ClipboardFilesCallback = std::function<void(const std::vector<std::string>& paths,
                                                      const ZVMacClipboardFileState::Publication& publication)>;
    // Runs the clipboard sync's commit of a local file change with the given send operation.
    using ClipboardCommit = std::function<bool(const std::function<bool()>& send)>;
    using OperationResultCallback =
        std::function<void(const ZVBytes& requestID, uint32_t status, const std::string& text, uint32_t reason)>;
    using RootsCallback = std::function<void(const ZVBytes& requestID, const std::vector<ZVMacFileRoot>& roots,
                                             bool hasMore, int32_t error, uint32_t reason)>;
    // The page is handed over, not copied: a large folder's pages hold thousands of entries.
    using ListPageCallback = std::function<void(const ZVBytes& requestID, ZVMacFilePage page)>;
    using ListEndCallback = std::function<void(const ZVBytes& requestID)>;
    using FetchRefusedCallback =
        std::function<void(const ZVBytes& requestID, const std::vector<std::string>& paths, uint32_t reason)>;
    using ProtocolMismatchCallback = std::function<void(uint16_t version)>;
    // The host answered a fetch without some of the items asked for (links, names that cannot
    // travel, unreadable files): the first few of them, and how many there were in all.
    using FetchLeftOutCallback =
        std::function<void(const ZVBytes& requestID, const std::vector<ZVMacLeftOutItem>& items, uint32_t total)>;
    using FetchCompletion = std::function<void(const ZVFetchResult& result)>;
    using IsCancelled = std::function<bool()>;
    // Sends a batch of a long answer ahead of the rest; false stops the answer.
    using DeliverPartial = std::function<bool(const ZVMacPreparedFileResponseBatch& batch)>;
    // Free bytes of the volume holding a path; none when unknown.
    using AvailableCapacity = std::function<std::optional<uint64_t>(const std::string& path)>;
    using Clock = std::function<uint64_t()>;
    // Called at the boundaries of a commit transaction; a throw stops it there.
    using TransactionBoundary = std::function<void(const std::string& step, const std::string& detail)>;
    // Hands the local roots of a completed incoming drag at a point to the application: none when
    // it placed them, else why it did not.
    using Drop = std::function<ZVFileReason(int32_t x, int32_t y, const std::vector<std::string>& paths)>;
    // Asks the application, once an incoming drag's manifest is complete and before any of its
    // data is asked for, whether items of these top-level names could be placed at the point:
    // none lets the data come, anything else refuses the drag at once with that reason. The
    // application tells of its own refusals.
    using DropCheck = std::function<ZVFileReason(int32_t x, int32_t y, const std::vector<std::string>& names)>;

    struct Configuration {
        ZVMacFileRole role = ZVMacFileRole::host;
        std::shared_ptr<const ZVMacFileSystemAccess> filesystem;
        Send send;
        SendBatch sendBatch;  // may be empty: batches then cannot be sent
        // May be empty: a chunk a full channel refused is then offered again by sending it.
        RoomFor roomFor;
        Drop drop;
        DropCheck dropCheck;  // may be empty: every drag is taken until its drop
        // The initial peer identity (the controller's command line; empty on the host).
        std::string peerIdentity;
        // Empty: the home folder's "Downloads/Corvessa".
        std::string receiveRoot;
        // Empty: the user's cache folder's "Corvessa/transfers".
        std::string stagingRoot;
        // Null: the journal at its default locations.
        std::shared_ptr<ZVMacTransferJournalAccess> journal;
        AvailableCapacity availableCapacity;  // empty: the volume's free bytes (statvfs)
        Clock nowNanoseconds;                 // empty: system uptime
        TransactionBoundary transactionBoundary;  // empty: nothing
        // Whether the session gives the peer the file panel's access to this side's files: it
        // may then name paths to export and place offered files where it names. Without it
        // the peer's files land only as clipboard sets and answers to this side's fetches;
        // empty: never.
        std::function<bool()> allowsPeerFileAccess;
    };

    struct PendingFetch {
        ZVBytes requestID;
        std::vector<std::string> paths;
        std::string destination;
        uint64_t sequence = 0;
        FetchCompletion completion;
        bool cancelled = false;
    };
    struct RetryRecord {
        std::string peerIdentity;
        std::string sessionEpoch;
        SessionPointer transfer;
        std::vector<std::string> paths;
        std::string destination;
        bool move = false;
    };
    struct PendingClipboard {
        std::string destination;  // absolute path of the set's staging folder
        std::vector<std::string> names;
        ZVMacClipboardFileState::Publication publication;
    };

    // How a durable transition checks the state it leaves.
    enum class TransitionCheck {
        table,                    // the transition table
        tableOrRetry,             // the table, or failed -> awaitingVerifiedAck by "retry-source-deletion"
        notCompletedOrCancelled,  // anything but completed or cancelled may move
        notTerminal,              // anything but completed, failed or cancelled may move
    };
    struct Transition {
        std::optional<State> state;             // none: stays
        std::optional<std::string> replayAction;  // none: stays
        std::string step;
        TransitionCheck check = TransitionCheck::table;
    };
    using DraftChange = std::function<void(Session& draft)>;
    // How a durable transition ended: applied; refused for good (another peer or epoch, a move
    // the state does not allow); or not done for now (the work item is stale, the checkpoint
    // could not be written), so that a later attempt may succeed.
    enum class Durable { applied, refused, notWritten };

    static std::shared_ptr<ZVMacFileBridge> create(Configuration configuration);
    ~ZVMacFileBridge();

    ZVMacFileRole role() const { return role_; }
    const ZVMacFileSystemAccess& filesystem() const { return *filesystem_; }
    // "com.corvessa.file-work." and a new UUID: where executor work finds its context.
    const std::string& contextKey() const { return contextKey_; }
    std::recursive_mutex& lock() { return lock_; }
    std::recursive_mutex& manifestLock() const { return manifestLock_; }
    const std::shared_ptr<MacFileTransferExecutor>& transferExecutor() const { return executor_; }
    ZVMacClipboardFileState& clipboardFilesState() { return clipboardFiles_; }
    // 16 random bytes made at construction: this run's clipboard origin.
    const ZVBytes& clipboardOrigin() const { return clipboardOrigin_; }
    uint64_t clipboardGeneration() const;
    const std::string& receiveRoot() const { return receiveRoot_; }
    const std::string& stagingRoot() const { return stagingRoot_; }
    const std::shared_ptr<ZVMacTransferJournalAccess>& journal() const { return journal_; }
    uint64_t nowNanoseconds() const { return clock_(); }

    // Callbacks installed by the application before the first transfer.
    ProgressCallback onProgress;
    ProgressCallback onPanelProgress;
    ConflictCallback onConflict;
    CleanupCallback onCleanupDeferred;
    ClipboardFilesCallback onClipboardFiles;
    // The files this side's clipboard offers now; none when that cannot be told. Asked once at
    // start, before received clipboard sets that no clipboard offers any more are removed.
    std::function<std::optional<std::vector<std::string>>()> offeredClipboardFiles;
    OperationResultCallback onOperationResult;
    RootsCallback onRoots;
    ListPageCallback onListPage;
    ListEndCallback onListEnd;
    FetchRefusedCallback onFetchRefused;
    ProtocolMismatchCallback onProtocolMismatch;
    FetchLeftOutCallback onFetchLeftOut;
    // The peer asked for this side's drag selection (the request's ID and payload length): once
    // for a request answered at once or parked while none was; one replacing a parked request
    // is not reported again.
    std::function<void(const ZVBytes& requestID, size_t bytes)> onDragSelectionRequest;
    // An incoming drag this side failed before its drop or check could refuse it (a staging
    // folder that cannot be made, a write that failed, a stalled or malformed drag): its point,
    // its top-level item count (the manifest's entry total for a drag refused before its entries
    // were read), and the reason the exporter is sent.
    std::function<void(int32_t x, int32_t y, size_t items, ZVFileReason reason)> onIncomingDragFailed;

    // --- the send rule ---
    // The context of the executor work item the calling thread runs for this bridge, if any.
    std::optional<MacFileTransferContext> currentTransferContext() const;
    bool workCancelled() const;
    // Encodes and sends one message: through the current work item's publish when there is one
    // (nothing goes out once that item is stale), else straight to send.
    bool sendMessage(const ZVFileMessage& message, ZVReliablePriority priority) const;
    bool sendEncoded(const ZVBytes& message, ZVReliablePriority priority) const;
    bool sendEncoded(ZVBytes&& message, ZVReliablePriority priority) const;
    // A message of flags 0 and sequence 0 by the rule above.
    bool sendPlain(ZVFileMessageType type, ZVByteView transferID, ZVByteView payload,
                   ZVReliablePriority priority = ZVReliablePriority::control, uint32_t flags = 0) const;
    bool canSendBatch() const { return bool(sendBatch_); }
    bool sendBatch(const std::vector<ZVMacPreparedFileResponse>& messages) const;
    // Runs a callback to the application by the same rule: through the current work item's
    // publish (dropped when stale), else directly.
    void deliverToOwner(const std::function<void()>& call) const;

    // --- the file-system service ---
    bool sendListRequest(const std::string& path, int64_t pageSize, ZVByteView requestID) const;
    bool sendMkdirRequest(const std::string& path) const;
    bool handleOperationResult(const ZVFileMessage& message) const;
    std::optional<ZVMacPreparedFileResponseBatch> prepareRequestResponse(ZVByteView message,
                                                                         const IsCancelled& isCancelled,
                                                                         const DeliverPartial& deliverPartial) const;
    std::optional<ZVMacPreparedFileResponseBatch> serveListRequest(const ZVFileMessage& request,
                                                                   const IsCancelled& isCancelled,
                                                                   const DeliverPartial& deliverPartial) const;
    std::optional<ZVMacPreparedFileResponseBatch> serveMkdirRequest(const ZVFileMessage& request,
                                                                    const IsCancelled& isCancelled) const;
    std::optional<ZVMacPreparedFileResponseBatch> serveOperationRequest(const ZVFileMessage& request,
                                                                        const IsCancelled& isCancelled) const;
    std::optional<ZVMacPreparedFileResponseBatch> prepareListOrRootsResponse(const ZVFileMessage& request) const;
    std::optional<ZVMacPreparedFileResponseBatch> schedulerFailureResponse(const ZVFileMessage& request,
                                                                           int32_t error) const;
    std::optional<std::vector<ZVFileReply>> controllerRefusalReplies(const ZVFileMessage& message) const;
    // A roots request under a 16-byte request ID.
    bool sendRootsRequest(ZVByteView requestID) const;

    // --- incoming messages ---
    // The bridge's handler of one incoming message (run inside an executor work item): true when
    // it was consumed (handled, answered or knowingly dropped), false only when a later offer of
    // the same message can succeed (a checkpoint not written, a cancelled item, a busy executor
    // or channel).
    bool handleMessage(ZVByteView message, const std::optional<ZVMacClipboardAdmission>& admission);
    bool handleCapabilities(const ZVFileMessage& message);

    // --- the peer ---
    // The peer identity transfers belong to (1 to 256 bytes without control bytes; anything
    // else is ignored): file work stops, live transfers are parked and the identity is adopted
    // behind the work still running. False when ignored.
    bool setDesiredPeer(const std::string& identity);
    std::optional<std::string> desiredPeer() const;
    std::string peerIdentity() const;
    std::string sessionEpoch() const;
    bool capabilitiesAdvertised() const;
    ZVFileRootStyle peerRootStyle() const;
    // Settles the peer: a changed identity starts a new session epoch; the capabilities
    // exchange happens again either way.
    void adoptDesiredPeer();
    void beginNewSessionEpoch();
    // The peer step queued by setDesiredPeer.
    void applyDesiredPeerChange();
    // The peer link was lost: live transfers wait for a reconnect, waiting fetches fail, and the
    // desired peer is adopted.
    void handleDisconnect();
    void failPendingFetches(const std::string& message);

    // --- periodic work and the parent ---
    // Starts a new tick: each transfer may send its four chunks of it.
    void tick();
    // The sending step of a tick alone: a new tick whose four chunks each outgoing transfer's
    // sending item may send. The controller runs it whenever the file channel's
    // acknowledgements arrive, as the host ticks on every round of its loop, so that an upload
    // is clocked by the room they free rather than by the 10 ms pump. A transfer the full
    // channel refused is left to the channel's room signal (or the next tick).
    void tickSending();
    // The file channel let go of queued bytes after refusing a send: transfers it refused send
    // the rest of this tick's chunks now rather than at the next tick.
    void channelHasRoom();
    void scheduleClipboardCancellationRetries();

    // --- clipboard file sets (ZVMacFileBridgeClipboard.cpp) ---
    // Offers locally copied files to the peer as one clipboardFiles message and an ordinary
    // transfer; commit runs the clipboard sync's commit around the publish step. True when the
    // offer was published and the change recorded as sent. Holds lock() throughout, hashing
    // every file: never call it from a thread that must keep moving.
    bool announceClipboardFiles(const std::vector<std::string>& paths, const ClipboardCommit& commit);
    // Intake of an admitted clipboardFiles message; true when it is consumed.
    bool receiveClipboardFiles(const ZVFileMessage& message, const ZVMacClipboardAdmission& admission);
    // One pending cancellation of a superseded own offer; true when it is finished.
    bool clipboardCancellationRetryWork(const MacFileTransferContext& context, const ZVBytes& transferID);
    // A parent line beginning "ZV_FILE_CONTROL ": whether its work was queued.
    bool submitFileControlCommand(std::string_view line);
    // The receive gate dropped this message (encoded bytes): when it belongs to a live transfer
    // or drag, that transfer ends as refused, on this side and, as far as the grant lets the
    // answer go, on the peer's. Never leaves a transfer waiting for what was dropped.
    void endTransferDroppedByGate(ZVByteView message);
    bool handleFileControlCommand(std::string_view line);
    void endRefusedTransfer(const ZVBytes& transferID);

    // --- sessions, transitions and checkpoints ---
    SessionPointer makeSession(ZVBytes id, bool outgoing) const;
    // A copy of a live session's fields, taken under manifestLock.
    SessionPointer snapshot(const SessionPointer& live) const;
    std::string transitionKeyFor(const Session& session, std::string_view step) const;
    // Whether the session belongs to the bridge's peer and session epoch: nothing else may
    // change it, durably or in memory.
    bool isOfCurrentSession(const Session& session) const;
    // Told the draft as it was recorded, once its checkpoint stands under its name and before
    // that name is flushed.
    using Placed = std::function<void(const SessionPointer& recorded)>;
    // The one procedure of every durable transition: the peer and epoch must be the bridge's,
    // the move allowed and the work item current; the change is made on a draft, checkpointed,
    // and only then copied into the live session. False changes nothing. With placed, the draft
    // is copied in as soon as its checkpoint is in place (a later checkpoint built from the live
    // session then carries it) and placed is told; applied still waits for the flush.
    Durable persistDurableResult(const SessionPointer& live, const Transition& transition,
                                 const DraftChange& change = {}, const Placed& placed = {});
    bool persistDurable(const SessionPointer& live, const Transition& transition, const DraftChange& change = {}) {
        return persistDurableResult(live, transition, change) == Durable::applied;
    }
    bool persistTransition(const SessionPointer& live, State state, const std::string& replayAction,
                           const std::string& step);
    // A step that stays in its state and changes a little of the checkpoint (a manifest entry
    // taken in, chunk flags set): appended to the transfer's last checkpoint as the delta (its
    // transition key and replay action filled in here), or the checkpoint written whole when the
    // journal asks for that, as persistDurableResult with the same change (no replay action: it
    // stays). The change is made on
    // the live session once the delta is in place; applied is then told the session as recorded,
    // under manifestLock, and the result waits for the flush.
    // A step written with DeltaFlush::deferred returns once its delta is written, not flushed:
    // for a step nothing relies on until a later step's flush (or a whole checkpoint) makes it
    // durable with that one.
    using Applied = std::function<void(const Session& recorded)>;
    enum class DeltaFlush { now, deferred };
    Durable persistStep(const SessionPointer& live, const std::string& step,
                        const std::optional<std::string>& replayAction, ZVMacJournalDelta delta,
                        const DraftChange& change, const Applied& applied = {}, DeltaFlush flush = DeltaFlush::now);
    // The same with several deltas of one step, appended together under one flush.
    Durable persistSteps(const SessionPointer& live, const std::string& step,
                         const std::optional<std::string>& replayAction, std::vector<ZVMacJournalDelta> deltas,
                         const DraftChange& change, const Applied& applied = {}, DeltaFlush flush = DeltaFlush::now);
    // placed: as the journal's, once the record stands under its name.
    bool persistCheckpoint(Session& session, const std::function<void()>& placed = {});
    // The registry key of a transfer by its ID (live, retry record, receipt, else the current
    // peer and epoch).
    std::string transferKey(ZVByteView transferID) const;
    SessionPointer lookupTransfer(ZVByteView transferID) const;
    void registerRetryRecord(const SessionPointer& session);
    void storeReceipt(const SessionPointer& session);
    // Called with manifestLock held: false at 32 registered transfers or for an ID already
    // registered.
    bool registerSession(const SessionPointer& session);
    // Takes the transfer out of transfers. It has ended (or is parked for a restore to bring
    // back), so the folders it kept open go with it: a receipt or retry record that outlives it
    // opens them again should it need them.
    void unregisterTransfer(const std::string& key);

    // --- progress ---
    void publishTransferState(const SessionPointer& live, ZVMacTransferState state);
    // What progress of a transfer's data shows: chunks and acknowledgements already on their way
    // still arrive after a pause, and the transfer stays shown paused until it is resumed.
    ZVMacTransferState movingState(const SessionPointer& live) const;
    void reportCleanupDeferred(const ZVMacTransferCleanupDeferral& deferral);
    void failFetchCompletion(ZVByteView transferID, const std::string& message);

    // --- offers ---
    // `settled`, when given, hears once whether the offer reached the receiver (its accept) or not
    // (the transfer ended first).
    bool offerLocalItems(const std::vector<std::string>& paths, const std::string& destination, bool move,
                         std::function<void(bool reached)> settled = {});
    // With leftOut, items that cannot be sent (links inside offered folders, names that cannot
    // travel, files and folders that cannot be read) are left out and listed there while the
    // rest goes; without it any of them refuses the whole offer. The walk and its digests run
    // without the bridge lock, so that a large offer holds up nothing else of the bridge.
    std::optional<ZVBytes> startOutgoingTransfer(const std::vector<std::string>& paths, const std::string& destination,
                                                 bool move, std::vector<ZVMacLeftOutItem>* leftOut = nullptr,
                                                 int32_t* error = nullptr,
                                                 std::function<void(bool reached)> settled = {});
    // 0, or the error number (macOS numbering) that refuses the offer. With leftOut, as above.
    int32_t collectManifestEntries(Session& session, const std::vector<std::string>& paths, bool computeDigests,
                                   std::vector<ZVMacLeftOutItem>* leftOut = nullptr);
    bool sendManifest(const SessionPointer& live);
    bool sendRejectForMessage(uint32_t reason, const ZVFileMessage& message) const;

    // --- manifest intake and destination ---
    bool receiveManifest(const ZVFileMessage& message);
    bool evaluateIncomingTransfer(const SessionPointer& live);
    // The one safe join of a peer-supplied relative path onto a local folder; none when the
    // result would leave the folder.
    std::optional<std::string> resolveDestinationURL(const std::string& relativePath, const std::string& root) const;
    int32_t checkDestinationWritable(const Session& session) const;
    // Checks the free space for an accepted transfer's bytes, less what the other transfers
    // still under way reserved, and reserves them for this one until it leaves the registry
    // (ZVMacFileBridgeSpace.cpp).
    bool reserveSpaceForTransfer(const Session& session, uint64_t bytes);
    bool applyConflictDecision(Session& draft, int64_t entryIndex, ZVMacFileConflictDecision decision) const;
    std::optional<std::string> keepBothName(const std::string& relativePath, const std::string& destination,
                                            const std::set<std::string>& takenNames) const;

    // --- endings ---
    // Reason 14 derives the reason from the code.
    void rejectTransfer(const SessionPointer& live, int32_t code, uint32_t reason);
    void finishTransfer(const SessionPointer& live, bool removeStaging);
    // Records a failure; when the disk is full, after giving back the staged data's space. Not
    // recorded even then, the transfer still ends in memory.
    Durable persistFailure(const SessionPointer& live, const Transition& transition, const DraftChange& change);
    // Ends the staged writes of an incoming transfer and removes its staging folder (only its
    // data files while a commit may need the folder); true when something went.
    bool releaseStagedData(const SessionPointer& live);
    void discardEndedTransfer(ZVByteView transferID);
    // Throws ZVPosixError.
    void removeTransferStaging(const Session& session);
    ZVRootedDirectory::Pointer openStagingRoot(const Session& session) const;
    ZVRootedDirectory::Pointer openTransferStaging(Session& session) const;
    ZVRootedDirectory::Pointer openTransferDestination(Session& session) const;
    std::shared_ptr<ZVRootedRetirement> makeRetirement(const ZVRootedDirectory::Pointer& folder) const;

    // --- parent control, verdicts and moves ---
    bool pauseTransfer(ZVByteView transferID);
    bool resumeTransfer(ZVByteView transferID);
    bool cancelTransfer(ZVByteView transferID);
    std::optional<ZVBytes> retryTransfer(ZVByteView transferID);
    bool handleVerifyResult(const ZVFileMessage& message);
    bool persistMoveDeleteIntent(const SessionPointer& live, const std::string& step);
    bool deleteMovedSources(const SessionPointer& live);

    // --- conflicts ---
    bool receiveConflict(const ZVFileMessage& message);
    bool sendConflictDecision(const ZVMacTransferConflict& conflict, ZVMacFileConflictDecision decision,
                              bool applyToAll);
    bool receiveConflictDecision(const ZVFileMessage& message);

    // --- chunks ---
    bool handleAccept(const ZVFileMessage& message);
    // The body of a sending item: up to four chunks of a tick (or the complete message). With
    // continuesTick (the tick's item, or one queued because the channel made room) it sends what
    // the tick left of its four; a direct call starts four afresh. A tick that begins while the
    // item runs gives it that tick's four.
    void sendChunks(ZVByteView transferID, bool continuesTick = false);
    // Queues one coalesced sending item for the transfer; false when the executor refused it.
    // Queues the transfer's sending item; coalesced, a sending item already queued or running
    // takes its place. A running item that gives way to waiting work queues its successor
    // uncoalesced, behind that work.
    bool submitSending(const ZVBytes& transferID, bool continuesTick, bool coalesced = true);
    bool handleChunkAck(const ZVFileMessage& message);
    bool sendComplete(const SessionPointer& live);
    SessionPointer failOutgoingTransfer(const SessionPointer& live, int32_t error, std::optional<ZVFileReason> reason);
    bool receiveChunk(const ZVFileMessage& message, ZVByteView payload);
    bool sendChunkAck(const Session& session, size_t entryIndex);
    bool sendChunkAck(ZVByteView transferID, const ZVMacTransferEntry& entry, size_t entryIndex);

    // --- verification, commit and completion ---
    bool receiveComplete(const ZVFileMessage& message);
    bool verifyAndCommit(const SessionPointer& live, const ZVBytes& manifestHash);
    using VerifiedStamps = std::map<std::string, RootedFileTransaction::StagedStamp>;
    // Every staged file has its size and digest; each file's stamp as it was read goes into
    // verified, by path. Throws for a folder or file it cannot read.
    bool verifyStagedContent(const Session& session, const ZVRootedDirectory& staging, VerifiedStamps& verified);
    // Rolls back a stored plan first, then installs a fresh transaction; the installed
    // transaction is finished once the receipt is written. The files verified just before and
    // unchanged since are not read again.
    std::unique_ptr<RootedFileTransaction> commitTransaction(const SessionPointer& live,
                                                             const VerifiedStamps& verified);
    std::unique_ptr<RootedFileTransaction> makeTransaction(const SessionPointer& live,
                                                           ZVRootedDirectory::Pointer staging);
    std::vector<RootedFileTransaction::Input> transactionInputs(const Session& session,
                                                                const VerifiedStamps& verified = {}) const;
    bool releaseCommittedStaging(const SessionPointer& live);
    void publishCommittedClipboard(const SessionPointer& live);
    void completeFetchedTransfer(const SessionPointer& live);
    bool deliverFetchCompletion(const Session& session, const std::vector<std::string>& paths);
    bool completeOutgoingTransfer(const SessionPointer& live);

    // --- replay, suspension and restore ---
    bool replayPendingAction(const SessionPointer& live);
    bool sendResumeRanges(const Session& session);
    bool receiveResumeRanges(const ZVFileMessage& message);
    // Called with lock() held.
    void suspendForReconnect();
    // Called with lock() held, inside a work item.
    bool resumeFromJournal();
    // A session rebuilt from a checkpoint, checked field by field and against the file system;
    // none when it cannot be restored (sendCancel: the sender's source changed).
    // scope: the peer whose record it is, the current peer unless given.
    SessionPointer restoreTransfer(ZVByteView transferID, ZVByteView record, bool& sendCancel,
                                   std::optional<std::string> scope = std::nullopt);
    // Removes a record that was not restored, unless it holds a transaction plan.
    void discardCheckpoint(ZVByteView transferID, ZVByteView record);
    // The work of an executor activation after a reconnect: the desired peer is adopted and the
    // journalled transfers resumed.
    bool resumeAfterReconnect(const MacFileTransferContext& context);
    MacFileTransferExecutor::Work resumeAfterReconnectWork();
    // The same without adopting a peer, as the controller runs it once at launch.
    MacFileTransferExecutor::Work resumeFromJournalWork();
    // The work that suspends everything when the link to the peer is lost.
    MacFileTransferExecutor::Work disconnectWork();
    // Whatever the peer: every journalled commit that a crash interrupted is rolled back, so no
    // original stays hidden in a transaction folder until that peer returns. Run once at start,
    // before any session; the transfers keep their records and commit afresh with their peer.
    // It ends by removing the staging folders that no live record of any peer names any more.
    bool restoreInterruptedCommits();
    MacFileTransferExecutor::Work restoreInterruptedCommitsWork();
    // Staging folders (named like a transfer's registry key) whose transfer no live journal
    // record names (an expired one of a peer that never came back counts as none; planScopes as
    // for liveTransferIDs), that no registered transfer uses and that changed at least
    // `unchangedFor` ago (a program beside this one, sharing the folder, may be receiving a
    // manifest). Gives how many were removed.
    size_t removeUnrecordedStaging(const std::vector<std::string>& planScopes,
                                   std::chrono::seconds unchangedFor = std::chrono::minutes(10));
    // Incoming drags' staging folders that no program holds (a drag never outlives its
    // receiver): what a receiver that crashed mid-drop left. Gives how many were removed.
    size_t removeAbandonedDragStaging();
    // Notes the peer of a commit about to change a destination, so a restart finds its plan.
    bool rememberCommitScope(const std::string& scope);

    // --- fetches ---
    std::optional<ZVBytes> requestRemoteItem(const std::vector<std::string>& paths, const std::string& destination,
                                             bool move, FetchCompletion completion);
    bool handleFetchRequest(const ZVFileMessage& message);
    // The note of a fetch's answer naming what it left out: an operationProgress message under
    // the request's ID, which a controller that does not know it ignores. It holds the total
    // count (u32) and then, for at most the first 16 items, the error (i32), the name's length
    // (u16) and the name.
    static ZVBytes encodeLeftOutNote(const std::vector<ZVMacLeftOutItem>& items);
    static std::optional<std::pair<std::vector<ZVMacLeftOutItem>, uint32_t>> decodeLeftOutNote(ZVByteView payload);
    bool receiveLeftOutNote(const ZVFileMessage& message);
    void registerPendingFetch(const ZVBytes& requestID, const std::vector<std::string>& paths,
                              const std::string& destination, FetchCompletion completion);

    // --- drags: exporting ---
    // The export of local files dropped at a point of the remote picture: true when the whole
    // manifest and the pointer were sent. `settled`, when given, then hears once whether the drop
    // reached the receiver: its first range asked for or its result (true when it succeeded), or
    // the export's end before that.
    bool beginDragExport(const std::vector<std::string>& paths, int32_t x, int32_t y,
                         std::function<void(bool reached)> settled = {});
    // Tells a dropped transfer's `dropSettled`, once.
    void settleDrop(const SessionPointer& live, bool reached);
    bool sendDragManifest(const SessionPointer& live, int32_t x, int32_t y);
    // A registered drag export's manifest goes out and its state follows; false (the session
    // dropped and failed) when it could not be sent, for the caller to refuse its own way.
    bool offerDragSession(const SessionPointer& session, int32_t x, int32_t y);
    // Whether its answer could be sent.
    bool receiveDragPathsRequest(const ZVFileMessage& message);
    bool exportRequestedPaths(const ZVFileMessage& message);
    // Whether the reply could be sent; a request of the wrong length is consumed unanswered.
    bool serveDragRangeRequest(const ZVFileMessage& message);
    void receiveDragResult(const ZVFileMessage& message);
    bool sendReject(ZVByteView transferID, ZVFileReason reason) const;
    bool sendDragExportCancel(ZVByteView transferID, ZVFileReason reason) const;

    // --- drags: receiving ---
    // Registered transfers plus incoming drags: what the limit of 32 counts.
    size_t registeredTransferCount() const { return transfers.size() + incomingDrags.size(); }
    bool peerMayPlaceFiles() const { return allowsPeerFileAccess_ && allowsPeerFileAccess_(); }
    // This side's clipboard sets' folder, none when it is missing or a link lies on the way.
    ZVRootedDirectory::Pointer clipboardSetsFolder() const;
    // Whether a folder lies in this side's clipboard sets' folder, where nothing is overwritten.
    bool isClipboardSetDestination(const std::string& destination) const;
    // Removes a clipboard set's folder that holds nothing (a refused or superseded set), and the
    // clipboard folder when that was its last.
    void removeEmptyClipboardFolder(const std::string& folder) const;
    // Received clipboard sets that hold none of the offered paths, that no set waiting for its
    // manifest and no transfer under way writes to: their clipboard moved on, so no paste from
    // them can begin. Queued behind the file work; the second runs in it, under lock().
    void retireSupersededClipboardSets(std::vector<std::string> offered);
    void removeClipboardSetsNotOffered(const std::vector<std::string>& offered);
    void receiveDragExportBegin(const ZVFileMessage& message);
    void receiveDragManifestPage(const ZVFileMessage& message);
    void receiveDragManifestEnd(const ZVFileMessage& message);
    // The message's head, and its payload where it lies in the received bytes.
    void receiveDragRangeData(const ZVFileMessage& head, ZVByteView payload);
    // Runs a handler under the bridge lock, then hands the drags it completed to drop.
    void runDragHandler(const std::function<void()>& handler);
    // Takes the completions queued under the lock (held by the caller, released here) and
    // completes them in order.
    void deliverCompletedDrags(std::unique_lock<std::recursive_mutex>& held);
    bool appendDragEntries(ZVMacIncomingDrag& drag, ZVByteView bytes, uint32_t count) const;
    // A drag whose manifest is complete: checked by the application before its data, or, without
    // a check, advanced at once.
    void startIncomingDrag(const ZVMacIncomingDrag::Pointer& drag);
    void advanceIncomingDrag(const ZVMacIncomingDrag::Pointer& drag);
    void finishIncomingDrag(const ZVMacIncomingDrag::Pointer& drag, bool success, ZVFileReason reason);
    void completeIncomingDrag(const ZVMacIncomingDragCompletion& completion);
    void sendDragFailure(ZVByteView transferID, ZVFileReason reason) const;
    // Refuses a dragExportBegin that registered nothing, and tells the application why.
    void refuseDragExportBegin(const ZVFileMessage& message, ZVFileReason reason) const;
    // Makes a drag's private staging folder (0700, in the private staging root) and locks it.
    std::optional<ZVFileReason> makeDragStaging(const std::string& name, ZVMacIncomingDrag& drag) const;
    void discardIncomingDrag(ZVByteView transferID);
    void discardAllIncomingDrags();

    // --- drag selections (ZVMacFileBridgeDragSelection.cpp) ---
    // The controller asks which items the host is dragging when the pointer leaves its view
    // with the button held; the host answers with an export of its current drag selection, at
    // once when it holds one of the current gesture, else after parking the request briefly.
    struct PendingDragSelection {
        ZVBytes id;
        int32_t x = 0;
        int32_t y = 0;
        uint64_t deadline = 0;  // nowNanoseconds after which it expires
    };
    static constexpr size_t kMaximumRequestedDragSelections = 8;
    static constexpr uint64_t kDragSelectionParkNanoseconds = 750'000'000;
    // Controller: true when the request went out.
    bool requestDragSelection(int32_t x, int32_t y);
    // Controller: forgets an own request; true when it was outstanding. Takes lock().
    bool takeRequestedDragSelection(ZVByteView transferID);
    // Host: called with lock() held.
    void receiveDragSelectionRequest(const ZVFileMessage& message);
    // Host: called with lock() held; true when the manifest was sent.
    bool exportDragSelection(ZVByteView transferID, int32_t x, int32_t y, const std::vector<std::string>& paths);
    // Host: a new selection of the current gesture, or (empty) the start of a new gesture: the
    // guest pressed the primary button, which it now holds.
    // stillCurrent, when given, is asked once the gesture is fixed: false refuses the selection
    // (the drag it came from ended with a press that began a newer gesture).
    bool updateDragSelection(const std::vector<std::string>& paths,
                             const std::function<bool()>& stillCurrent = {});
    // Host: the guest let the primary button go: whatever drag it held is over, and its
    // selection answers only a request that comes within kDragSelectionParkNanoseconds of the
    // release (the controller lets the host's buttons go as its pointer leaves the view, at the
    // moment it asks). With `now`, as when the guest lost its input, it answers none. Never
    // waits for lock().
    void endDragGesture(bool now = false);
    // Host: the drag's source gave its selection up (a drop, a cancel, another owner): the
    // selection is forgotten. Takes lock().
    void withdrawDragSelection();
    // The tick's step: refuses a parked request past its deadline, never waiting for lock().
    void expireDragSelectionRequest();
    // Fails every incoming drag whose exporter stopped answering (see ZVMacIncomingDrag).
    void expireStalledIncomingDrags();
    // Withdraws a dropped drag export whose receiver neither asked for data nor answered within
    // kDropAnswerLimitNanoseconds; its source is told the drop was not done.
    void expireUnansweredDrops();
    // Both take lock().
    std::vector<std::string> requestedDragSelectionKeys();
    std::optional<PendingDragSelection> parkedDragSelection();

    // Guarded by lock().
    std::vector<std::string> requestedDragSelections;  // oldest first
    std::optional<PendingDragSelection> pendingDragSelection;
    std::vector<std::string> dragSelection;
    uint64_t dragSelectionUpdatedAt = 0;
    uint64_t dragSelectionGesture = 0;
    // Taken inside lock(), never held while lock() is being taken.
    std::mutex dragGestureLock;
    uint64_t dragGesture = 0;
    // A selection is served only while the press that began its gesture is held, or just after
    // its release (nowNanoseconds of the release; 0 for none).
    bool dragButtonHeld = false;
    uint64_t dragReleasedAt = 0;

    // --- the registries ---
    ZVMacTransferRegistry<SessionPointer> transfers;
    ZVMacTransferRegistry<PendingFetch> pendingFetches;
    ZVMacTransferRegistry<FetchCompletion> fetchCompletions;
    ZVMacTransferRegistry<RetryRecord> retryRecords;
    ZVMacTransferRegistry<SessionPointer> receipts;
    ZVMacTransferRegistry<PendingClipboard> pendingClipboards;
    ZVMacTransferRegistry<ZVMacIncomingDrag::Pointer> incomingDrags;
    // Drags finished under the bridge lock, waiting to be handed over once it is released.
    std::vector<ZVMacIncomingDragCompletion> completedIncomingDrags;
    // Drags whose manifest is complete, waiting for the application's check once the lock is
    // released.
    std::vector<ZVMacIncomingDrag::Pointer> uncheckedIncomingDrags;

    // Chunks reserved by manifests being taken in; guarded by manifestLock.
    uint64_t manifestReservedChunks = 0;

private:
    explicit ZVMacFileBridge(Configuration configuration);
    bool handlePeerPause(const ZVFileMessage& message);
    bool handlePeerResume(const ZVFileMessage& message);
    bool handlePeerReject(const ZVFileMessage& message);
    bool handlePeerCancel(const ZVFileMessage& message);
    bool handleVerifiedAck(const ZVFileMessage& message);
    bool handleListingReply(const ZVFileMessage& message);
    int32_t addManifestEntries(Session& session, const std::string& path, const std::string& name,
                               bool computeDigests, std::vector<uint8_t>& digestBuffer,
                               std::vector<ZVMacLeftOutItem>* leftOut);
    void rejectIncomingManifest(ZVFileReason reason, const SessionPointer& created,
                                const std::optional<PendingFetch>& fetch, const ZVFileMessage& message);
    std::vector<ZVRootedApproval> makeApprovals(const ZVRootedDirectory& destination,
                                                const std::vector<std::string>& paths) const;
    uint64_t registeredChunks() const;

    const ZVMacFileRole role_;
    const std::shared_ptr<const ZVMacFileSystemAccess> filesystem_;
    const Send send_;
    const SendBatch sendBatch_;
    const RoomFor roomFor_;
    const Drop drop_;
    const DropCheck dropCheck_;
    const std::string receiveRoot_;
    const std::string stagingRoot_;
    const std::shared_ptr<ZVMacTransferJournalAccess> journal_;
    const AvailableCapacity availableCapacity_;
    const Clock clock_;
    const TransactionBoundary transactionBoundary_;
    const std::function<bool()> allowsPeerFileAccess_;
    const std::string contextKey_;
    std::recursive_mutex lock_;
    mutable std::recursive_mutex manifestLock_;
    std::shared_ptr<MacFileTransferExecutor> executor_;
    ZVMacClipboardFileState clipboardFiles_;
    ZVMacStagingFiles stagingFiles_;
    // What each accepted incoming transfer writes, by its registry key: its bytes, and each
    // volume it writes them to with how many times (twice where staging and destination share
    // one). Taken after manifestLock_, never held while it is being taken.
    struct SpaceReservation {
        uint64_t bytes = 0;
        std::vector<std::pair<uint64_t, uint64_t>> volumes;  // (device, times)
    };
    std::mutex spaceLock_;
    std::map<std::string, SpaceReservation> spaceReservations_;
    // Digests of the sources this bridge offered, so that a restore need not read them again.
    ZVMacSourceDigests sourceDigests_;
    const ZVBytes clipboardOrigin_;
    mutable std::mutex clipboardGenerationLock_;
    uint64_t clipboardGeneration_ = 0;

    mutable std::mutex desiredPeerLock_;
    std::string desiredPeerIdentity_;
    // Guards the peer state below; innermost.
    mutable std::mutex peerLock_;
    std::mutex commitScopesLock_;  // the journal record of commit scopes
    std::string peerIdentity_;
    std::string sessionEpoch_;
    bool capabilitiesAdvertised_ = false;
    ZVFileRootStyle peerRootStyle_ = ZVFileRootStyle::unknown;
    uint64_t fetchSequence_ = 0;
    // Ticks so far: a transfer's sending turns are counted per tick.
    std::atomic<uint64_t> ticks_{0};
    // Times the channel made room after a refusal; the transfers it refused meanwhile. Leaf lock.
    std::atomic<uint64_t> roomSignals_{0};
    std::mutex awaitingRoomLock_;
    std::vector<ZVBytes> awaitingRoom_;
};

// The clock the bridge reads by default: system uptime in nanoseconds.
uint64_t defaultTransferClock();
// The free bytes of the volume holding the path (f_bavail x f_frsize); none when unreadable.
std::optional<uint64_t> defaultAvailableCapacity(const std::string& path);

}  // namespace corvessa
