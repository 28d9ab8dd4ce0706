// The receiving side of a drag: the manifest pages taken in, the items rebuilt one after another
// in a private staging folder from ranges asked of the exporter (at most 32 in flight), and the
// one dragResult that ends every drag once the application's drop has placed the staged items.
// The application is asked before any data whether items of the manifest's names could be placed
// at the point, so that a drop it cannot take is refused at once rather than after the bytes.
// Nothing is written outside the staging folder, and it is removed however the drag ends; a drag
// whose exporter stops answering for 30 s ends too, failed, so it never holds a transfer slot.
#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/LittleEndian.h"
#include "files/storage/ZVMacFileSystem.h"
#include "files/storage/ZVRootedDirectory.h"
#include "files/storage/ZVStorageError.h"
#include "files/storage/ZVRootedPaths.h"
#include "files/transfer/ZVMacDragMessages.h"
#include "files/transfer/ZVMacFileBridge.h"
#include "files/transfer/ZVMacFileControllerRefusalLog.h"
#include "platform/Collation.h"
#include "platform/Errno.h"

namespace corvessa {

namespace {

using Type = ZVFileMessageType;

constexpr uint64_t kUnixEpochFileTime = 116'444'736'000'000'000ULL;

ZVFileReason writingReason(int linuxErrno) {
    return transferReasonForErrno(platform::portableErrno(linuxErrno > 0 ? linuxErrno : EIO), true);
}

void removeQuietly(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

bool hasControlByte(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20) return true;
    return false;
}

// Makes the missing folders of a path below the drag's staging folder, each 0700 whatever the
// umask: what is staged is the user's alone, as an offer's staging is.
int createPrivateFolders(const std::string& path) {
    std::vector<std::string> missing;
    std::string at = path;
    struct stat status {};
    while (::lstat(at.c_str(), &status) != 0) {
        if (errno != ENOENT) return errno;
        missing.push_back(at);
        size_t slash = at.rfind('/');
        if (slash == std::string::npos || slash == 0) return ENOENT;
        at.resize(slash);
    }
    if (!S_ISDIR(status.st_mode)) return ENOTDIR;
    for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder) {
        if (::mkdir(folder->c_str(), 0700) != 0) return errno;
        platform::FileDescriptor made(::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!made.valid()) return errno;
        if (::fchmod(made.get(), 0700) != 0) return errno;
    }
    return 0;
}

// Synchronises and closes; the first error number, or 0.
int syncAndClose(int fd) {
    int error = ::fsync(fd) == 0 ? 0 : errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    return error;
}

std::string parentOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::vector<std::string> dragTopLevelNames(const std::vector<ZVMacTransferEntry>& entries) {
    std::vector<std::string> names;
    std::set<std::string> taken;
    for (const auto& entry : entries) {
        std::string component = entry.relativePath.substr(0, entry.relativePath.find('/'));
        if (taken.insert(component).second) names.push_back(std::move(component));
    }
    return names;
}

void ZVMacFileBridge::refuseDragExportBegin(const ZVFileMessage& message, ZVFileReason reason) const {
    sendDragFailure(message.transferID, reason);
    if (!onIncomingDragFailed) return;
    const ZVBytes& payload = message.payload;
    const bool headed = payload.size() >= kDragBeginHeadBytes;
    onIncomingDragFailed(headed ? int32_t(loadLE32(payload.data())) : 0, headed ? int32_t(loadLE32(payload.data() + 4)) : 0,
                         headed ? loadLE32(payload.data() + 16) : 0, reason);
}

void ZVMacFileBridge::sendDragFailure(ZVByteView transferID, ZVFileReason reason) const {
    sendPlain(Type::dragResult, transferID, encodeDragResultPayload(false, reason));
}

std::optional<ZVFileReason> ZVMacFileBridge::makeDragStaging(const std::string& name, ZVMacIncomingDrag& drag) const {
    try {
        auto root = ZVRootedDirectory::openAbsolutePath(stagingRoot_, true);
        if (::fchmod(root->descriptor(), 0700) != 0) return writingReason(errno);
        auto folder = root->makeDirectory(name);
        if (::fchmod(folder->descriptor(), 0700) != 0) return writingReason(errno);
        // Its own open description, so the lock is this drag's alone.
        auto hold = std::make_shared<platform::FileDescriptor>(
            ::openat(folder->descriptor(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!hold->valid()) return writingReason(errno);
        if (int error = platform::lockExclusive(hold->get())) return writingReason(error);
        drag.stagingHold = std::move(hold);
        return std::nullopt;
    } catch (const ZVPosixError& error) {
        return transferReasonForErrno(error.code(), true);
    }
}

void ZVMacFileBridge::runDragHandler(const std::function<void()>& handler) {
    std::unique_lock<std::recursive_mutex> held(lock_);
    handler();
    deliverCompletedDrags(held);
}

void ZVMacFileBridge::deliverCompletedDrags(std::unique_lock<std::recursive_mutex>& held) {
    // A check may finish its drag, or let it ask for ranges, so the lock is taken again after it.
    while (!completedIncomingDrags.empty() || !uncheckedIncomingDrags.empty()) {
        std::vector<ZVMacIncomingDragCompletion> completions;
        std::vector<ZVMacIncomingDrag::Pointer> unchecked;
        completions.swap(completedIncomingDrags);
        unchecked.swap(uncheckedIncomingDrags);
        held.unlock();
        for (const auto& completion : completions) completeIncomingDrag(completion);
        std::vector<ZVFileReason> answers;
        for (const auto& drag : unchecked) answers.push_back(dropCheck_(drag->x, drag->y, dragTopLevelNames(drag->entries)));
        held.lock();
        for (size_t i = 0; i < unchecked.size(); ++i) {
            const auto& drag = unchecked[i];
            // Discarded meanwhile (the exporter's cancel, a disconnect): nothing to answer.
            if (incomingDrags.lookup(transferKey(drag->id)).value_or(nullptr) != drag) continue;
            drag->lastProgressAt = nowNanoseconds();
            if (answers[i] == ZVFileReason::none) {
                advanceIncomingDrag(drag);
            } else {
                drag->refusedByCheck = true;
                finishIncomingDrag(drag, false, answers[i]);
            }
        }
    }
    held.unlock();
}

void ZVMacFileBridge::startIncomingDrag(const ZVMacIncomingDrag::Pointer& drag) {
    if (dropCheck_) {
        uncheckedIncomingDrags.push_back(drag);
    } else {
        advanceIncomingDrag(drag);
    }
}

void ZVMacFileBridge::receiveDragExportBegin(const ZVFileMessage& message) {
    const std::string key = transferKey(message.transferID);
    if (incomingDrags.contains(key)) return;
    if (role_ == ZVMacFileRole::controller && !takeRequestedDragSelection(message.transferID)) {
        // The controller takes an export only as the answer to a drag selection it asked for.
        ZVMacFileControllerRefusalLog::shared().report(Type::dragExportBegin);
        return refuseDragExportBegin(message, ZVFileReason::accessDenied);
    }
    if (registeredTransferCount() >= kMaximumRegisteredTransfers)
        return refuseDragExportBegin(message, ZVFileReason::busy);
    const ZVBytes& payload = message.payload;
    if (payload.size() < kDragBeginHeadBytes || loadLE32(payload.data() + 8) != 1 ||
        loadLE32(payload.data() + 12) != 1)
        return refuseDragExportBegin(message, ZVFileReason::protocol);
    const uint32_t expected = loadLE32(payload.data() + 16);
    if (expected < 1 || expected > kDragMaximumEntries ||
        loadLE32(payload.data() + 20) != payload.size() - kDragBeginHeadBytes)
        return refuseDragExportBegin(message, ZVFileReason::protocol);

    const std::string staging = stagingRoot_ + "/drag-" + key;
    removeQuietly(staging);
    auto drag = std::make_shared<ZVMacIncomingDrag>();
    if (auto refused = makeDragStaging("drag-" + key, *drag)) {
        removeQuietly(staging);
        return refuseDragExportBegin(message, *refused);
    }

    drag->id = message.transferID;
    drag->x = int32_t(loadLE32(payload.data()));
    drag->y = int32_t(loadLE32(payload.data() + 4));
    drag->expectedEntries = expected;
    drag->staging = staging;
    drag->lastProgressAt = nowNanoseconds();
    size_t at = kDragBeginHeadBytes;
    while (at < payload.size()) {
        size_t remaining = payload.size() - at;
        bool fits = remaining >= kDragEntryHeadBytes &&
                    remaining >= kDragEntryHeadBytes + loadLE16(payload.data() + at + 20);
        size_t length = fits ? kDragEntryHeadBytes + loadLE16(payload.data() + at + 20) : 0;
        if (!fits || !appendDragEntries(*drag, ZVByteView(payload.data() + at, length), 1)) {
            removeQuietly(staging);
            return refuseDragExportBegin(message, ZVFileReason::protocol);
        }
        at += length;
    }
    incomingDrags.insert(key, drag);
    if (drag->entries.size() == drag->expectedEntries) startIncomingDrag(drag);
}

bool ZVMacFileBridge::appendDragEntries(ZVMacIncomingDrag& drag, ZVByteView bytes, uint32_t count) const {
    if (count > drag.expectedEntries - drag.entries.size()) return false;
    size_t at = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (bytes.size() - at < kDragEntryHeadBytes) return false;
        const uint8_t* head = bytes.data() + at;
        const uint64_t size = loadLE64(head);
        const uint64_t modified = loadLE64(head + 8);
        const uint32_t attributes = loadLE32(head + 16);
        const size_t nameLength = loadLE16(head + 20);
        const bool folder = head[22] != 0;
        if (nameLength < 1 || head[23] != 0 || bytes.size() - at - kDragEntryHeadBytes < nameLength) return false;
        if (((attributes & kDragFolderAttribute) != 0) != folder || (folder && size != 0)) return false;
        // The engine's own limits, before anything is allocated for the entry.
        if (size > kMaximumEntryBytes || drag.chunks + transferChunkCount(size) > kMaximumTransferChunks) return false;
        std::string name(reinterpret_cast<const char*>(head + kDragEntryHeadBytes), nameLength);
        if (!platform::isValidUTF8(name)) return false;
        for (char& c : name)
            if (c == '\\') c = '/';
        if (!isValidRelativePath(name) || !resolveDestinationURL(name, drag.staging)) return false;
        // The same item twice would be written twice into one staged file.
        if (!drag.names.insert(name).second) return false;
        drag.entries.push_back(ZVMacTransferEntry::make(name, std::nullopt, size, modified, folder, ZVBytes(32, 0)));
        drag.chunks += transferChunkCount(size);
        at += kDragEntryHeadBytes + nameLength;
    }
    return at == bytes.size();
}

void ZVMacFileBridge::receiveDragManifestPage(const ZVFileMessage& message) {
    std::unique_lock<std::recursive_mutex> held(lock_);
    auto drag = incomingDrags.lookup(transferKey(message.transferID)).value_or(nullptr);
    if (drag) {
        const ZVBytes& payload = message.payload;
        bool valid = payload.size() >= kDragPageHeadBytes && loadLE32(payload.data()) == drag->nextPage &&
                     loadLE32(payload.data() + 8) != 0 && loadLE32(payload.data() + 4) == drag->entries.size() &&
                     loadLE32(payload.data() + 12) == payload.size() - kDragPageHeadBytes &&
                     appendDragEntries(*drag, ZVByteView(payload.data() + kDragPageHeadBytes,
                                                         payload.size() - kDragPageHeadBytes),
                                       loadLE32(payload.data() + 8));
        if (valid) {
            ++drag->nextPage;
            drag->lastProgressAt = nowNanoseconds();
        } else {
            finishIncomingDrag(drag, false, ZVFileReason::protocol);
        }
    }
    deliverCompletedDrags(held);
}

void ZVMacFileBridge::receiveDragManifestEnd(const ZVFileMessage& message) {
    std::unique_lock<std::recursive_mutex> held(lock_);
    auto drag = incomingDrags.lookup(transferKey(message.transferID)).value_or(nullptr);
    if (drag) {
        const ZVBytes& payload = message.payload;
        bool valid = payload.size() == 8 && loadLE32(payload.data()) == drag->nextPage &&
                     loadLE32(payload.data() + 4) == drag->expectedEntries &&
                     drag->entries.size() == drag->expectedEntries;
        if (valid) {
            startIncomingDrag(drag);
        } else {
            finishIncomingDrag(drag, false, ZVFileReason::protocol);
        }
    }
    deliverCompletedDrags(held);
}

void ZVMacFileBridge::advanceIncomingDrag(const ZVMacIncomingDrag::Pointer& drag) {
    ZVMacIncomingDrag& d = *drag;
    // Asks for the active file's next ranges, up to the limit in flight; false once the drag
    // failed.
    auto askForRanges = [&](const ZVMacTransferEntry& entry) {
        while (d.activeOffset < entry.size) {
            if (d.pendingRanges.size() >= kDragMaximumOutstandingRanges) return true;
            d.requestID = d.requestID == UINT64_MAX ? 1 : d.requestID + 1;
            const uint64_t request = d.requestID;
            const uint32_t length = uint32_t(std::min<uint64_t>(entry.size - d.activeOffset, kDragMaximumRangeBytes));
            d.pendingRanges[request] = ZVMacPendingDragRange{d.activeEntry, d.activeOffset, length};
            ZVBytes payload;
            appendLE64(payload, request);
            appendLE32(payload, uint32_t(d.activeEntry));
            appendLE32(payload, length);
            appendLE64(payload, d.activeOffset);
            // As bulk: control messages leave one at a time, each after the previous one's
            // acknowledgement, which would put a round trip between any two requests.
            if (!sendPlain(Type::dragRangeRequest, d.id, payload, ZVReliablePriority::bulk)) {
                d.pendingRanges.erase(request);
                finishIncomingDrag(drag, false, ZVFileReason::busy);
                return false;
            }
            d.activeOffset += length;
        }
        return true;
    };
    while (true) {
        if (d.activeEntry >= d.entries.size()) {
            if (d.pendingRanges.empty()) finishIncomingDrag(drag, true, ZVFileReason::none);
            return;
        }
        const ZVMacTransferEntry& entry = d.entries[d.activeEntry];
        // A file under way only needs its next ranges asked for: its path was checked when it
        // was started, and its data goes to the file opened then. The path is looked at again
        // to finish it.
        if (!entry.directory && d.activeOffset > 0) {
            if (!askForRanges(entry) || !d.pendingRanges.empty()) return;
        }
        auto protocolFailure = [&] { finishIncomingDrag(drag, false, ZVFileReason::protocol); };
        if (!isValidRelativePath(entry.relativePath)) return protocolFailure();
        if (d.staging.empty() || d.staging.size() > 4095 || d.staging[0] != '/' || hasControlByte(d.staging) ||
            !platform::isValidUTF8(d.staging))
            return protocolFailure();
        auto stagingFolder = filesystem_->canonicalExistingPath(d.staging);
        if (!stagingFolder || !isPathWithinRoot(*stagingFolder, filesystem_->filesystemRoot())) return protocolFailure();
        const std::string& s = *stagingFolder;
        std::string joined = standardizedPath((s == "/" ? "" : s) + "/" + entry.relativePath);
        if (!isPathWithinRoot(joined, s)) return protocolFailure();
        auto item = filesystem_->canonicalPathThroughExistingAncestor(joined);
        if (!item || !isPathWithinRoot(*item, s)) return protocolFailure();
        const std::string& path = *item;

        if (entry.directory) {
            if (!d.pendingRanges.empty()) return;
            if (int error = createPrivateFolders(path)) return finishIncomingDrag(drag, false, writingReason(error));
            ++d.activeEntry;
            d.activeOffset = 0;
            continue;
        }
        if (d.activeOffset == 0 && d.pendingRanges.empty() && !d.outputs.count(d.activeEntry)) {
            if (int error = createPrivateFolders(parentOf(path)))
                return finishIncomingDrag(drag, false, writingReason(error));
            struct stat status {};
            if (::lstat(path.c_str(), &status) != 0) {
                platform::FileDescriptor made(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
                if (!made.valid() || ::fchmod(made.get(), 0600) != 0)
                    return finishIncomingDrag(drag, false, writingReason(errno));
            }
        }
        if (!askForRanges(entry) || !d.pendingRanges.empty()) return;
        if (auto output = d.outputs.find(d.activeEntry); output != d.outputs.end()) {
            int fd = output->second;
            d.outputs.erase(output);
            int error = syncAndClose(fd);
            if (!error) error = d.flushes.error();
            if (error) return finishIncomingDrag(drag, false, writingReason(error));
        }
        if (entry.modifiedTime > kUnixEpochFileTime) {
            uint64_t since = entry.modifiedTime - kUnixEpochFileTime;
            struct timespec times[2];
            times[0].tv_sec = 0;
            times[0].tv_nsec = UTIME_OMIT;
            times[1].tv_sec = time_t(since / 10'000'000);
            times[1].tv_nsec = long(since % 10'000'000) * 100;
            ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);  // a failure keeps the creation time
        }
        ++d.activeEntry;
        d.activeOffset = 0;
    }
}

void ZVMacFileBridge::receiveDragRangeData(const ZVFileMessage& head, ZVByteView payload) {
    auto drag = incomingDrags.lookup(transferKey(head.transferID)).value_or(nullptr);
    if (!drag) return;
    std::optional<std::string> path;
    auto accepted = [&]() -> bool {
        if (payload.size() < kDragRangeDataHeadBytes) return false;
        const uint64_t request = loadLE64(payload.data());
        auto pending = drag->pendingRanges.find(request);
        if (pending == drag->pendingRanges.end() || loadLE32(payload.data() + 12) != 0 || request == 0) return false;
        const ZVMacPendingDragRange& range = pending->second;
        const uint32_t length = loadLE32(payload.data() + 24);
        if (loadLE32(payload.data() + 8) != range.entryIndex || loadLE64(payload.data() + 16) != range.offset ||
            length != range.bytes || payload.size() != kDragRangeDataHeadBytes + uint64_t(length))
            return false;
        if (range.entryIndex >= drag->entries.size()) return false;
        const ZVMacTransferEntry& entry = drag->entries[range.entryIndex];
        if (entry.directory || range.offset + length > entry.size) return false;
        // Written through the file opened, under the path checked then, for its first range.
        if (drag->outputs.count(range.entryIndex)) return true;
        path = resolveDestinationURL(entry.relativePath, drag->staging);
        return path.has_value();
    };
    if (!accepted()) {
        bool refusedByExporter = payload.size() >= 16 && loadLE32(payload.data() + 12) != 0;
        return finishIncomingDrag(drag, false, refusedByExporter ? ZVFileReason::unspecified : ZVFileReason::protocol);
    }
    const uint64_t request = loadLE64(payload.data());
    const ZVMacPendingDragRange range = drag->pendingRanges[request];
    int fd;
    if (auto output = drag->outputs.find(range.entryIndex); output != drag->outputs.end()) {
        fd = output->second;
    } else {
        fd = ::open(path->c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return finishIncomingDrag(drag, false, writingReason(errno));
        drag->outputs[range.entryIndex] = fd;
    }
    size_t done = 0;
    const uint8_t* data = payload.data() + kDragRangeDataHeadBytes;
    while (done < range.bytes) {
        ssize_t wrote = ::pwrite(fd, data + done, range.bytes - done, off_t(range.offset + done));
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return finishIncomingDrag(drag, false, writingReason(wrote < 0 ? errno : EIO));
        done += size_t(wrote);
    }
    drag->flushes.wrote(fd, range.bytes);
    drag->pendingRanges.erase(request);
    drag->lastProgressAt = nowNanoseconds();
    advanceIncomingDrag(drag);
}

void ZVMacFileBridge::expireStalledIncomingDrags() {
    std::unique_lock<std::recursive_mutex> held(lock_, std::try_to_lock);
    if (!held.owns_lock()) return;  // a later tick looks again
    const uint64_t now = nowNanoseconds();
    for (const auto& drag : incomingDrags.snapshot()) {
        // Failed as a drag whose range could not be read: the exporter is told, the staging goes.
        if (drag && now >= drag->lastProgressAt && now - drag->lastProgressAt > kDragStallNanoseconds)
            finishIncomingDrag(drag, false, ZVFileReason::unspecified);
    }
    deliverCompletedDrags(held);
}

void ZVMacFileBridge::finishIncomingDrag(const ZVMacIncomingDrag::Pointer& drag, bool success, ZVFileReason reason) {
    if (success) reason = ZVFileReason::none;
    for (auto& [index, fd] : drag->outputs) {
        int error = syncAndClose(fd);
        if (error && success) {
            success = false;
            reason = writingReason(error);
        }
    }
    drag->outputs.clear();
    if (success && drag->flushes.error()) {
        success = false;
        reason = writingReason(drag->flushes.error());
    }
    std::vector<std::string> roots;
    const std::vector<std::string> names = dragTopLevelNames(drag->entries);
    if (success) {
        auto canonicalStaging = filesystem_->canonicalExistingPath(drag->staging);
        for (const auto& component : names) {
            if (!isValidRelativePath(component) || !canonicalStaging) continue;
            const std::string& c = *canonicalStaging;
            std::string joined = standardizedPath((c == "/" ? "" : c) + "/" + component);
            if (!isPathWithinRoot(joined, c)) continue;
            auto form = filesystem_->canonicalPathThroughExistingAncestor(joined);
            if (form && isPathWithinRoot(*form, c)) roots.push_back(*form);
        }
    }
    incomingDrags.remove(transferKey(drag->id));
    if (success && roots.empty()) {
        success = false;
        reason = ZVFileReason::protocol;
    }
    completedIncomingDrags.push_back(ZVMacIncomingDragCompletion{drag->id, drag->x, drag->y, drag->staging,
                                                                 drag->stagingHold, std::move(roots), success, reason,
                                                                 names.size(), drag->refusedByCheck});
}

void ZVMacFileBridge::completeIncomingDrag(const ZVMacIncomingDragCompletion& completion) {
    bool success = completion.success;
    ZVFileReason reason = completion.reason;
    if (success) {
        // The application's drop tells of its own outcome.
        reason = drop_ ? drop_(completion.x, completion.y, completion.roots) : ZVFileReason::cancelled;
        success = reason == ZVFileReason::none;
    } else if (!completion.refusedByCheck && onIncomingDragFailed) {
        onIncomingDragFailed(completion.x, completion.y, completion.items, reason);
    }
    sendPlain(Type::dragResult, completion.id, encodeDragResultPayload(success, reason));
    removeQuietly(completion.staging);
}

void ZVMacFileBridge::discardIncomingDrag(ZVByteView transferID) {
    auto drag = incomingDrags.remove(transferKey(transferID));
    if (!drag || !*drag) return;
    for (auto& [index, fd] : (*drag)->outputs) ::close(fd);
    (*drag)->outputs.clear();
    removeQuietly((*drag)->staging);
}

void ZVMacFileBridge::discardAllIncomingDrags() {
    for (auto& [key, drag] : incomingDrags.takeAll()) {
        if (!drag) continue;
        for (auto& [index, fd] : drag->outputs) ::close(fd);
        drag->outputs.clear();
        removeQuietly(drag->staging);
    }
}

}  // namespace corvessa
