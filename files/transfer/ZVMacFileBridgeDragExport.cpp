// The exporting side of a drag: the manifest of the dragged items in pages, the pointer, the
// byte ranges the receiver asks for, and the one answer that ends the export. Exports are not
// journalled and have no time-out: they last until the receiver answers or the link is lost.
#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "common/LittleEndian.h"
#include "common/ZVBufferPool.h"
#include "files/storage/ZVMacFileSystem.h"
#include "files/storage/ZVRootedPaths.h"
#include "files/transfer/ZVMacDragMessages.h"
#include "files/transfer/ZVMacFileBridge.h"
#include "files/transfer/ZVTransferID.h"
#include "platform/Collation.h"
#include "platform/FileSystem.h"

namespace corvessa {

namespace {

using Type = ZVFileMessageType;

// How long a range's answer waits for room in the channel's queue before it is given up (and
// the request is answered again when the peer repeats it).
constexpr auto kAnswerRoomWait = std::chrono::seconds(1);

void appendEntry(ZVBytes& page, const ZVMacTransferEntry& entry, const std::string& name) {
    appendLE64(page, entry.directory ? 0 : entry.size);
    appendLE64(page, entry.modifiedTime);
    appendLE32(page, entry.directory ? kDragFolderAttribute : kDragFileAttribute);
    appendLE16(page, uint16_t(name.size()));
    page.push_back(entry.directory ? 1 : 0);
    page.push_back(0);
    page.insert(page.end(), name.begin(), name.end());
}

}  // namespace

bool ZVMacFileBridge::sendReject(ZVByteView transferID, ZVFileReason reason) const {
    return sendPlain(Type::reject, transferID, encodeReasonPayload(uint32_t(reason)));
}

bool ZVMacFileBridge::sendDragExportCancel(ZVByteView transferID, ZVFileReason reason) const {
    return sendPlain(Type::dragExportCancel, transferID, encodeReasonPayload(uint32_t(reason)));
}

bool ZVMacFileBridge::beginDragExport(const std::vector<std::string>& paths, int32_t x, int32_t y,
                                      std::function<void(bool reached)> settled) {
    std::unique_lock<std::recursive_mutex> held(lock_);
    bool sent = [&] {
        if (paths.empty() || paths.size() > kDragMaximumPaths) return false;
        if (registeredTransferCount() >= kMaximumRegisteredTransfers) return false;
        SessionPointer session = makeSession(newTransferID(), true);
        session->sourceRoots = paths;
        session->exactDrag = true;
        session->dropSettled = std::move(settled);
        session->dropAnswerDeadline = nowNanoseconds() + kDropAnswerLimitNanoseconds;
        if (collectManifestEntries(*session, paths, false) != 0) return false;
        {
            std::lock_guard<std::recursive_mutex> manifestGuard(manifestLock_);
            if (!registerSession(session)) return false;
        }
        publishTransferState(session, ZVMacTransferState::offering);
        ZVBytes pointer;
        appendLE32(pointer, uint32_t(x));
        appendLE32(pointer, uint32_t(y));
        appendLE32(pointer, 0);
        appendLE32(pointer, 0);
        if (!sendDragManifest(session, x, y) || !sendPlain(Type::dragPointer, session->id, pointer)) {
            unregisterTransfer(transferKey(session->id));
            publishTransferState(session, ZVMacTransferState::failed);
            return false;
        }
        publishTransferState(session, ZVMacTransferState::transferring);
        return true;
    }();
    deliverCompletedDrags(held);
    return sent;
}

bool ZVMacFileBridge::sendDragManifest(const SessionPointer& live, int32_t x, int32_t y) {
    SessionPointer session = snapshot(live);
    const auto& entries = session->entries;
    if (!session->exactDrag || entries.empty() || entries.size() > kDragMaximumEntries) return false;
    if (peerRootStyle() == ZVFileRootStyle::windows) {
        for (const auto& entry : entries)
            if (!isWindowsSafeRelativePath(entry.manifestPath)) return false;
    }
    const uint32_t total = uint32_t(entries.size());
    uint32_t pageNumber = 0;
    uint32_t firstEntry = 0;
    uint32_t onPage = 0;
    ZVBytes area;
    auto sendPage = [&] {
        ZVBytes payload;
        if (pageNumber == 0) {
            appendLE32(payload, uint32_t(x));
            appendLE32(payload, uint32_t(y));
            appendLE32(payload, 1);
            appendLE32(payload, 1);
            appendLE32(payload, total);
        } else {
            appendLE32(payload, pageNumber);
            appendLE32(payload, firstEntry);
            appendLE32(payload, onPage);
        }
        appendLE32(payload, uint32_t(area.size()));
        payload.insert(payload.end(), area.begin(), area.end());
        bool sent = sendPlain(pageNumber == 0 ? Type::dragExportBegin : Type::dragManifestPage, session->id, payload);
        ++pageNumber;
        firstEntry += onPage;
        onPage = 0;
        area.clear();
        return sent;
    };
    for (const auto& entry : entries) {
        std::string name = entry.manifestPath;
        for (char& c : name)
            if (c == '/') c = '\\';
        const size_t capacity = pageNumber == 0 ? kDragFirstPageCapacity : kDragLaterPageCapacity;
        if (name.empty() || name.size() >= 65536 || kDragEntryHeadBytes + name.size() > capacity) return false;
        if (area.size() + kDragEntryHeadBytes + name.size() > capacity) {
            if (!sendPage()) return false;
            // A later page is larger than the first: an entry that fit page 0 alone fits here.
        }
        appendEntry(area, entry, name);
        ++onPage;
    }
    if (!sendPage()) return false;
    if (pageNumber < 2) return true;
    ZVBytes end;
    appendLE32(end, pageNumber);
    appendLE32(end, total);
    return sendPlain(Type::dragManifestEnd, session->id, end);
}

bool ZVMacFileBridge::receiveDragPathsRequest(const ZVFileMessage& message) {
    // Naming host paths reaches as far as browsing does: without the browsing grant it is refused.
    if (!allowsPeerFileAccess_ || !allowsPeerFileAccess_())
        return sendDragExportCancel(message.transferID, ZVFileReason::accessDenied);
    std::unique_lock<std::recursive_mutex> held(lock_);
    bool sent = exportRequestedPaths(message);
    deliverCompletedDrags(held);
    return sent;
}

bool ZVMacFileBridge::exportRequestedPaths(const ZVFileMessage& message) {
    auto refuse = [&](ZVFileReason reason) { return sendDragExportCancel(message.transferID, reason); };
    const ZVBytes& payload = message.payload;
    if (payload.size() < 20 || loadLE32(payload.data() + 8) != 1) return refuse(ZVFileReason::protocol);
    const int32_t x = int32_t(loadLE32(payload.data()));
    const int32_t y = int32_t(loadLE32(payload.data() + 4));
    const uint32_t count = loadLE32(payload.data() + 12);
    if (count < 1 || count > kDragMaximumPaths || loadLE32(payload.data() + 16) != payload.size() - 20)
        return refuse(ZVFileReason::protocol);
    if (transfers.contains(transferKey(message.transferID))) return refuse(ZVFileReason::protocol);
    if (registeredTransferCount() >= kMaximumRegisteredTransfers) return refuse(ZVFileReason::busy);

    std::vector<std::string> paths;
    size_t at = 20;
    for (uint32_t i = 0; i < count; ++i) {
        if (at + 2 > payload.size()) return refuse(ZVFileReason::protocol);
        size_t length = loadLE16(payload.data() + at);
        at += 2;
        if (length == 0 || at + length > payload.size()) return refuse(ZVFileReason::protocol);
        std::string path(reinterpret_cast<const char*>(payload.data() + at), length);
        at += length;
        if (path.find('\0') != std::string::npos || !platform::isValidUTF8(path) || !isValidLocalAbsolutePath(path))
            return refuse(ZVFileReason::protocol);
        std::string standard = standardizedPath(path);
        std::string resolved;
        if (platform::resolveExistingPath(standard, resolved) != 0)
            resolved = platform::resolveThroughExistingAncestor(standard).value_or(standard);
        if (!isPathWithinRoot(resolved, filesystem_->filesystemRoot())) return refuse(ZVFileReason::accessDenied);
        paths.push_back(resolved);
    }
    if (at != payload.size()) return refuse(ZVFileReason::protocol);

    SessionPointer session = makeSession(message.transferID, true);
    session->sourceRoots = paths;
    session->exactDrag = true;
    if (int32_t error = collectManifestEntries(*session, paths, false))
        return refuse(transferReasonForErrno(error, false));
    {
        std::lock_guard<std::recursive_mutex> manifestGuard(manifestLock_);
        if (!registerSession(session)) return refuse(ZVFileReason::busy);
    }
    if (offerDragSession(session, x, y)) return true;
    refuse(ZVFileReason::unspecified);
    return true;
}

bool ZVMacFileBridge::serveDragRangeRequest(const ZVFileMessage& message) {
    const ZVBytes& payload = message.payload;
    if (payload.size() != kDragRangeRequestBytes) return true;  // never answerable: consumed
    const uint64_t requestID = loadLE64(payload.data());
    const uint32_t entryIndex = loadLE32(payload.data() + 8);
    const uint32_t length = loadLE32(payload.data() + 12);
    const uint64_t offset = loadLE64(payload.data() + 16);

    // The range is read straight into its encoded reply, behind the heads, and the reply goes
    // to the channel as it is.
    constexpr size_t head = ZVFileMessage::headerBytes + kDragRangeDataHeadBytes;
    std::optional<ZVBytes> reply;
    uint64_t served = 0;
    uint32_t status = kDragStatusInvalidArgument;
    SessionPointer live = lookupTransfer(message.transferID);
    auto serve = [&]() -> bool {
        if (requestID == 0 || length < 1 || length > kDragMaximumRangeBytes || !live) return false;
        SessionPointer session = snapshot(live);
        if (!session->outgoing || !session->exactDrag || entryIndex >= session->entries.size()) return false;
        const ZVMacTransferEntry& entry = session->entries[entryIndex];
        if (entry.directory || offset > entry.size || !entry.sourcePath) return false;
        const uint64_t wanted = std::min<uint64_t>(length, entry.size - offset);
        int fd = ::open(entry.sourcePath->c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        // A kept buffer: the heads are written below and the read fills the rest, or the frame
        // is not sent.
        reply = encodeFileMessageFrame(Type::dragRangeData, message.transferID, kDragRangeDataHeadBytes + wanted, 0,
                                       ZVBufferPool::shared().take(head + wanted));
        if (!reply) {
            ::close(fd);
            return false;
        }
        uint8_t* data = reply->data() + head;
        size_t done = 0;
        while (done < wanted) {
            ssize_t got = ::pread(fd, data + done, wanted - done, off_t(offset + done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            done += size_t(got);
        }
        ::close(fd);
        if (done != wanted) {
            ZVBufferPool::shared().give(std::move(*reply));
            reply.reset();
            return false;
        }
        served = wanted;
        return true;
    };
    if (serve()) {
        status = 0;
        std::lock_guard<std::recursive_mutex> guard(lock_);
        {
            std::lock_guard<std::recursive_mutex> manifestGuard(manifestLock_);
            auto& entry = live->entries[entryIndex];
            entry.received = std::max<uint64_t>(entry.received, offset + served);
        }
        publishTransferState(live, ZVMacTransferState::transferring);
        settleDrop(live, true);
    } else {
        reply = encodeFileMessageFrame(Type::dragRangeData, message.transferID, kDragRangeDataHeadBytes);
        if (!reply) return false;
    }
    uint8_t* out = reply->data() + ZVFileMessage::headerBytes;
    storeLE64(out, requestID);
    storeLE32(out + 8, entryIndex);
    storeLE32(out + 12, status);
    storeLE64(out + 16, offset);
    storeLE32(out + 24, uint32_t(served));
    // The peer may ask for a few answers more than bulk data has room for in the channel's queue:
    // one that finds no room waits a moment for acknowledgements to free some, rather than
    // leaving the request to be repeated after the peer's retry time-out.
    if (roomFor_) {
        const auto deadline = std::chrono::steady_clock::now() + kAnswerRoomWait;
        while (!roomFor_(reply->size()) && std::chrono::steady_clock::now() < deadline) {
            auto context = currentTransferContext();
            if (context && context->cancelled()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return sendEncoded(std::move(*reply), ZVReliablePriority::bulk);
}

void ZVMacFileBridge::receiveDragResult(const ZVFileMessage& message) {
    const ZVBytes& payload = message.payload;
    if (message.type == Type::dragResult && payload.size() != kDragResultBytes) return;
    // A cancel answers an own drag-selection request the peer will not export.
    if (message.type == Type::dragExportCancel) takeRequestedDragSelection(message.transferID);
    std::unique_lock<std::recursive_mutex> held(lock_);
    const std::string key = transferKey(message.transferID);
    SessionPointer live = transfers.lookup(key).value_or(nullptr);
    if (live && snapshot(live)->exactDrag) {
        unregisterTransfer(key);
        bool completed = message.type == Type::dragResult && int32_t(loadLE32(payload.data())) >= 0 &&
                         loadLE32(payload.data() + 4) == 1;
        if (completed) {
            publishTransferState(live, ZVMacTransferState::completed);
        } else {
            uint32_t reason = message.type == Type::dragResult ? loadLE32(payload.data() + 8)
                                                                : decodeReasonPayload(payload);
            {
                std::lock_guard<std::recursive_mutex> manifestGuard(manifestLock_);
                live->peerReason = reason <= 1 ? uint32_t(ZVFileReason::unspecified) : reason;
            }
            publishTransferState(live, ZVMacTransferState::failed);
        }
    }
    discardIncomingDrag(message.transferID);
    deliverCompletedDrags(held);
}

void ZVMacFileBridge::settleDrop(const SessionPointer& live, bool reached) {
    std::function<void(bool)> settled;
    {
        std::lock_guard<std::recursive_mutex> guard(manifestLock_);
        settled = std::exchange(live->dropSettled, nullptr);
    }
    if (settled) settled(reached);
}

void ZVMacFileBridge::expireUnansweredDrops() {
    std::unique_lock<std::recursive_mutex> held(lock_, std::try_to_lock);
    if (!held.owns_lock()) return;  // a later tick looks again
    const uint64_t now = nowNanoseconds();
    for (const auto& live : transfers.snapshot()) {
        if (!live) continue;
        {
            std::lock_guard<std::recursive_mutex> guard(manifestLock_);
            if (!live->dropSettled || live->dropAnswerDeadline == 0 || now < live->dropAnswerDeadline) continue;
            live->reason = uint32_t(ZVFileReason::cancelled);
        }
        // Withdrawn, so that nothing lands after its source heard that the drop was not done.
        transfers.remove(transferKey(live->id));
        sendDragExportCancel(live->id, ZVFileReason::cancelled);
        publishTransferState(live, ZVMacTransferState::failed);
    }
}

bool ZVMacFileBridge::offerDragSession(const SessionPointer& session, int32_t x, int32_t y) {
    publishTransferState(session, ZVMacTransferState::offering);
    if (sendDragManifest(session, x, y)) {
        publishTransferState(session, ZVMacTransferState::transferring);
        return true;
    }
    unregisterTransfer(transferKey(session->id));
    publishTransferState(session, ZVMacTransferState::failed);
    return false;
}

}  // namespace corvessa
