// Drags leaving the remote screen. The controller asks under a new ID which items the host is
// dragging and remembers the ID (the last eight at most), so that it takes an export only as the
// answer to its own question. The host answers from the selection its drag-pasteboard monitor
// published for the current gesture, only while the guest still holds the press that began it
// and the drag's source still offers it, or parks the request for 750 ms until one arrives; a
// parked request is refused when it expires or finds the export failing, and replaced by a newer
// one unanswered. Refusals are export cancels, which go under the same grant bit as the export.
#include <limits>

#include "common/LittleEndian.h"
#include "files/storage/ZVMacFileSystem.h"
#include "files/storage/ZVRootedPaths.h"
#include "files/transfer/ZVMacDragMessages.h"
#include "files/transfer/ZVMacFileBridge.h"
#include "files/transfer/ZVTransferID.h"
#include "platform/FileSystem.h"
#include "platform/Collation.h"

namespace corvessa {

namespace {

using Type = ZVFileMessageType;

constexpr size_t kDragSelectionRequestBytes = 12;
constexpr size_t kMaximumSelectionPathBytes = 4095;

bool isPlausibleSelectionPath(const std::string& path) {
    if (path.empty() || path.size() > kMaximumSelectionPathBytes || path[0] != '/') return false;
    for (unsigned char c : path)
        if (c < 0x20) return false;
    return platform::isValidUTF8(path);
}

}  // namespace

bool ZVMacFileBridge::requestDragSelection(int32_t x, int32_t y) {
    ZVBytes payload;
    appendLE32(payload, uint32_t(x));
    appendLE32(payload, uint32_t(y));
    appendLE32(payload, 1);
    const ZVBytes id = newTransferID();
    const std::string key = transferKey(id);
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        requestedDragSelections.push_back(key);
        if (requestedDragSelections.size() > kMaximumRequestedDragSelections)
            requestedDragSelections.erase(requestedDragSelections.begin());
    }
    if (sendPlain(Type::dragSelectionRequest, id, payload)) return true;
    std::lock_guard<std::recursive_mutex> guard(lock_);
    std::erase(requestedDragSelections, key);
    return false;
}

bool ZVMacFileBridge::takeRequestedDragSelection(ZVByteView transferID) {
    const std::string key = transferKey(transferID);
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return std::erase(requestedDragSelections, key) != 0;
}

std::vector<std::string> ZVMacFileBridge::requestedDragSelectionKeys() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return requestedDragSelections;
}

std::optional<ZVMacFileBridge::PendingDragSelection> ZVMacFileBridge::parkedDragSelection() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return pendingDragSelection;
}

void ZVMacFileBridge::receiveDragSelectionRequest(const ZVFileMessage& message) {
    const ZVBytes& payload = message.payload;
    if (payload.size() != kDragSelectionRequestBytes || loadLE32(payload.data() + 8) != 1) {
        sendDragExportCancel(message.transferID, ZVFileReason::protocol);
        return;
    }
    // A repeated request for an export already under way was answered: nothing more to say.
    if (auto running = transfers.lookup(transferKey(message.transferID))) {
        SessionPointer session = snapshot(*running);
        if (session->outgoing && session->exactDrag) return;
    }
    const int32_t x = int32_t(loadLE32(payload.data()));
    const int32_t y = int32_t(loadLE32(payload.data() + 4));
    const uint64_t now = nowNanoseconds();
    const uint64_t deadline = now > std::numeric_limits<uint64_t>::max() - kDragSelectionParkNanoseconds
                                  ? std::numeric_limits<uint64_t>::max()
                                  : now + kDragSelectionParkNanoseconds;
    uint64_t gesture = 0;
    bool held = false;
    {
        std::lock_guard<std::mutex> guard(dragGestureLock);
        gesture = dragGesture;
        held = dragButtonHeld || (dragReleasedAt != 0 && now >= dragReleasedAt &&
                                  now - dragReleasedAt <= kDragSelectionParkNanoseconds);
    }
    auto report = [&] {
        if (!onDragSelectionRequest) return;
        deliverToOwner([&] { onDragSelectionRequest(message.transferID, payload.size()); });
    };
    // Only a drag still in progress: its press held, its selection not given up since.
    if (held && !dragSelection.empty() && dragSelectionGesture == gesture) {
        report();
        exportDragSelection(message.transferID, x, y, dragSelection);
        return;
    }
    // One request waits at a time: a newer one takes the parked one's place, unanswered and
    // unreported, so a flood of requests costs one answer and one report.
    if (!pendingDragSelection) report();
    pendingDragSelection = PendingDragSelection{message.transferID, x, y, deadline};
}

bool ZVMacFileBridge::exportDragSelection(ZVByteView transferID, int32_t x, int32_t y,
                                          const std::vector<std::string>& paths) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (paths.empty() || paths.size() > kDragMaximumPaths || transfers.contains(transferKey(transferID))) {
        sendDragExportCancel(transferID, ZVFileReason::protocol);
        return false;
    }
    if (registeredTransferCount() >= kMaximumRegisteredTransfers) {
        sendDragExportCancel(transferID, ZVFileReason::busy);
        return false;
    }
    SessionPointer session = makeSession(ZVBytes(transferID.begin(), transferID.end()), true);
    session->sourceRoots = paths;
    session->exactDrag = true;
    bool registered = collectManifestEntries(*session, paths, false) == 0;
    if (registered) {
        std::lock_guard<std::recursive_mutex> manifestGuard(manifestLock_);
        registered = registerSession(session);
    }
    if (!registered) {
        sendDragExportCancel(transferID, ZVFileReason::unspecified);
        return false;
    }
    if (offerDragSession(session, x, y)) return true;
    sendDragExportCancel(transferID, ZVFileReason::unspecified);
    return false;
}

bool ZVMacFileBridge::updateDragSelection(const std::vector<std::string>& paths,
                                          const std::function<bool()>& stillCurrent) {
    uint64_t gesture = 0;
    bool pressHeld = false;
    {
        std::lock_guard<std::mutex> guard(dragGestureLock);
        if (paths.empty()) {
            ++dragGesture;
            dragButtonHeld = true;
            dragReleasedAt = 0;
            return true;
        }
        gesture = dragGesture;
        const uint64_t now = nowNanoseconds();
        pressHeld = dragButtonHeld || (dragReleasedAt != 0 && now >= dragReleasedAt &&
                                       now - dragReleasedAt <= kDragSelectionParkNanoseconds);
    }
    if (stillCurrent && !stillCurrent()) return false;
    std::unique_lock<std::recursive_mutex> held(lock_);
    bool result = [&] {
        if (paths.size() > kDragMaximumPaths) return false;
        std::vector<std::string> resolvedPaths;
        resolvedPaths.reserve(paths.size());
        for (const auto& path : paths) {
            if (!isPlausibleSelectionPath(path)) return false;
            std::string resolved;
            if (platform::resolveExistingPath(standardizedPath(path), resolved) != 0) return false;
            if (!isPathWithinRoot(resolved, filesystem_->filesystemRoot())) return false;
            resolvedPaths.push_back(std::move(resolved));
        }
        dragSelection = std::move(resolvedPaths);
        dragSelectionGesture = gesture;
        dragSelectionUpdatedAt = nowNanoseconds();
        if (pressHeld && pendingDragSelection && pendingDragSelection->deadline >= dragSelectionUpdatedAt) {
            PendingDragSelection parked = std::move(*pendingDragSelection);
            pendingDragSelection.reset();
            return exportDragSelection(parked.id, parked.x, parked.y, dragSelection);
        }
        return true;
    }();
    deliverCompletedDrags(held);
    return result;
}

void ZVMacFileBridge::endDragGesture(bool now) {
    const uint64_t at = nowNanoseconds();
    std::lock_guard<std::mutex> guard(dragGestureLock);
    if (now || !dragButtonHeld) {
        ++dragGesture;
        dragReleasedAt = 0;
    } else {
        dragReleasedAt = at == 0 ? 1 : at;
    }
    dragButtonHeld = false;
}

void ZVMacFileBridge::withdrawDragSelection() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    dragSelection.clear();
}

void ZVMacFileBridge::expireDragSelectionRequest() {
    std::unique_lock<std::recursive_mutex> held(lock_, std::try_to_lock);
    if (!held.owns_lock()) return;  // a later tick looks again
    if (!pendingDragSelection || pendingDragSelection->deadline >= nowNanoseconds()) return;
    ZVBytes id = std::move(pendingDragSelection->id);
    pendingDragSelection.reset();
    sendDragExportCancel(id, ZVFileReason::unspecified);
}

}  // namespace corvessa
