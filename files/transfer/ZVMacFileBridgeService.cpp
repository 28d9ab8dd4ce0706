// The bridge's file-system service: the peer's list, roots, folder-creation and operation
// requests served from the local file system, the answers that stand in when a request cannot
// run, the controller's refusals, and this side's own list and folder requests.
#include <algorithm>

#include "common/LittleEndian.h"
#include "files/storage/ZVRootedPaths.h"
#include "files/transfer/ZVMacFileBridge.h"
#include "files/transfer/ZVMacFileServiceMessages.h"
#include "files/transfer/ZVTransferID.h"
#include "platform/Collation.h"

namespace corvessa {

namespace {

using Batch = ZVMacPreparedFileResponseBatch;
using Type = ZVFileMessageType;

constexpr int64_t kServedPageEntries = 1024;
constexpr size_t kEarlyBatchBytes = 524'288;
constexpr uint32_t kProtocol = uint32_t(ZVFileReason::protocol);
constexpr uint32_t kAccessDenied = uint32_t(ZVFileReason::accessDenied);

enum : uint16_t { opMove = 2, opCreateFolder = 3, opRemove = 4, opCopyInto = 5, opMoveInto = 6 };

uint32_t atLeastUnspecified(ZVFileReason reason) {
    return reason == ZVFileReason::none || reason == ZVFileReason::unspecified ? 1 : uint32_t(reason);
}

// The reason of a failed listing, folder creation or operation.
uint32_t serviceReason(int32_t error, bool writing) {
    switch (error) {
        case 60: return uint32_t(ZVFileReason::busy);
        case 94: return uint32_t(ZVFileReason::verifyFailed);
        case 100: return kProtocol;
        default: return atLeastUnspecified(fileReasonForErrno(error, writing));
    }
}

uint32_t listReason(int32_t error) { return error == 22 ? kProtocol : serviceReason(error, false); }

// What the scheduler's stand-in answers carry: busy for a full scheduler or a time-out.
uint32_t failureReason(int32_t error, bool writing) {
    if (error == 16 || error == 60) return uint32_t(ZVFileReason::busy);
    return atLeastUnspecified(fileReasonForErrno(error, writing));
}

std::optional<Batch> operationAnswer(uint32_t status, std::string_view text, uint32_t reason, ZVByteView id) {
    return makePreparedFileResponseBatch({{Type::operationResult, encodeOperationResult(status, text, reason)}}, id);
}

std::optional<Batch> failedOperation(const ZVSystemError& error, std::string_view text, bool writing, ZVByteView id) {
    int32_t code = posixErrorCode(error);
    if (code == 0) return operationAnswer(5, text, 1, id);
    return operationAnswer(uint32_t(code), text, serviceReason(code, writing), id);
}

std::optional<Batch> malformedList(ZVByteView id) {
    return makePreparedFileResponseBatch({{Type::listError, encodeListError("", 0, 22, kProtocol)}, {Type::listEnd, {}}},
                                         id);
}

ZVMacFileRoot fallbackRoot(const std::string& filesystemRoot) {
    ZVMacFileRoot root;
    root.name = "Filesystem /";
    root.path = filesystemRoot;
    root.ready = true;
    root.driveType = 3;
    return root;
}

Batch batchOf(std::vector<ZVMacPreparedFileResponse> messages, size_t bytes) {
    Batch batch;
    batch.messages = std::move(messages);
    batch.byteCount = int64_t(bytes);
    return batch;
}

std::string lastComponent(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string joined(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

}  // namespace

// --- this side's requests ------------------------------------------------------------------------

bool ZVMacFileBridge::sendListRequest(const std::string& path, int64_t pageSize, ZVByteView requestID) const {
    if (!isValidRemotePath(path) || pageSize < 1 || pageSize > 4096 || path.size() >= 65536 ||
        requestID.size() != ZVFileMessage::transferIDBytes) {
        return false;
    }
    ZVFileMessage message;
    message.type = Type::listRequest;
    message.transferID.assign(requestID.begin(), requestID.end());
    message.payload = encodeListRequest(path, uint32_t(pageSize));
    return sendMessage(message, ZVReliablePriority::control);
}

bool ZVMacFileBridge::sendMkdirRequest(const std::string& path) const {
    if (!isValidRemotePath(path)) return false;
    ZVFileMessage message;
    message.type = Type::mkdirRequest;
    message.transferID = newTransferID();
    message.payload = bytesFromString(path);
    return sendMessage(message, ZVReliablePriority::control);
}

bool ZVMacFileBridge::handleOperationResult(const ZVFileMessage& message) const {
    const ZVBytes& payload = message.payload;
    if (payload.size() < 10) return false;
    size_t length = loadLE16(payload.data() + 4);
    if (payload.size() != 10 + length) return false;
    std::string text(payload.begin() + 6, payload.begin() + 6 + ptrdiff_t(length));
    if (!platform::isValidUTF8(text)) return false;
    uint32_t status = loadLE32(payload.data());
    uint32_t reason = *trailingReasonCode(payload);
    if (status != 0 && reason <= 1) reason = 1;
    if (onOperationResult) onOperationResult(message.transferID, status, text, reason);
    return true;
}

// --- serving ---------------------------------------------------------------------------------------

std::optional<Batch> ZVMacFileBridge::prepareRequestResponse(ZVByteView bytes, const IsCancelled& isCancelled,
                                                             const DeliverPartial& deliverPartial) const {
    auto message = ZVFileMessage::decode(bytes);
    if (!message) return std::nullopt;
    if (auto replies = controllerRefusalReplies(*message)) {
        return makePreparedFileResponseBatch(*replies, message->transferID);
    }
    switch (message->type) {
        case Type::listRequest: return serveListRequest(*message, isCancelled, deliverPartial);
        case Type::rootsRequest: return prepareListOrRootsResponse(*message);
        case Type::mkdirRequest: return serveMkdirRequest(*message, isCancelled);
        case Type::operationRequest: return serveOperationRequest(*message, isCancelled);
        default: return std::nullopt;
    }
}

std::optional<Batch> ZVMacFileBridge::serveListRequest(const ZVFileMessage& message, const IsCancelled& isCancelled,
                                                       const DeliverPartial& deliverPartial) const {
    const ZVBytes& id = message.transferID;
    auto request = decodeListRequest(message);
    if (!request) return malformedList(id);
    int64_t pageSize = std::min<int64_t>(request->pageSize, kServedPageEntries);
    auto cancelled = [&] { return isCancelled && isCancelled(); };
    if (cancelled()) return std::nullopt;

    // The folder is read and sorted once; every page is cut from this one snapshot, so a large
    // folder costs one listing rather than one per page.
    ZVMacFolderListing listing = filesystem_->listFolder(request->path);
    std::vector<ZVMacPreparedFileResponse> gathered;
    size_t gatheredBytes = 0;
    for (int64_t index = 0;; ++index) {
        if (cancelled()) return std::nullopt;
        ZVMacFilePage page = pageOfListing(listing, index, pageSize);
        std::optional<ZVBytes> wire =
            page.error == 0
                ? encodeFileMessage(Type::listPage, id, encodeListPage(page))
                : encodeFileMessage(Type::listError, id,
                                    encodeListError(page.path, uint32_t(page.pageIndex), page.error,
                                                    listReason(page.error)));
        if (!wire) return std::nullopt;
        if (!gathered.empty() && gatheredBytes + wire->size() > kEarlyBatchBytes) {
            if (!deliverPartial || !deliverPartial(batchOf(std::move(gathered), gatheredBytes))) return std::nullopt;
            gathered.clear();
            gatheredBytes = 0;
        }
        gatheredBytes += wire->size();
        gathered.push_back(ZVMacPreparedFileResponse{std::move(*wire), 0});
        if (page.error != 0 || !page.hasMore) break;
    }
    if (cancelled()) return std::nullopt;
    if (!gathered.empty() && (!deliverPartial || !deliverPartial(batchOf(std::move(gathered), gatheredBytes)))) {
        return std::nullopt;
    }
    return makePreparedFileResponseBatch({{Type::listEnd, {}}}, id);
}

std::optional<Batch> ZVMacFileBridge::prepareListOrRootsResponse(const ZVFileMessage& message) const {
    if (message.type != Type::rootsRequest) return std::nullopt;
    const ZVBytes& id = message.transferID;
    if (!message.payload.empty()) {
        return makePreparedFileResponseBatch({{Type::rootsEnd, encodeReasonPayload(kProtocol)}}, id);
    }
    auto batch = makePreparedFileResponseBatch(
        {{Type::rootsPage, encodeRootsPage(filesystem_->roots())}, {Type::rootsEnd, encodeReasonPayload(0)}}, id);
    if (batch) return batch;
    return makePreparedFileResponseBatch({{Type::rootsPage, encodeRootsPage({fallbackRoot(filesystem_->filesystemRoot())})},
                                          {Type::rootsEnd, encodeReasonPayload(0)}},
                                         id);
}

std::optional<Batch> ZVMacFileBridge::serveMkdirRequest(const ZVFileMessage& message,
                                                        const IsCancelled& isCancelled) const {
    const ZVBytes& id = message.transferID;
    std::string text = stringFromBytes(message.payload);
    std::optional<std::string> path;
    if (platform::isValidUTF8(text)) path = filesystem_->canonicalTargetPath(text);
    if (!path) return operationAnswer(22, "", kProtocol, id);
    if (*path == filesystem_->filesystemRoot()) {
        return operationAnswer(17, *path, uint32_t(ZVFileReason::alreadyExists), id);
    }
    if (isCancelled && isCancelled()) return std::nullopt;
    if (auto error = filesystem_->createFolder(*path)) return failedOperation(*error, *path, true, id);
    return operationAnswer(0, *path, 0, id);
}

std::optional<Batch> ZVMacFileBridge::serveOperationRequest(const ZVFileMessage& message,
                                                            const IsCancelled& isCancelled) const {
    const ZVBytes& id = message.transferID;
    const ZVBytes& payload = message.payload;
    const std::string& root = filesystem_->filesystemRoot();
    auto malformed = [&] { return operationAnswer(22, "", kProtocol, id); };

    // Parsed in order, each path made canonical as it is read.
    if (payload.size() < 12) return malformed();
    uint16_t operation = loadLE16(payload.data());
    uint16_t count = loadLE16(payload.data() + 2);
    size_t destinationLength = loadLE16(payload.data() + 8);
    if (operation == 0 || operation >= 8 || count < 1 || count > 128 || loadLE32(payload.data() + 4) != 0 ||
        loadLE16(payload.data() + 10) != 0) {
        return malformed();
    }
    bool changesSources = operation == opMove || operation == opRemove || operation == opCopyInto ||
                          operation == opMoveInto;
    size_t at = 12;
    std::vector<std::string> sources;
    for (uint16_t i = 0; i < count; ++i) {
        if (payload.size() - at < 2) return malformed();
        size_t length = loadLE16(payload.data() + at);
        at += 2;
        if (length < 1 || payload.size() - at < length) return malformed();
        std::string text(payload.begin() + ptrdiff_t(at), payload.begin() + ptrdiff_t(at + length));
        at += length;
        if (!platform::isValidUTF8(text) || !isValidLocalAbsolutePath(text)) return malformed();
        auto source = filesystem_->canonicalTargetPath(text);
        if (!source) return malformed();
        if (changesSources && *source == root) return operationAnswer(22, "", kAccessDenied, id);
        sources.push_back(std::move(*source));
    }
    std::optional<std::string> destination;
    if (destinationLength > 0) {
        if (payload.size() - at < destinationLength) return malformed();
        std::string text(payload.begin() + ptrdiff_t(at), payload.begin() + ptrdiff_t(at + destinationLength));
        at += destinationLength;
        if (!platform::isValidUTF8(text)) return malformed();
        destination = filesystem_->canonicalTargetPath(text);
        if (!destination) return malformed();
        if (*destination == root) return operationAnswer(22, "", uint32_t(ZVFileReason::notWritable), id);
    }
    if (at != payload.size()) return malformed();

    const std::string& text = sources.front();
    auto cancelled = [&] { return isCancelled && isCancelled(); };
    auto failed = [&](int32_t code) { return failedOperation(ZVSystemError::posix(code), text, false, id); };
    if (cancelled()) return std::nullopt;

    std::optional<ZVSystemError> error;
    switch (operation) {
        case opMove:
            if (!destination || sources.size() != 1) return failed(22);
            // A folder moved into itself or below itself cannot exist afterwards.
            if (isPathWithinRoot(*destination, sources.front())) return failed(22);
            error = filesystem_->moveItem(sources.front(), *destination);
            break;
        case opCreateFolder:
            if (!destination) return failed(22);
            error = filesystem_->createFolders(*destination);
            break;
        case opRemove:
            for (const auto& source : sources) {
                if (cancelled()) return std::nullopt;
                if ((error = filesystem_->removeItem(source))) break;
            }
            break;
        case opCopyInto:
        case opMoveInto: {
            if (!destination) return failed(22);
            // Checked before the destination exists: copying a folder into itself never ends.
            for (const auto& source : sources) {
                if (isPathWithinRoot(*destination, source)) return failed(22);
            }
            if (cancelled()) return std::nullopt;
            if ((error = filesystem_->createFolders(*destination))) break;
            for (const auto& source : sources) {
                if (cancelled()) return std::nullopt;
                std::string target = joined(*destination, lastComponent(source));
                error = operation == opCopyInto ? filesystem_->copyItem(source, target)
                                                : filesystem_->moveItem(source, target);
                if (error) break;
            }
            break;
        }
        default:  // 1 and 7 are known but not served here
            return failed(45);
    }
    if (error) return failedOperation(*error, text, false, id);
    return operationAnswer(0, text, 0, id);
}

std::optional<Batch> ZVMacFileBridge::schedulerFailureResponse(const ZVFileMessage& message, int32_t error) const {
    const ZVBytes& id = message.transferID;
    switch (message.type) {
        case Type::listRequest: {
            auto request = decodeListRequest(message);
            if (!request) return malformedList(id);
            return makePreparedFileResponseBatch(
                {{Type::listError, encodeListError(request->path, 0, error, failureReason(error, false))},
                 {Type::listEnd, {}}},
                id);
        }
        case Type::mkdirRequest:
            return operationAnswer(uint32_t(error), "", failureReason(error, true), id);
        case Type::operationRequest:
            return operationAnswer(uint32_t(error), "", failureReason(error, false), id);
        case Type::rootsRequest:
            if (!message.payload.empty()) {
                return makePreparedFileResponseBatch({{Type::rootsEnd, encodeReasonPayload(kProtocol)}}, id);
            }
            return makePreparedFileResponseBatch(
                {{Type::rootsPage, encodeRootsPage({fallbackRoot(filesystem_->filesystemRoot())})},
                 {Type::rootsEnd, encodeReasonPayload(0)}},
                id);
        default:
            return std::nullopt;
    }
}

std::optional<std::vector<ZVFileReply>> ZVMacFileBridge::controllerRefusalReplies(const ZVFileMessage& message) const {
    if (role_ != ZVMacFileRole::controller) return std::nullopt;
    ZVBytes denied = encodeReasonPayload(kAccessDenied);
    switch (message.type) {
        case Type::listRequest: {
            auto request = decodeListRequest(message);
            return std::vector<ZVFileReply>{
                {Type::listError, encodeListError(request ? request->path : "", 0, 13, kAccessDenied)},
                {Type::listEnd, {}}};
        }
        case Type::fetchRequest:
            return std::vector<ZVFileReply>{{Type::reject, denied}};
        case Type::mkdirRequest:
        case Type::operationRequest:
            return std::vector<ZVFileReply>{{Type::operationResult, encodeOperationResult(13, "", kAccessDenied)}};
        case Type::rootsRequest:
            return std::vector<ZVFileReply>{{Type::rootsEnd, denied}};
        case Type::listCancel:
            return std::vector<ZVFileReply>{};
        case Type::dragPathsRequest:
        case Type::dragSelectionRequest:
            return std::vector<ZVFileReply>{{Type::dragExportCancel, denied}};
        default:
            return std::nullopt;
    }
}

}  // namespace corvessa
