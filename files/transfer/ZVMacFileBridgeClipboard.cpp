// Clipboard file sets: announcing locally copied files to the peer (one clipboardFiles message
// ahead of an ordinary outgoing transfer), taking in the peer's announcements, and the retried
// cancellation of own offers that newer clipboard content superseded.
//
// These bridge members serve the clipboard exchange in files/clipboard; they stay here beside
// the rest of the bridge, and files/clipboard links files/transfer rather than the reverse: the
// sync's commit reaches announceClipboardFiles as a function.
#include <limits>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

#include "common/LittleEndian.h"
#include "files/storage/ZVMacFileRecords.h"
#include "files/storage/ZVMacFileSystem.h"
#include "files/storage/ZVRootedDirectory.h"
#include "files/storage/ZVRootedPaths.h"
#include "files/storage/ZVRootedRetirement.h"
#include "files/storage/ZVStorageError.h"
#include "files/transfer/ZVMacClipboardFilesPayload.h"
#include "files/transfer/ZVMacFileBridge.h"
#include "files/transfer/ZVMacFileControllerRefusalLog.h"
#include "files/transfer/ZVTransferID.h"
#include "platform/Crypto.h"
#include "platform/ThreadDictionary.h"

namespace corvessa {

namespace {

using Type = ZVFileMessageType;

// The executor coalesces work by this key, apart from the transfer's own sending work.
ZVBytes cancellationWorkKey(const ZVBytes& transferID) {
    static const char prefix[] = "clipboard-cancel";
    ZVBytes key(prefix, prefix + sizeof(prefix) - 1);
    key.insert(key.end(), transferID.begin(), transferID.end());
    return key;
}

std::string lastComponent(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The name of the set folder a destination is in sets, none unless it is a folder there.
std::optional<std::string> clipboardSetName(const ZVRootedDirectory& sets, const std::string& destination) {
    const std::string path = standardizedPath(destination);
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || path.substr(0, slash) != sets.path()) return std::nullopt;
    std::string name = path.substr(slash + 1);
    try {
        auto present = sets.entryIdentity(name);
        if (present && present->isDirectory()) return name;
    } catch (const std::exception&) {
        // A link or something else in the set's place: no set.
    }
    return std::nullopt;
}

}  // namespace

uint64_t ZVMacFileBridge::clipboardGeneration() const {
    std::lock_guard<std::mutex> guard(clipboardGenerationLock_);
    return clipboardGeneration_;
}

bool ZVMacFileBridge::announceClipboardFiles(const std::vector<std::string>& paths, const ClipboardCommit& commit) {
    std::optional<ZVBytes> cancel;
    bool announced = false;
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        announced = [&] {
            if (paths.empty() || paths.size() > kMaximumAnnouncedNames) return false;
            if (transfers.size() >= kMaximumRegisteredTransfers || !clipboardFiles_.hasRoomForOffer()) return false;
            SessionPointer session = makeSession(newTransferID(), true);
            session->sourceRoots = paths;
            session->retryPaths = paths;
            if (collectManifestEntries(*session, paths, true) != 0) return false;

            // The generation is used up from here on, whether or not the offer goes out.
            uint64_t generation;
            {
                std::lock_guard<std::mutex> generationGuard(clipboardGenerationLock_);
                if (clipboardGeneration_ == 0 || clipboardGeneration_ == std::numeric_limits<uint64_t>::max())
                    clipboardGeneration_ = 1;
                else
                    clipboardGeneration_ += 1;
                generation = clipboardGeneration_;
            }
            ZVMacClipboardFilesAnnouncement announcement;
            announcement.origin = clipboardOrigin_;
            announcement.generation = generation;
            announcement.transferID = session->id;
            announcement.destination = clipboardFilesDestination(clipboardOrigin_, generation);

            platform::Sha256 entries;
            for (const auto& path : paths) {
                std::string name = lastComponent(standardizedPath(path));
                if (path == "/" || !isAnnounceableClipboardName(name)) return false;
                struct stat status {};
                // A link among the copied items refuses the whole set.
                if (::lstat(path.c_str(), &status) != 0 || S_ISLNK(status.st_mode)) return false;
                bool directory = S_ISDIR(status.st_mode);
                uint64_t size = directory || status.st_size <= 0 ? 0 : uint64_t(status.st_size);
                ZVBytes fields;
                appendLE64(fields, size);
                appendLE64(fields, windowsFileTime(status.st_mtim.tv_sec, status.st_mtim.tv_nsec));
                entries.update({reinterpret_cast<const uint8_t*>(name.data()), name.size()});
                entries.update(fields);
                announcement.names.push_back(std::move(name));
            }
            auto digest = entries.finish();
            announcement.entryDigest.assign(digest.begin(), digest.end());
            auto payload = encodeClipboardFilesPayload(announcement);
            if (!payload) return false;

            return commit([&]() -> bool {
                if (!clipboardFiles_.hasRoomForOffer()) return false;
                if (!persistTransition(session, State::offeringManifest, "manifest", "clipboard-offer")) return false;
                {
                    std::lock_guard<std::recursive_mutex> manifestGuard(manifestLock_);
                    if (!registerSession(session)) return false;
                }
                if (!clipboardFiles_.beginOutgoing(session->id, snapshot(session)->peerIdentity)) {
                    cancel = session->id;
                    return false;
                }
                publishTransferState(session, ZVMacTransferState::offering);
                // An offer the peer never heard of is withdrawn, not reported as sent: the next
                // poll announces the same files under the next generation.
                // On the manifest's lane, so that the receiver has the set's folder before the
                // manifest that fills it: across lanes the manifest may be delivered first.
                auto wire = encodeFileMessage(Type::clipboardFiles, session->id, *payload);
                if (!wire || !sendEncoded(*wire, ZVReliablePriority::bulk) || !sendManifest(session)) {
                    cancel = session->id;
                    clipboardFiles_.finishOutgoing(session->id);
                    return false;
                }
                return true;
            });
        }();
    }
    if (cancel) cancelTransfer(*cancel);
    scheduleClipboardCancellationRetries();
    return announced;
}

bool ZVMacFileBridge::receiveClipboardFiles(const ZVFileMessage& message, const ZVMacClipboardAdmission& admission) {
    // A message that can never be taken in is consumed: held, it would block the control lane.
    auto announcement = decodeClipboardFilesPayload(message.payload, message.transferID);
    if (!announcement) return true;
    // A set lands in a folder of its own made for it in the clipboard folder, on either side: a
    // name outside it, or one that exists already, would let the peer write among files that
    // were there before.
    const auto components = splitRootedPathComponents(announcement->destination);
    const std::string_view prefix = kClipboardFolderPrefix;
    if (components.size() != 2 || components[0] != prefix.substr(0, prefix.size() - 1)) {
        if (role_ == ZVMacFileRole::controller) ZVMacFileControllerRefusalLog::shared().report(Type::clipboardFiles);
        return true;
    }
    try {
        if (transactionBoundary_) transactionBoundary_("clipboard-directory-open", receiveRoot_);
    } catch (...) {
        return false;
    }
    std::string folder;
    try {
        auto sets = ZVRootedDirectory::openAbsolutePath(receiveRoot_, true)->openChild(components[0], true);
        if (sets->entryIdentity(components[1])) return true;
        folder = sets->makeDirectory(components[1])->path();
    } catch (const ZVPosixError& error) {
        // Made by someone else meanwhile, or a link in its place: refused like an existing one.
        if (error.code() == ZVPosixCode::exists || error.code() == ZVPosixCode::loop) return true;
        return false;
    } catch (...) {
        return false;
    }
    const std::string key = transferKey(message.transferID);
    auto claim = [&]() -> bool {
        auto publication =
            clipboardFiles_.claimAnnouncement(announcement->origin, announcement->generation, admission);
        bool waiting = false;
        // At most one received set waits at a time; a set superseded meanwhile waits for none.
        if (publication) {
            clipboardFiles_.whileCurrent(*publication, [&] {
                for (const auto& [earlier, set] : pendingClipboards.takeAll())
                    if (!transfers.contains(earlier)) removeEmptyClipboardFolder(set.destination);
                pendingClipboards.insert(key, PendingClipboard{folder, announcement->names, *publication});
                waiting = true;
            });
        }
        if (!waiting) removeEmptyClipboardFolder(folder);
        return true;
    };
    if (auto context = currentTransferContext()) return context->publish(claim);
    return claim();
}

ZVRootedDirectory::Pointer ZVMacFileBridge::clipboardSetsFolder() const {
    // Opened without following a link anywhere on the way: a clipboard folder replaced by a link
    // (anyone who writes into the receive root can place one) would aim the removals below at
    // folders elsewhere.
    const std::string_view prefix = kClipboardFolderPrefix;
    try {
        return ZVRootedDirectory::openAbsolutePath(receiveRoot_, false)->openChild(prefix.substr(0, prefix.size() - 1),
                                                                                  false);
    } catch (const std::exception&) {
        return nullptr;
    }
}

bool ZVMacFileBridge::isClipboardSetDestination(const std::string& destination) const {
    auto sets = clipboardSetsFolder();
    return sets && clipboardSetName(*sets, destination);
}

void ZVMacFileBridge::removeEmptyClipboardFolder(const std::string& folder) const {
    auto sets = clipboardSetsFolder();
    if (!sets) return;
    auto name = clipboardSetName(*sets, folder);
    if (!name) return;
    // Only an empty folder goes; the clipboard folder too once nothing else is in it.
    try {
        auto present = sets->entryIdentity(*name);
        if (!present) return;
        sets->removeEmptyFolderUnflushed(*name, *present);
        sets->parent()->removeEmptyFolderUnflushed(*sets->component(), sets->identity());
    } catch (const std::exception&) {
        // Not empty, or changed meanwhile: left as it is.
    }
}

void ZVMacFileBridge::retireSupersededClipboardSets(std::vector<std::string> offered) {
    std::weak_ptr<ZVMacFileBridge> weak = weak_from_this();
    // Behind whatever file work is queued (a commit into a set among it); dropped while the
    // executor is inactive, when the next set or the next start does it.
    executor_->submitBarrier([weak, offered = std::move(offered)](const MacFileTransferContext& context) {
        auto bridge = weak.lock();
        if (!bridge) return true;
        platform::ThreadDictionary::Scoped scoped(bridge->contextKey(), context);
        std::lock_guard<std::recursive_mutex> guard(bridge->lock());
        bridge->removeClipboardSetsNotOffered(offered);
        return true;
    });
}

void ZVMacFileBridge::removeClipboardSetsNotOffered(const std::vector<std::string>& offered) {
    auto root = clipboardSetsFolder();
    if (!root) return;
    const std::string sets = root->path();
    // Written to now: a set waiting for its manifest, a transfer not yet committed.
    std::set<std::string> busy;
    auto noteBusy = [&](const std::string& destination) {
        if (auto folder = filesystem_->canonicalExistingPath(destination)) busy.insert(*folder);
    };
    for (const auto& clipboard : pendingClipboards.snapshot()) noteBusy(clipboard.destination);
    for (const auto& live : transfers.snapshot()) {
        if (!live) continue;
        auto session = snapshot(live);
        switch (session->durableState) {
            case State::awaitingVerifiedAck:
            case State::completed:
            case State::failed:
            case State::cancelled: break;
            default: noteBusy(session->destination);
        }
    }
    try {
        std::shared_ptr<ZVRootedRetirement> retirement;
        for (const std::string& name : root->listNames()) {
            if (name.rfind(".zelvane-", 0) == 0) continue;  // the removal's own folder
            const std::string folder = sets + "/" + name;
            if (busy.count(folder)) continue;
            bool named = false;
            for (const auto& path : offered) {
                auto canonical = filesystem_->canonicalExistingPath(path);
                named = named || isPathWithinRoot(canonical.value_or(path), folder);
            }
            if (named) continue;
            try {
                auto present = root->entryIdentity(name);
                if (!present || !present->isDirectory()) continue;
                if (!retirement) retirement = makeRetirement(root);
                retirement->retireEntry(root, name, *present, true);
            } catch (const std::exception&) {
                // Changed meanwhile or not removable now: a later set or start tries again.
            }
        }
    } catch (const std::exception&) {
    }
}

void ZVMacFileBridge::scheduleClipboardCancellationRetries() {
    std::weak_ptr<ZVMacFileBridge> weak = weak_from_this();
    for (const auto& offer : clipboardFiles_.cancellations()) {
        bool queued = executor_->submitWork(cancellationWorkKey(offer.id), 0, true,
                                            [weak, id = offer.id](const MacFileTransferContext& context) {
                                                auto bridge = weak.lock();
                                                return !bridge || bridge->clipboardCancellationRetryWork(context, id);
                                            });
        if (!queued) break;  // the executor is inactive or full: the next tick tries again
    }
}

bool ZVMacFileBridge::clipboardCancellationRetryWork(const MacFileTransferContext& context, const ZVBytes& id) {
    platform::ThreadDictionary::Scoped scoped(contextKey_, context);
    if (context.cancelled()) return false;
    auto peer = clipboardFiles_.cancellationPeer(id);
    if (!peer) return false;
    const std::string current = peerIdentity();

    if (*peer != current) {
        // Offered to an earlier peer: its stored checkpoint records the cancellation instead,
        // tried at most once a second and given up once nothing was stored for 30 s.
        uint64_t now = clock_();
        if (!clipboardFiles_.deferJournalAttempt(id, now)) return false;
        switch (journal_->markClipboardCancelled(*peer, id)) {
            case 0: clipboardFiles_.dropCancellation(id); return true;
            case 1: return clipboardFiles_.noteJournalMissing(id, true, now);
            default: clipboardFiles_.noteJournalMissing(id, false, now); return false;
        }
    }

    if (auto retry = clipboardFiles_.cancellationRetry(id)) {
        if (retry->peer != current || !sendEncoded(retry->wire, ZVReliablePriority::control)) return false;
        clipboardFiles_.dropCancellation(id);
        return true;
    }

    if (auto live = transfers.lookup(transferKey(id)).value_or(nullptr)) {
        if (cancelTransfer(id)) {
            clipboardFiles_.dropCancellation(id);
            return true;
        }
        auto session = snapshot(live);
        if (session->durableState == State::cancelled) {
            if (auto wire = encodeFileMessage(Type::cancel, id, encodeReasonPayload(session->reason)))
                clipboardFiles_.setCancellationRetry(id, session->peerIdentity, *wire);
        }
        return false;
    }

    const std::string key = transferKey(id);
    SessionPointer ended;
    if (auto record = retryRecords.lookup(key)) ended = record->transfer;
    if (!ended) ended = receipts.lookup(key).value_or(nullptr);
    if (!ended) return false;
    auto session = snapshot(ended);
    if (session->peerIdentity != current || session->sessionEpoch != sessionEpoch()) return false;
    bool finished = false;
    if (session->durableState == State::cancelled)
        finished = replayPendingAction(ended);
    else
        finished = session->durableState == State::completed || session->durableState == State::failed;
    if (!finished) return false;
    clipboardFiles_.dropCancellation(id);
    return true;
}

}  // namespace corvessa
