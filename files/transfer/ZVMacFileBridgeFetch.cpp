// Fetch requests: the controller asks for items of the host's disk to be sent to one of its
// folders; the host answers with an ordinary outgoing transfer whose first manifest message names
// the request, or refuses with a reason.
#include <cerrno>

#include "common/LittleEndian.h"
#include "files/storage/ZVMacFileSystem.h"
#include "files/storage/ZVMacTransferJournal.h"
#include "files/storage/ZVRootedPaths.h"
#include "files/transfer/ZVMacFileBridge.h"
#include "files/transfer/ZVMacTransferManifest.h"
#include "files/transfer/ZVTransferID.h"
#include "platform/Collation.h"
#include "platform/FileSystem.h"

namespace corvessa {

namespace {

using Type = ZVFileMessageType;

constexpr size_t kMaximumFetchedPaths = 128;
constexpr size_t kMaximumPendingFetches = 64;

// The path with its links resolved; a path that does not exist keeps its missing tail.
std::string resolvedPath(const std::string& standard) {
    std::string resolved;
    if (platform::resolveExistingPath(standard, resolved) == 0) return resolved;
    return platform::resolveThroughExistingAncestor(standard).value_or(standard);
}

}  // namespace

std::optional<ZVBytes> ZVMacFileBridge::requestRemoteItem(const std::vector<std::string>& paths,
                                                          const std::string& destination, bool move,
                                                          FetchCompletion completion) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (paths.empty() || paths.size() > kMaximumFetchedPaths || !isValidLocalAbsolutePath(destination))
        return std::nullopt;
    auto canonical = filesystem_->canonicalExistingPath(destination);
    if (!canonical || canonical->empty() || canonical->size() > 65535) return std::nullopt;
    ZVBytes payload;
    appendLE32(payload, uint32_t(paths.size()));
    for (const auto& path : paths) {
        if (!isValidRemotePath(path) || path.empty() || path.size() > 65535) return std::nullopt;
        appendLE16(payload, uint16_t(path.size()));
        payload.insert(payload.end(), path.begin(), path.end());
    }
    appendLE16(payload, uint16_t(canonical->size()));
    payload.insert(payload.end(), canonical->begin(), canonical->end());
    payload.push_back(move ? 1 : 0);

    ZVBytes requestID = newTransferID();
    registerPendingFetch(requestID, paths, *canonical, completion);
    if (sendPlain(Type::fetchRequest, requestID, payload)) return requestID;
    pendingFetches.remove(transferKey(requestID));
    if (completion) completion(ZVFileTransferError{"Unable to request the remote item.", std::nullopt});
    return std::nullopt;
}

void ZVMacFileBridge::registerPendingFetch(const ZVBytes& requestID, const std::vector<std::string>& paths,
                                           const std::string& destination, FetchCompletion completion) {
    // There is no time limit: the oldest waiting request gives way to a new one.
    while (pendingFetches.size() >= kMaximumPendingFetches) {
        auto waiting = pendingFetches.entries();
        auto oldest = std::min_element(waiting.begin(), waiting.end(), [](const auto& a, const auto& b) {
            return a.second.sequence < b.second.sequence;
        });
        auto evicted = pendingFetches.remove(oldest->first);
        if (evicted && evicted->completion)
            evicted->completion(ZVFileTransferError{"The remote computer did not answer the request.", std::nullopt});
    }
    PendingFetch fetch{requestID, paths, destination, 0, std::move(completion), false};
    {
        std::lock_guard<std::mutex> guard(peerLock_);
        fetch.sequence = ++fetchSequence_;
    }
    pendingFetches.insert(transferKey(requestID), std::move(fetch));
}

bool ZVMacFileBridge::handleFetchRequest(const ZVFileMessage& message) {
    auto refuse = [&](ZVFileReason reason) {
        sendRejectForMessage(uint32_t(reason), message);
        return true;
    };
    const ZVBytes& payload = message.payload;
    if (payload.size() < 4) return refuse(ZVFileReason::protocol);
    const uint32_t count = loadLE32(payload.data());
    if (count < 1 || count > kMaximumFetchedPaths) return refuse(ZVFileReason::protocol);
    size_t offset = 4;
    std::vector<std::string> paths;
    for (uint32_t i = 0; i < count; ++i) {
        auto path = readLengthPrefixedText(payload, offset, true);
        if (!path) return refuse(ZVFileReason::protocol);
        paths.push_back(std::move(*path));
    }
    auto destination = readLengthPrefixedText(payload, offset, false);
    if (!destination || !isValidRemotePath(*destination) || offset + 1 != payload.size())
        return refuse(ZVFileReason::protocol);
    const bool move = payload.back() != 0;
    if (registeredTransferCount() >= kMaximumRegisteredTransfers) return refuse(ZVFileReason::busy);

    // The requested paths name the items (a link keeps its own name); each must lead into the
    // file system's root.
    std::vector<std::string> roots;
    for (const auto& path : paths) {
        std::string standard = standardizedPath(path);
        if (!isPathWithinRoot(resolvedPath(standard), filesystem_->filesystemRoot()))
            return refuse(ZVFileReason::accessDenied);
        roots.push_back(standard);
    }
    SessionPointer session = makeSession(newTransferID(), true);
    session->destination = *destination;
    session->moveSource = move;
    session->sourceRoots = roots;
    session->fetchRequestID = message.transferID;
    // Links, names that cannot travel and unreadable items are left out, the rest goes, and the
    // controller hears which were left out.
    std::vector<ZVMacLeftOutItem> leftOut;
    if (int32_t error = collectManifestEntries(*session, roots, true, &leftOut)) {
        if (workCancelled()) return false;
        return refuse(transferReasonForErrno(error, false));
    }
    if (!persistTransition(session, State::offeringManifest, "manifest", "fetch-offer")) {
        if (workCancelled()) return false;
        return refuse(registeredTransferCount() < kMaximumRegisteredTransfers ? ZVFileReason::unspecified : ZVFileReason::busy);
    }
    bool registered;
    {
        std::lock_guard<std::recursive_mutex> guard(manifestLock_);
        registered = registerSession(session);
    }
    if (!registered) {
        journal_->removeSessionRecord(session->peerIdentity, session->sessionEpoch, session->id);
        if (workCancelled()) return false;
        return refuse(ZVFileReason::busy);
    }
    publishTransferState(session, ZVMacTransferState::offering);
    sendManifest(session);
    if (!leftOut.empty()) sendPlain(Type::operationProgress, message.transferID, encodeLeftOutNote(leftOut));
    return true;
}

ZVBytes ZVMacFileBridge::encodeLeftOutNote(const std::vector<ZVMacLeftOutItem>& items) {
    constexpr size_t kListed = 16;
    ZVBytes payload;
    appendLE32(payload, uint32_t(items.size()));
    for (size_t i = 0; i < items.size() && i < kListed; ++i) {
        const std::string& name = items[i].name.size() > 65535 ? items[i].name.substr(0, 65535) : items[i].name;
        appendLE32(payload, uint32_t(items[i].error));
        appendLE16(payload, uint16_t(name.size()));
        payload.insert(payload.end(), name.begin(), name.end());
    }
    return payload;
}

std::optional<std::pair<std::vector<ZVMacLeftOutItem>, uint32_t>> ZVMacFileBridge::decodeLeftOutNote(
    ZVByteView payload) {
    if (payload.size() < 4) return std::nullopt;
    const uint32_t total = loadLE32(payload.data());
    std::vector<ZVMacLeftOutItem> items;
    size_t offset = 4;
    while (offset < payload.size()) {
        if (payload.size() - offset < 6) return std::nullopt;
        const int32_t error = int32_t(loadLE32(payload.data() + offset));
        const size_t length = loadLE16(payload.data() + offset + 4);
        offset += 6;
        if (payload.size() - offset < length) return std::nullopt;
        std::string name(reinterpret_cast<const char*>(payload.data() + offset), length);
        if (name.empty() || !platform::isValidUTF8(name)) return std::nullopt;
        items.push_back({std::move(name), error});
        offset += length;
    }
    if (items.empty() || items.size() > total) return std::nullopt;
    return std::make_pair(std::move(items), total);
}

bool ZVMacFileBridge::receiveLeftOutNote(const ZVFileMessage& message) {
    // Only a fetch's answer carries one, and only the controller asks for fetches.
    if (role_ != ZVMacFileRole::controller) return true;
    auto note = decodeLeftOutNote(message.payload);
    if (note && onFetchLeftOut) onFetchLeftOut(message.transferID, note->first, note->second);
    return true;
}

}  // namespace corvessa
