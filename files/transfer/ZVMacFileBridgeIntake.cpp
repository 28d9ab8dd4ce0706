// The receiving end of an offer: each manifest message is checked, the first one creates the
// transfer and its private staging folder, every entry is recorded before it counts (the last
// one's record, flushed, holds them all), and the last one hands the transfer to the
// destination checks. Nothing is written outside the staging root here.
#include <sys/stat.h>

#include <cerrno>

#include "common/LittleEndian.h"
#include "files/storage/ZVRootedPaths.h"
#include "files/storage/ZVStorageError.h"
#include "files/transfer/ZVMacFileBridge.h"
#include "files/transfer/ZVMacFileControllerRefusalLog.h"
#include "files/transfer/ZVMacReceivablePaths.h"
#include "files/transfer/ZVMacTransferCheckpoint.h"
#include "files/transfer/ZVMacTransferManifest.h"
#include "platform/Collation.h"
#include "platform/Errno.h"

namespace corvessa {

namespace {

using Type = ZVFileMessageType;

constexpr size_t kFixedPayloadBytes = 60;
constexpr uint32_t kFirst = 0x01, kLast = 0x02, kDestination = 0x08, kMove = 0x10, kFetchID = 0x20;
constexpr uint32_t kHighestFlags = 63;
constexpr int32_t kEFBIG = 27;
constexpr int32_t kEPROTO = 100;
// Top-level names the commit and retirement folders of a destination use.
constexpr std::string_view kReservedPrefix = ".zelvane-";

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

std::string parentOf(const std::string& relativePath) {
    size_t slash = relativePath.rfind('/');
    return slash == std::string::npos ? std::string() : relativePath.substr(0, slash);
}

// A well-formed destination that is not there (the folder went while the sender chose it) is
// no fault of the sender's program: it hears that the folder no longer exists. Anything else
// that fails the canonical form stays a protocol refusal.
ZVFileReason absentDestinationReason(const ZVMacFileSystemAccess& filesystem, const std::string& destination) {
    return filesystem.isAbsent(destination) ? ZVFileReason::notFound : ZVFileReason::protocol;
}

}  // namespace

bool ZVMacFileBridge::receiveManifest(const ZVFileMessage& message) {
    const ZVBytes& payload = message.payload;
    const uint32_t flags = message.flags;
    std::optional<PendingFetch> fetch;
    auto refuse = [&](ZVFileReason reason, const SessionPointer& created = nullptr) {
        rejectIncomingManifest(reason, created, fetch, message);
        return true;
    };

    // 1. Shape.
    if (payload.size() < kFixedPayloadBytes) return refuse(ZVFileReason::protocol);
    const uint32_t index = loadLE32(payload.data());
    const uint32_t count = loadLE32(payload.data() + 4);
    const uint64_t size = loadLE64(payload.data() + 8);
    const uint64_t modifiedTime = loadLE64(payload.data() + 16);
    const uint16_t nameLength = loadLE16(payload.data() + 24);
    const uint8_t directoryByte = payload[26];
    const uint8_t reserved = payload[27];
    const size_t end = payload.size() - ((flags & kFetchID) ? 16 : 0);
    if (count == 0 || count > kMaximumTransferEntries || index >= count || end < kFixedPayloadBytes + nameLength ||
        directoryByte > 1 || (directoryByte != 0 && size != 0) || reserved != 0 || message.sequence != index ||
        flags > kHighestFlags || ((flags & kFetchID) && !(flags & kFirst)))
        return refuse(ZVFileReason::protocol);
    const std::string name(payload.begin() + kFixedPayloadBytes, payload.begin() + ptrdiff_t(kFixedPayloadBytes + nameLength));
    if (!platform::isValidUTF8(name) || !isValidRelativePath(name)) return refuse(ZVFileReason::protocol);
    // The destination keeps its commit and retirement folders under these names.
    if (startsWith(relativePathFirstComponent(name), kReservedPrefix)) return refuse(ZVFileReason::protocol);
    const ZVByteView fields = ZVByteView(payload).first(end);
    const bool last = index + 1 == count;

    // 2-4. Repeats of a finished or a live transfer.
    const std::string key = transferKey(message.transferID);
    auto encoded = message.encode();
    if (auto receipt = receipts.lookup(key)) {
        auto finished = snapshot(*receipt);
        if (!finished->outgoing && index < finished->manifestPrefix.size() && encoded &&
            *encoded == finished->manifestPrefix[index])
            return (flags & kLast) ? replayPendingAction(*receipt) : true;
        sendRejectForMessage(uint32_t(ZVFileReason::protocol), message);
        return true;
    }
    if (auto live = transfers.lookup(key)) {
        // Read in place: a copy of a long manifest for each of its entries costs its square.
        bool taken = false, repeat = false;
        {
            std::lock_guard<std::recursive_mutex> guard(manifestLock_);
            const Session& current = **live;
            taken = index < current.manifestPrefix.size();
            repeat = taken && !current.outgoing && encoded && *encoded == current.manifestPrefix[index];
        }
        if (taken) {
            if (repeat) return (flags & kLast) ? replayPendingAction(*live) : true;
            return refuse(ZVFileReason::protocol);
        }
    }

    // 5. A manifest that answers this side's fetch request.
    std::string fetchKey;
    if (auto fetchID = message.manifestFetchID()) {
        fetchKey = transferKey(*fetchID);
        if (auto pending = pendingFetches.lookup(fetchKey)) {
            if (pending->cancelled) {
                pendingFetches.remove(fetchKey);
                sendRejectForMessage(uint32_t(ZVFileReason::cancelled), message);
                return true;
            }
            fetch = std::move(pending);
        }
    }

    // 6-8. Who may start a transfer, and the new transfer with its staging folder.
    SessionPointer session;
    SessionPointer created;
    if (!(flags & kFirst)) {
        session = transfers.lookup(key).value_or(nullptr);
        if (!session) return refuse(ZVFileReason::protocol);
    } else {
        // The controller takes only what it asked for; so does the host unless the session gives
        // the controller the file panel's access to it: a clipboard set it was announced, or the
        // answer to a fetch of its own.
        const bool solicitedOnly = role_ == ZVMacFileRole::controller || !peerMayPlaceFiles();
        if (solicitedOnly && !transfers.contains(key)) {
            bool solicited = false;
            if ((flags & kFetchID) && fetch) {
                if (flags & kDestination) {
                    size_t offset = kFixedPayloadBytes + nameLength;
                    auto destination = readLengthPrefixedText(fields, offset, true);
                    solicited = destination && offset == end && *destination == fetch->destination;
                } else {
                    solicited = fetch->destination.empty();
                }
            } else if (!(flags & kFetchID) && !(flags & kDestination)) {
                solicited = pendingClipboards.contains(key);
            }
            if (!solicited) {
                if (role_ == ZVMacFileRole::controller) ZVMacFileControllerRefusalLog::shared().report(Type::manifest);
                return refuse(ZVFileReason::accessDenied);
            }
        }
        if (index != 0 || transfers.contains(key)) return refuse(ZVFileReason::protocol);
        if (registeredTransferCount() >= kMaximumRegisteredTransfers) return refuse(ZVFileReason::busy);

        session = makeSession(message.transferID, false);
        session->expectedEntries = count;
        auto clipboard = pendingClipboards.lookup(key);
        session->destination = clipboard ? clipboard->destination : receiveRoot_;
        // A clipboard set holds the names it was announced with, on either side.
        if (clipboard && !(flags & (kFetchID | kDestination))) {
            session->boundNames = clipboard->names;
        } else if (role_ == ZVMacFileRole::controller && fetch) {
            std::vector<std::string> names;
            for (const auto& path : fetch->paths) names.push_back(remotePathLastComponent(path));
            session->boundNames = std::move(names);
        }
        session->staging = stagingRoot_ + "/" + key;
        if (flags & kDestination) {
            size_t offset = kFixedPayloadBytes + nameLength;
            auto destination = readLengthPrefixedText(fields, offset, true);
            if (!destination || offset != end) return refuse(ZVFileReason::protocol);
            auto canonical = filesystem_->canonicalExistingPath(*destination);
            if (!canonical) return refuse(absentDestinationReason(*filesystem_, *destination));
            session->destination = *canonical;
            session->moveSource = (flags & kMove) != 0;
        } else if (end != kFixedPayloadBytes + nameLength) {
            return refuse(ZVFileReason::protocol);
        }
        try {
            auto root = ZVRootedDirectory::openAbsolutePath(stagingRoot_, true);
            // Left by an earlier run under the same key: never reused.
            if (root->entryIdentity(key)) return refuse(ZVFileReason::protocol);
            if (::fchmod(root->descriptor(), 0700) != 0)
                return refuse(transferReasonForErrno(platform::portableErrno(errno), true));
            root->sync();
            auto staging = root->makeDirectory(key);
            session->rootedStaging = staging;
            session->stagingIdentity = staging->identity();
            session->stagingRootAncestry = root->ancestry();
        } catch (const ZVPosixError& error) {
            return refuse(transferReasonForErrno(error.code(), true));
        }
        created = session;
    }

    // 9. The entry against its transfer, read in place under the lock.
    struct {
        bool outgoing = false;
        State state = State::offeringManifest;
        int64_t expected = 0;
        size_t taken = 0;
        bool duplicate = false;
        bool parentSeen = false;
        bool bound = true;
        uint64_t ownChunks = 0;
        std::string staging, destination;
    } current;
    const std::string parent = parentOf(name);
    {
        std::lock_guard<std::recursive_mutex> guard(manifestLock_);
        Session& live = *session;
        current.outgoing = live.outgoing;
        current.state = live.durableState;
        current.expected = live.expectedEntries;
        current.taken = live.entries.size();
        current.staging = live.staging;
        current.destination = live.destination;
        // Each entry once, below a folder entry that came before it.
        const auto& taken = live.indexedManifest();
        current.duplicate = taken.folderByPath.contains(name);
        if (parent.empty()) {
            current.parentSeen = true;
        } else if (auto folder = taken.folderByPath.find(parent); folder != taken.folderByPath.end()) {
            current.parentSeen = folder->second;
        }
        current.ownChunks = taken.chunks;
        if (role_ == ZVMacFileRole::controller || live.boundNames) {
            const std::string top = relativePathFirstComponent(name);
            current.bound = false;
            if (live.boundNames)
                for (const auto& boundName : *live.boundNames) current.bound = current.bound || boundName == top;
        }
    }
    // An entry ahead of its turn is not delivered yet: the file work had no room for one before
    // it when that arrived, and the peer offers both again until they have run in order.
    if (!created && !current.outgoing && current.state == State::offeringManifest && current.expected == count &&
        index > current.taken)
        return false;
    if (current.outgoing || current.state != State::offeringManifest || current.expected != count ||
        current.taken != index)
        return refuse(ZVFileReason::protocol, created);
    if (index > 0 && (payload.size() != kFixedPayloadBytes + nameLength || (flags & (kFirst | kDestination | kMove | kFetchID))))
        return refuse(ZVFileReason::protocol, created);
    if (bool(flags & kLast) != last) return refuse(ZVFileReason::protocol, created);
    if (current.duplicate || !current.parentSeen) return refuse(ZVFileReason::protocol, created);
    // An item this side could not make is refused now, not after the sender was told yes.
    if (!isReceivablePath(current.staging, current.destination, ".zelvane-transaction-" + key, name,
                          directoryByte != 0))
        return refuse(ZVFileReason::notWritable, created);

    // 10. The controller binds names to what it asked for, either side a clipboard set's to its
    // announcement.
    if (!current.bound) {
        if (role_ == ZVMacFileRole::controller) ZVMacFileControllerRefusalLog::shared().report(Type::manifest);
        return refuse(ZVFileReason::accessDenied, created);
    }

    // 11. Budgets: the reservation covers the window up to the registration.
    const uint64_t chunks = transferChunkCount(size);
    bool tooLarge = size > kMaximumEntryBytes;
    if (!tooLarge) {
        std::lock_guard<std::recursive_mutex> guard(manifestLock_);
        tooLarge = current.ownChunks + chunks > kMaximumTransferChunks ||
                   registeredChunks() + manifestReservedChunks + chunks > kMaximumReservedChunks;
        if (!tooLarge) manifestReservedChunks += chunks;
    }
    auto giveBack = [&] {
        std::lock_guard<std::recursive_mutex> guard(manifestLock_);
        manifestReservedChunks -= chunks;
    };
    auto removeCreatedStaging = [&] {
        if (!created) return;
        try {
            removeTransferStaging(*snapshot(created));
        } catch (const std::exception&) {
        }
    };
    if (tooLarge) {
        removeCreatedStaging();
        if (fetch) {
            pendingFetches.remove(fetchKey);
            if (fetch->completion)
                fetch->completion(makeFileTransferError("The remote item is too large to receive.",
                                                        uint32_t(ZVFileReason::busy)));
        }
        rejectTransfer(session, kEFBIG, uint32_t(ZVFileReason::busy));
        return true;
    }

    // 12. The entry, durably.
    ZVMacTransferEntry entry = ZVMacTransferEntry::make(name, std::nullopt, size, modifiedTime, directoryByte != 0,
                                                        ZVBytes(payload.begin() + 28, payload.begin() + 60));
    ZVBytes wire = encoded.value_or(ZVBytes());
    auto take = [&](Session& draft) {
        draft.entries.push_back(entry);
        draft.manifestPrefix.push_back(wire);
        // Each entry is hashed once; a session whose hash lags its entries (a draft) catches up.
        auto& hasher = draft.manifestHasher;
        if (!hasher || hasher->count() + 1 != draft.entries.size()) {
            hasher = std::make_shared<ZVManifestHasher>();
            for (size_t i = 0; i + 1 < draft.entries.size(); ++i) hasher->add(draft.entries[i]);
        }
        hasher->add(entry);
        draft.manifestHash = hasher->digest();
    };
    // The first entry's checkpoint makes the transfer and the last one moves it on: both are
    // written whole and flushed. Those between are appended to it, so that each costs the same
    // however long the manifest is, and not flushed: until the transfer is accepted its sender
    // offers the whole manifest again after any reconnect or restart, and entries a crash lost
    // are then taken in again after those that stood, so an entry taken in needs no flush of its
    // own before the next is. The last entry's checkpoint holds them all.
    Durable result;
    if (created || last) {
        result = persistDurableResult(session,
                                      Transition{last ? State::awaitingAccept : State::offeringManifest,
                                                 last ? "accept" : "manifest", "manifest:" + std::to_string(index)},
                                      take);
    } else {
        ZVMacJournalDelta delta;
        delta.manifestMessage = wire;
        delta.entry = entry;
        result = persistStep(session, "manifest:" + std::to_string(index), "manifest", std::move(delta), take, {},
                             DeltaFlush::deferred);
    }
    if (result != Durable::applied) {
        removeCreatedStaging();
        giveBack();
        return result != Durable::notWritten;
    }

    // 13. A new transfer is registered once its first entry is durable.
    if (created) {
        bool registered;
        {
            std::lock_guard<std::recursive_mutex> guard(manifestLock_);
            registered = registerSession(session);
        }
        if (!registered) {
            journal_->removeSessionRecord(session->peerIdentity, session->sessionEpoch, session->id);
            removeCreatedStaging();
            giveBack();
            return false;
        }
        if (fetch) {
            pendingFetches.remove(fetchKey);
            fetchCompletions.insert(transferRegistryKey(session->peerIdentity, session->sessionEpoch, session->id),
                                    fetch->completion);
        }
    }

    // 14. The last entry goes on to the destination checks.
    giveBack();
    if (!last) return true;
    publishTransferState(session, ZVMacTransferState::waiting);
    return evaluateIncomingTransfer(session);
}

void ZVMacFileBridge::rejectIncomingManifest(ZVFileReason reason, const SessionPointer& created,
                                             const std::optional<PendingFetch>& fetch, const ZVFileMessage& message) {
    if (created) {
        try {
            removeTransferStaging(*snapshot(created));
        } catch (const std::exception&) {
        }
    }
    if (fetch) {
        pendingFetches.remove(transferKey(fetch->requestID));
        if (fetch->completion)
            fetch->completion(makeFileTransferError("The remote item could not be received.", uint32_t(reason)));
        // The owner that asked hears why its answer was refused here (its folder gone since, say),
        // as it hears of a refusal by the peer.
        deliverToOwner([&] {
            if (onFetchRefused) onFetchRefused(fetch->requestID, fetch->paths, uint32_t(reason));
        });
    }
    if (auto live = lookupTransfer(message.transferID)) {
        rejectTransfer(live, kEPROTO, uint32_t(reason));
        return;
    }
    // A refused clipboard set's folder goes with it.
    if (auto clipboard = pendingClipboards.remove(transferKey(message.transferID)))
        removeEmptyClipboardFolder(clipboard->destination);
    sendRejectForMessage(uint32_t(reason), message);
}

}  // namespace corvessa
