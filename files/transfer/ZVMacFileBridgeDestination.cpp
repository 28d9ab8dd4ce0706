// The receiver's decision on a complete manifest: open the destination, record what exists
// there now, find top-level items that already exist, check that every target can be written
// and that the disk has room, and accept. Nothing is written but the destination folder itself
// when it is missing.
#include <algorithm>
#include <cerrno>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/LittleEndian.h"
#include "files/storage/ZVMacFileSystem.h"
#include "files/storage/ZVMacTransferJournal.h"
#include "files/storage/ZVRootedPaths.h"
#include "files/storage/ZVStorageError.h"
#include "files/transfer/ZVMacFileBridge.h"
#include "files/transfer/ZVMacTransferManifest.h"
#include "platform/Errno.h"
#include "platform/Uuid.h"

namespace corvessa {

namespace {

using Type = ZVFileMessageType;

constexpr int32_t kEACCES = 13, kEEXIST = 17, kEINVAL = 22, kENOSPC = 28;
constexpr uint32_t kDeriveReason = 14;

bool exists(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0;
}

std::string dropLastComponent(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

// Up from the path until something exists there (or less than two characters are left).
std::string nearestExistingAncestorPath(std::string path) {
    while (!exists(path) && path.size() >= 2) path = dropLastComponent(path);
    return path;
}

// The reason of a failure of the rooted layer while the destination is opened or recorded.
uint32_t destinationReason(int32_t error) {
    switch (error) {
        case 100: return uint32_t(ZVFileReason::protocol);
        case 94: return uint32_t(ZVFileReason::verifyFailed);
        case 20: return uint32_t(ZVFileReason::alreadyExists);  // a file where a folder must be
        case 60: return uint32_t(ZVFileReason::busy);
        default: {
            ZVFileReason reason = fileReasonForErrno(error, true);
            return reason == ZVFileReason::none ? uint32_t(ZVFileReason::unspecified) : uint32_t(reason);
        }
    }
}

std::string lowercased(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return text;
}

bool isAtOrBelow(const std::string& path, const std::string& base) {
    return path == base || (path.size() > base.size() && path.compare(0, base.size(), base) == 0 && path[base.size()] == '/');
}

}  // namespace

std::optional<std::string> ZVMacFileBridge::resolveDestinationURL(const std::string& relativePath,
                                                                  const std::string& root) const {
    if (!isValidRelativePath(relativePath)) return std::nullopt;
    auto canonicalRoot = filesystem_->canonicalExistingPath(root);
    if (!canonicalRoot) return std::nullopt;
    std::string joined = standardizedPath((*canonicalRoot == "/" ? "" : *canonicalRoot) + "/" + relativePath);
    if (!isPathWithinRoot(joined, *canonicalRoot)) return std::nullopt;
    auto resolved = filesystem_->canonicalPathThroughExistingAncestor(joined);
    if (!resolved || !isPathWithinRoot(*resolved, *canonicalRoot)) return std::nullopt;
    return resolved;
}

std::vector<ZVRootedApproval> ZVMacFileBridge::makeApprovals(const ZVRootedDirectory& destination,
                                                             const std::vector<std::string>& paths) const {
    std::vector<ZVRootedApproval> approvals;
    std::set<std::string> seen;
    for (const auto& path : paths) {
        std::string prefix;
        for (const auto& component : splitRootedPathComponents(path)) {
            prefix += (prefix.empty() ? "" : "/") + component;
            if (!seen.insert(prefix).second) continue;
            approvals.push_back(ZVRootedApproval{prefix, destination.identityAtRelativePath(prefix)});
        }
    }
    return approvals;
}

bool ZVMacFileBridge::evaluateIncomingTransfer(const SessionPointer& live) {
    SessionPointer draft = snapshot(live);
    if (draft->outgoing || int64_t(draft->entries.size()) != draft->expectedEntries ||
        (draft->durableState != State::awaitingAccept && draft->durableState != State::awaitingConflict))
        return false;
    if (!isValidJournalScope(draft->peerIdentity) || !platform::parseUuid(draft->sessionEpoch) ||
        draft->peerIdentity != peerIdentity() || draft->controlEpoch != sessionEpoch()) {
        rejectTransfer(live, kEACCES, uint32_t(ZVFileReason::unspecified));
        return true;
    }
    auto fail = [&](int32_t code, uint32_t reason) {
        rejectTransfer(live, code, reason);
        return true;
    };

    try {
        if (!draft->rootedDestination) {
            draft->rootedDestination = ZVRootedDirectory::openAbsolutePath(draft->destination, true);
            draft->rootIdentity = draft->rootedDestination->identity();
        }
        if (draft->destinationApprovals.empty()) {
            std::vector<std::string> paths;
            for (const auto& entry : draft->entries)
                if (!entry.skipped()) paths.push_back(entry.relativePath);
            draft->destinationApprovals = makeApprovals(*draft->rootedDestination, paths);
        }
    } catch (const ZVPosixError& error) {
        return fail(error.code(), destinationReason(error.code()));
    }

    // Top-level items that already exist at the destination.
    for (size_t i = 0; i < draft->entries.size(); ++i) {
        const auto index = int64_t(i);
        const std::string relativePath = draft->entries[i].relativePath;
        if (draft->conflictResolved.count(index) || draft->skippedEntries.count(index) ||
            relativePath.find('/') != std::string::npos)
            continue;
        auto target = resolveDestinationURL(relativePath, draft->destination);
        if (!target) return fail(kEINVAL, uint32_t(ZVFileReason::notWritable));
        if (!exists(*target)) {
            draft->conflictResolved.insert(index);
            continue;
        }
        if (role_ == ZVMacFileRole::controller || isClipboardSetDestination(draft->destination)) {
            // The controller keeps both without asking anybody; so does either side in a
            // clipboard set's folder, where nothing is overwritten whatever the sender says.
            if (!applyConflictDecision(*draft, index, ZVMacFileConflictDecision::keepBoth))
                return fail(kEEXIST, uint32_t(ZVFileReason::alreadyExists));
            continue;
        }
        if (draft->applyAllConflict == ZVMacFileConflictDecision::replace ||
            draft->applyAllConflict == ZVMacFileConflictDecision::keepBoth) {
            if (!applyConflictDecision(*draft, index, *draft->applyAllConflict)) return false;
            continue;
        }
        // The sender decides, entry by entry (a skip for all is still asked, so the sender marks
        // each skipped entry too).
        draft->waitingConflictIndex = index;
        if (target->empty() || target->size() >= 65536) return fail(kEINVAL, kDeriveReason);
        ZVBytes payload;
        appendLE32(payload, uint32_t(index));
        appendLE16(payload, uint16_t(target->size()));
        payload.insert(payload.end(), target->begin(), target->end());
        if (!persistDurable(live, Transition{State::awaitingConflict, "conflict", "conflict:" + std::to_string(index)},
                            [&](Session& next) { Session::copyDurableState(*draft, next); }))
            return false;
        ZVFileMessage conflict;
        conflict.type = Type::conflict;
        conflict.sequence = uint32_t(index);
        conflict.transferID = draft->id;
        conflict.payload = std::move(payload);
        return sendMessage(conflict, ZVReliablePriority::control);
    }

    if (int32_t error = checkDestinationWritable(*draft))
        return fail(error, uint32_t(transferReasonForErrno(error, true)));
    uint64_t total = 0;
    for (const auto& entry : draft->entries) {
        if (entry.directory || entry.skipped()) continue;
        total = total > UINT64_MAX - entry.size ? UINT64_MAX : total + entry.size;
    }
    if (!reserveSpaceForTransfer(*draft, total)) return fail(kENOSPC, uint32_t(ZVFileReason::diskFull));
    draft->accepted = true;
    if (!persistDurable(live, Transition{State::transferring, "accept", "accept"},
                        [&](Session& next) { Session::copyDurableState(*draft, next); }))
        return false;
    return sendPlain(Type::accept, draft->id, {});
}

int32_t ZVMacFileBridge::checkDestinationWritable(const Session& session) const {
    std::set<std::string> examined;
    auto examine = [&](const std::string& path) -> int32_t {
        if (!examined.insert(path).second) return 0;
        struct stat status {};
        if (::lstat(path.c_str(), &status) == 0 && !S_ISDIR(status.st_mode)) return kEEXIST;
        if (::faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
            return errno == 0 ? kEACCES : platform::portableErrno(errno);
        return 0;
    };
    if (int32_t error = examine(nearestExistingAncestorPath(session.destination))) return error;

    for (const auto& entry : session.entries) {
        if (entry.skipped()) continue;
        if (!isValidRelativePath(entry.relativePath) || !isValidLocalAbsolutePath(session.destination))
            return kEACCES;
        std::string base;
        if (platform::resolveExistingPath(standardizedPath(session.destination), base) != 0 ||
            !isPathWithinRoot(base, filesystem_->filesystemRoot()))
            return kEACCES;
        std::string target = standardizedPath((base == "/" ? "" : base) + "/" + entry.relativePath);
        auto resolved = filesystem_->canonicalPathThroughExistingAncestor(target);
        if (!isPathWithinRoot(target, base) || !resolved || !isPathWithinRoot(*resolved, base)) return kEACCES;
        struct stat status {};
        if (::lstat(target.c_str(), &status) == 0) {
            if (S_ISLNK(status.st_mode)) return kEEXIST;
            if (S_ISDIR(status.st_mode) != entry.directory) return kEEXIST;
            if (entry.directory) continue;
        }
        if (int32_t error = examine(nearestExistingAncestorPath(dropLastComponent(target)))) return error;
    }
    return 0;
}

// --- keep both, replace, skip ----------------------------------------------------------------------

std::optional<std::string> ZVMacFileBridge::keepBothName(const std::string& relativePath,
                                                         const std::string& destination,
                                                         const std::set<std::string>& takenNames) const {
    // The extension is what follows the last "." of the last component when that "." is neither
    // its first nor its last character: "a.tar.gz" keeps ".gz", ".bashrc" and "notes." none.
    size_t slash = relativePath.rfind('/');
    size_t componentStart = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = relativePath.rfind('.');
    std::string base = relativePath, extension;
    if (dot != std::string::npos && dot > componentStart && dot + 1 < relativePath.size()) {
        base = relativePath.substr(0, dot);
        extension = relativePath.substr(dot + 1);
    }
    for (int n = 2; n <= 10'000; ++n) {
        std::string candidate = base + " (" + std::to_string(n) + ")" + (extension.empty() ? "" : "." + extension);
        if (takenNames.count(lowercased(candidate))) continue;
        if (!isValidRelativePath(candidate)) return std::nullopt;
        auto resolved = resolveDestinationURL(candidate, destination);
        if (!resolved) return std::nullopt;
        struct stat status {};
        // A dangling link is taken too: nothing may stand at the new name.
        if (::lstat(resolved->c_str(), &status) != 0) return candidate;
    }
    return std::nullopt;
}

bool ZVMacFileBridge::applyConflictDecision(Session& draft, int64_t entryIndex,
                                            ZVMacFileConflictDecision decision) const {
    if (entryIndex < 0 || size_t(entryIndex) >= draft.entries.size()) return false;
    switch (decision) {
        case ZVMacFileConflictDecision::cancel: return false;
        case ZVMacFileConflictDecision::replace:
            draft.conflictResolved.insert(entryIndex);
            return true;
        case ZVMacFileConflictDecision::skip:
            draft.skipEntry(size_t(entryIndex));
            draft.conflictResolved.insert(entryIndex);
            return true;
        case ZVMacFileConflictDecision::keepBoth: break;
    }
    const std::string old = draft.entries[size_t(entryIndex)].relativePath;
    std::set<std::string> taken;
    for (size_t i = 0; i < draft.entries.size(); ++i)
        if (int64_t(i) != entryIndex) taken.insert(lowercased(relativePathFirstComponent(draft.entries[i].relativePath)));
    auto renamed = keepBothName(old, draft.destination, taken);
    if (!renamed) return false;
    for (auto& entry : draft.entries)
        if (isAtOrBelow(entry.relativePath, old)) entry.relativePath = *renamed + entry.relativePath.substr(old.size());
    if (!draft.rootedDestination) return false;
    std::erase_if(draft.destinationApprovals, [&](const ZVRootedApproval& approval) { return isAtOrBelow(approval.path, old); });
    std::vector<std::string> paths;
    for (const auto& entry : draft.entries)
        if (isAtOrBelow(entry.relativePath, *renamed)) paths.push_back(entry.relativePath);
    try {
        auto approvals = makeApprovals(*draft.rootedDestination, paths);
        draft.destinationApprovals.insert(draft.destinationApprovals.end(), approvals.begin(), approvals.end());
    } catch (const ZVPosixError&) {
        return false;
    }
    draft.conflictResolved.insert(entryIndex);
    return true;
}

}  // namespace corvessa
