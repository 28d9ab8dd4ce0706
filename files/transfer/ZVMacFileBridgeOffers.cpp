// The sending side of an offer: the walk that turns offered items into pre-order manifest
// entries with sizes, times and digests, the first checkpoint, and the manifest messages.
#include <algorithm>
#include <cerrno>

#include <sys/stat.h>

#include "common/LittleEndian.h"
#include "files/storage/ZVMacFileSystem.h"
#include "files/storage/ZVRootedPaths.h"
#include "files/storage/ZVStorageError.h"
#include "files/transfer/ZVMacFileBridge.h"
#include "files/transfer/ZVMacTransferManifest.h"
#include "files/transfer/ZVTransferID.h"
#include "platform/Errno.h"
#include "platform/FileSystem.h"

namespace corvessa {

namespace {

using Type = ZVFileMessageType;

constexpr int32_t kEACCES = 13;
constexpr int32_t kEINVAL = 22;
constexpr int32_t kENOENT = 2;
constexpr int32_t kEFBIG = 27;
constexpr int32_t kELOOP = 62;
constexpr int32_t kEIO = 5;
constexpr int32_t kEBUSY = 16;
constexpr int32_t kECANCELED = 89;
constexpr int32_t kEILSEQ = 92;
constexpr size_t kMaximumOfferedPaths = 128;

enum ManifestFlag : uint32_t {
    firstEntry = 0x01,
    lastEntry = 0x02,
    directoryEntry = 0x04,
    hasDestination = 0x08,
    isMove = 0x10,
    hasFetchID = 0x20,
};

std::string lastComponentOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The path with its links resolved; a path that does not exist keeps its missing tail, so that
// reading it fails with its own error.
std::string resolvedPath(const std::string& standard) {
    std::string resolved;
    if (platform::resolveExistingPath(standard, resolved) == 0) return resolved;
    return platform::resolveThroughExistingAncestor(standard).value_or(standard);
}

}  // namespace

bool ZVMacFileBridge::sendRootsRequest(ZVByteView requestID) const {
    if (requestID.size() != ZVFileMessage::transferIDBytes) return false;
    return sendPlain(Type::rootsRequest, requestID, {});
}

bool ZVMacFileBridge::sendRejectForMessage(uint32_t reason, const ZVFileMessage& message) const {
    return sendPlain(Type::reject, message.transferID, encodeReasonPayload(reason));
}

bool ZVMacFileBridge::offerLocalItems(const std::vector<std::string>& paths, const std::string& destination,
                                      bool move, std::function<void(bool reached)> settled) {
    return startOutgoingTransfer(paths, destination, move, nullptr, nullptr, std::move(settled)).has_value();
}

std::optional<ZVBytes> ZVMacFileBridge::startOutgoingTransfer(const std::vector<std::string>& paths,
                                                              const std::string& destination, bool move,
                                                              std::vector<ZVMacLeftOutItem>* leftOut,
                                                              int32_t* error,
                                                              std::function<void(bool reached)> settled) {
    int32_t ignored = 0;
    int32_t& failure = error ? *error : ignored;
    failure = 0;
    auto refuse = [&](int32_t code) -> std::optional<ZVBytes> {
        failure = code;
        return std::nullopt;
    };
    SessionPointer session;
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        if (paths.empty() || paths.size() > kMaximumOfferedPaths || !isValidRemotePath(destination))
            return refuse(kEINVAL);
        if (registeredTransferCount() >= kMaximumRegisteredTransfers) return refuse(kEBUSY);
        session = makeSession(newTransferID(), true);
    }
    session->destination = destination;
    session->moveSource = move;
    session->sourceRoots = paths;
    session->dropSettled = std::move(settled);
    // The walk reads every file whole for its digest: seconds for a large one, and nothing in it
    // needs the bridge lock (a fetch's answer makes the same walk without it).
    if (int32_t code = collectManifestEntries(*session, paths, true, leftOut)) return refuse(code);
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (registeredTransferCount() >= kMaximumRegisteredTransfers) return refuse(kEBUSY);
    if (!persistTransition(session, State::offeringManifest, "manifest", "offer")) return refuse(kEIO);
    {
        std::lock_guard<std::recursive_mutex> manifestGuard(manifestLock_);
        if (!registerSession(session)) return refuse(kEBUSY);
    }
    publishTransferState(session, ZVMacTransferState::offering);
    // A manifest that did not go out is sent again after a reconnect.
    sendManifest(session);
    return session->id;
}

int32_t ZVMacFileBridge::collectManifestEntries(Session& session, const std::vector<std::string>& paths,
                                                bool computeDigests, std::vector<ZVMacLeftOutItem>* leftOut) {
    const std::string& root = filesystem_->filesystemRoot();
    std::vector<uint8_t> digestBuffer;  // one buffer for every file of the walk
    for (const std::string& path : paths) {
        std::string standard, resolved;
        int32_t refusal = 0;
        if (!isValidLocalAbsolutePath(path)) {
            refusal = kEACCES;
        } else {
            standard = standardizedPath(path);
            resolved = resolvedPath(standard);
            if (!isPathWithinRoot(resolved, root))
                refusal = kEACCES;
            else if (resolved == "/" || lastComponentOf(resolved).empty())
                refusal = kEINVAL;
        }
        if (refusal != 0) {
            if (!leftOut) return refusal;
            // Left out, an offered item that cannot go is named and the rest of the selection
            // goes: one odd name among those chosen no longer holds back all the others. A name
            // holding a line break or another control byte cannot travel.
            std::string name = lastComponentOf(path);
            if (!path.empty() && path[0] == '/' && !isValidRelativePath(name)) refusal = kEILSEQ;
            leftOut->push_back({name.empty() ? path : std::move(name), refusal});
            continue;
        }
        // An offered link keeps its own name and sends what it leads to.
        std::string name = lastComponentOf(standard);
        if (name.empty() || standard == "/") name = lastComponentOf(resolved);
        if (int32_t error = addManifestEntries(session, resolved, name, computeDigests, digestBuffer, leftOut))
            return error;
    }
    if (session.entries.empty()) return kENOENT;
    session.expectedEntries = int64_t(session.entries.size());
    session.manifestHash = manifestHash(session.entries);
    return 0;
}

int32_t ZVMacFileBridge::addManifestEntries(Session& session, const std::string& path, const std::string& name,
                                            bool computeDigests, std::vector<uint8_t>& digestBuffer,
                                            std::vector<ZVMacLeftOutItem>* leftOut) {
    // An item that cannot be sent is left out and named when the caller goes on without such
    // items; otherwise it refuses the whole offer.
    auto leave = [&](int32_t error) -> int32_t {
        if (!leftOut || error == kECANCELED) return error;
        leftOut->push_back({name, error});
        return 0;
    };
    if (session.entries.size() >= kMaximumTransferEntries) return kEFBIG;
    // Left out, a name that cannot travel says so (EILSEQ) rather than EINVAL, which a special
    // file gives.
    if (!isValidRelativePath(name)) return leftOut ? leave(kEILSEQ) : kEINVAL;
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return leave(platform::portableErrno(errno));
    // A link inside an offered folder is never followed or sent.
    if (S_ISLNK(status.st_mode)) return leave(kELOOP);
    // A pipe, socket or device has no content to send.
    if (leftOut && !S_ISDIR(status.st_mode) && !S_ISREG(status.st_mode)) return leave(kEINVAL);
    const bool directory = S_ISDIR(status.st_mode);
    uint64_t size = directory || status.st_size <= 0 ? 0 : uint64_t(status.st_size);
    if (size > kMaximumEntryBytes) return kEFBIG;
    uint64_t chunks = transferChunkCount(size);
    for (const auto& entry : session.entries) chunks += entry.chunks.size();
    if (chunks > kMaximumTransferChunks) return kEFBIG;

    ZVBytes digest(32, 0);
    if (!directory && computeDigests) {
        try {
            digest = sourceDigests_.hash(path, [this] { return workCancelled(); }, digestBuffer);
        } catch (const ZVPosixError& error) {
            return leave(error.code());
        }
    }
    std::vector<std::string> children;
    if (directory) {
        // A folder that cannot be listed is left out whole, not sent empty.
        if (int error = platform::listFolderNames(path, children)) return leave(error);  // portable numbering
    }
    session.entries.push_back(ZVMacTransferEntry::make(name, path, size,
                                                       windowsFileTime(status.st_mtim.tv_sec, status.st_mtim.tv_nsec),
                                                       directory, std::move(digest)));
    if (!directory) return 0;
    // The byte order of the UTF-8 names: the same on every machine, whatever its locale.
    std::sort(children.begin(), children.end());
    for (const std::string& child : children) {
        if (int32_t error = addManifestEntries(session, path + "/" + child, name + "/" + child, computeDigests,
                                               digestBuffer, leftOut))
            return error;
    }
    return 0;
}

bool ZVMacFileBridge::sendManifest(const SessionPointer& live) {
    if (snapshot(live)->durableState == State::offeringManifest &&
        !persistTransition(live, State::awaitingAccept, "manifest", "offer-ready"))
        return false;
    SessionPointer session = snapshot(live);
    const size_t count = session->entries.size();
    for (size_t i = 0; i < count; ++i) {
        const ZVMacTransferEntry& entry = session->entries[i];
        ZVFileMessage message;
        message.type = Type::manifest;
        message.sequence = uint32_t(i);
        message.transferID = session->id;
        ZVBytes& payload = message.payload;
        appendLE32(payload, uint32_t(i));
        appendLE32(payload, uint32_t(count));
        appendLE64(payload, entry.size);
        appendLE64(payload, entry.modifiedTime);
        appendLE16(payload, uint16_t(entry.manifestPath.size()));
        payload.push_back(entry.directory ? 1 : 0);
        payload.push_back(0);
        payload.insert(payload.end(), entry.digest.begin(), entry.digest.end());
        payload.insert(payload.end(), entry.manifestPath.begin(), entry.manifestPath.end());
        uint32_t flags = 0;
        if (i == 0) {
            flags |= firstEntry;
            if (!session->destination.empty()) {
                if (session->destination.size() > 65535) return false;
                appendLE16(payload, uint16_t(session->destination.size()));
                payload.insert(payload.end(), session->destination.begin(), session->destination.end());
                flags |= hasDestination;
                if (session->moveSource) flags |= isMove;
            }
            if (session->fetchRequestID) {
                payload.insert(payload.end(), session->fetchRequestID->begin(), session->fetchRequestID->end());
                flags |= hasFetchID;
            }
        }
        if (i + 1 == count) flags |= lastEntry;
        if (entry.directory) flags |= directoryEntry;
        message.flags = flags;
        if (!sendMessage(message, ZVReliablePriority::bulk)) return false;
    }
    return true;
}

}  // namespace corvessa
