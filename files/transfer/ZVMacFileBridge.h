#pragma once
// One program's end of the file services for the whole run: it serves the peer's browsing
// requests from the local file system, reads the answers to its own, and talks to the peer only
// through the two send operations it is given. Every message it sends goes through one rule
// (sendMessage): inside a work item of its executor the send happens only while that item is
// still current. The transfer protocol (offers, chunks, commits) grows on this object.
//
// Members live in several files: the send rule (ZVMacFileBridgeSendRule.cpp), the file-system
// service (ZVMacFileBridgeService.cpp) and the message handler (ZVMacFileBridgeHandler.cpp).
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "files/storage/MacFileTransferExecutor.h"
#include "files/storage/ZVMacFileSystemAccess.h"
#include "files/storage/ZVMacPreparedFileResponse.h"
#include "files/transfer/ZVFileMessage.h"
#include "files/transfer/ZVMacClipboardAdmission.h"
#include "files/transfer/ZVMacClipboardFileState.h"
#include "peerlink/ZVReliableDataChannel.h"

namespace corvessa {

enum class ZVMacFileRole { host, controller };

// One reply of the file service before it is encoded: its type and payload.
using ZVFileReply = std::pair<ZVFileMessageType, ZVBytes>;

class ZVMacFileBridge : public std::enable_shared_from_this<ZVMacFileBridge> {
public:
    // Hands one encoded file message to the data channel; false when it was refused.
    using Send = std::function<bool(const ZVBytes& message, ZVReliablePriority priority)>;
    // Hands a prepared batch over as one unit; false when it was refused.
    using SendBatch = std::function<bool(const std::vector<ZVMacPreparedFileResponse>& messages)>;
    using EventCallback = std::function<void(const std::string& json)>;
    using ClipboardFilesCallback = std::function<void(const std::vector<std::string>& paths)>;
    using OperationResultCallback =
        std::function<void(const ZVBytes& requestID, uint32_t status, const std::string& text, uint32_t reason)>;
    using IsCancelled = std::function<bool()>;
    // Sends a batch of a long answer ahead of the rest; false stops the answer.
    using DeliverPartial = std::function<bool(const ZVMacPreparedFileResponseBatch& batch)>;

    struct Configuration {
        ZVMacFileRole role = ZVMacFileRole::host;
        std::shared_ptr<const ZVMacFileSystemAccess> filesystem;
        Send send;
        SendBatch sendBatch;  // may be empty: batches then cannot be sent
        std::string peerIdentity;
    };

    static std::shared_ptr<ZVMacFileBridge> create(Configuration configuration);

    ZVMacFileRole role() const { return role_; }
    const ZVMacFileSystemAccess& filesystem() const { return *filesystem_; }
    // "com.corvessa.file-work." and a new UUID: where executor work finds its context.
    const std::string& contextKey() const { return contextKey_; }
    std::mutex& lock() { return lock_; }
    const std::shared_ptr<MacFileTransferExecutor>& transferExecutor() const { return executor_; }
    ZVMacClipboardFileState& clipboardFilesState() { return clipboardFiles_; }

    // Callbacks installed by the application before the first transfer.
    EventCallback onProgress;
    EventCallback onConflict;
    EventCallback onCleanupDeferred;
    ClipboardFilesCallback onClipboardFiles;
    OperationResultCallback onOperationResult;

    // --- the send rule ---
    // The context of the executor work item the calling thread runs for this bridge, if any.
    std::optional<MacFileTransferContext> currentTransferContext() const;
    // Encodes and sends one message: through the current work item's publish when there is one
    // (nothing goes out once that item is stale), else straight to send. False when the message
    // does not encode or was not sent.
    bool sendMessage(const ZVFileMessage& message, ZVReliablePriority priority) const;
    bool sendEncoded(const ZVBytes& message, ZVReliablePriority priority) const;
    bool canSendBatch() const { return bool(sendBatch_); }
    // The batch hook itself; false without one or for an empty batch.
    bool sendBatch(const std::vector<ZVMacPreparedFileResponse>& messages) const;

    // --- the file-system service ---
    // The peer's folder as pages: false, with nothing sent, for a path that is not a peer path,
    // a page size outside 1 to 4096, a path of 64 KiB or more, or a request ID not of 16 bytes.
    bool sendListRequest(const std::string& path, int64_t pageSize, ZVByteView requestID) const;
    // A folder on the peer, under a new request ID the caller does not learn.
    bool sendMkdirRequest(const std::string& path) const;
    // Reads the peer's operationResult and hands it to onOperationResult; false when malformed.
    bool handleOperationResult(const ZVFileMessage& message) const;

    // The scheduled serving of one encoded request: the answer's batch, or none when there is
    // no answer (undecodable, not a request, cancelled, or stopped).
    std::optional<ZVMacPreparedFileResponseBatch> prepareRequestResponse(ZVByteView message,
                                                                         const IsCancelled& isCancelled,
                                                                         const DeliverPartial& deliverPartial) const;
    // A listing read and sorted once and cut into pages of at most 1024 entries; the earlier
    // pages go out through deliverPartial in batches of at most 512 KiB, and the answer is the
    // closing listEnd.
    std::optional<ZVMacPreparedFileResponseBatch> serveListRequest(const ZVFileMessage& request,
                                                                   const IsCancelled& isCancelled,
                                                                   const DeliverPartial& deliverPartial) const;
    std::optional<ZVMacPreparedFileResponseBatch> serveMkdirRequest(const ZVFileMessage& request,
                                                                    const IsCancelled& isCancelled) const;
    std::optional<ZVMacPreparedFileResponseBatch> serveOperationRequest(const ZVFileMessage& request,
                                                                        const IsCancelled& isCancelled) const;
    // The roots request's answer.
    std::optional<ZVMacPreparedFileResponseBatch> prepareListOrRootsResponse(const ZVFileMessage& request) const;
    // The answer that stands in when a request cannot be run: error is 16 (scheduler full), 60
    // (timed out) or 5 (the work failed). None for a type that is not a request.
    std::optional<ZVMacPreparedFileResponseBatch> schedulerFailureResponse(const ZVFileMessage& request,
                                                                           int32_t error) const;
    // On the controller, the refusals of what only a host serves (possibly none to send); none
    // when the message is not refused (always on the host).
    std::optional<std::vector<ZVFileReply>> controllerRefusalReplies(const ZVFileMessage& message) const;

    // --- incoming messages ---
    // The bridge's handler of one incoming message (run inside an executor work item): true when
    // it was consumed, false when it was refused or could not be handled.
    bool handleMessage(ZVByteView message, const std::optional<ZVMacClipboardAdmission>& admission);

    // --- periodic work and the peer ---
    // One periodic step: the application's pump or receive loop calls it.
    void tick();
    // The peer link was lost: live transfers wait for a reconnect, waiting fetches fail, and the
    // desired peer is adopted.
    void handleDisconnect();
    // A parent line beginning "ZV_FILE_CONTROL"; answers whether its work was queued.
    bool submitFileControlCommand(std::string_view line);
    // The peer identity (1 to 256 characters) transfers belong to; false for another length.
    bool setDesiredPeer(const std::string& identity);
    std::optional<std::string> desiredPeer() const;
    std::string peerIdentity() const;
    void scheduleClipboardCancellationRetries();
    // Called under lock(): live transfers wait for a reconnect.
    void suspendForReconnect();
    void failPendingFetches(const std::string& message);

private:
    explicit ZVMacFileBridge(Configuration configuration);
    void adoptDesiredPeer();

    const ZVMacFileRole role_;
    const std::shared_ptr<const ZVMacFileSystemAccess> filesystem_;
    const Send send_;
    const SendBatch sendBatch_;
    const std::string contextKey_;
    std::mutex lock_;
    std::shared_ptr<MacFileTransferExecutor> executor_;
    ZVMacClipboardFileState clipboardFiles_;
    mutable std::mutex peerLock_;
    std::optional<std::string> desiredPeer_;
    std::string peerIdentity_;
    std::string sessionEpoch_;
};

}  // namespace corvessa
