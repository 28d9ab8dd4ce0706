// Finishing a transfer once the receiver committed it: the receiver releases its staging and the
// finished transaction and hands the items to whoever asked for them; the sender completes,
// keeps a receipt and sends the final acknowledgement.
#include <algorithm>

#include <sys/stat.h>

#include "files/storage/ZVMacFileSystem.h"
#include "files/storage/ZVRootedPaths.h"
#include "files/storage/ZVStorageError.h"
#include "files/transfer/ZVMacFileBridge.h"
#include "files/transfer/ZVMacTransferCheckpoint.h"
#include "files/transfer/ZVMacTransferFileIO.h"
#include "files/transfer/ZVMacTransferManifest.h"

namespace corvessa {

namespace {

using Type = ZVFileMessageType;

std::string registryKeyOf(const PeerTransferSession& session) {
    return transferRegistryKey(session.peerIdentity, session.sessionEpoch, session.id);
}

}  // namespace

bool ZVMacFileBridge::releaseCommittedStaging(const SessionPointer& live) {
    auto session = snapshot(live);
    bool released = true;
    if (session->transactionPlan) {
        try {
            makeTransaction(live, nullptr)->finish(true);
        } catch (...) {
            reportCleanupDeferred(
                ZVMacTransferCleanupDeferral{session->id, "transaction", errnoForTransactionError(std::current_exception())});
            released = false;
        }
    }
    try {
        removeTransferStaging(*session);
    } catch (...) {
        reportCleanupDeferred(
            ZVMacTransferCleanupDeferral{session->id, "staging", errnoForTransactionError(std::current_exception())});
        released = false;
    }
    return released;
}

void ZVMacFileBridge::publishCommittedClipboard(const SessionPointer& live) {
    auto session = snapshot(live);
    auto clipboard = pendingClipboards.remove(registryKeyOf(*session));
    if (!clipboard) return;
    const std::string folder = standardizedPath(session->destination);
    std::vector<std::string> paths;
    for (const auto& name : clipboard->names) {
        std::string path = standardizedPath((folder == "/" ? "" : folder) + "/" + name);
        struct stat status {};
        size_t slash = path.rfind('/');
        std::string parent = slash == 0 ? "/" : path.substr(0, slash);
        // A name that escaped the folder or whose item vanished publishes nothing at all.
        if (parent != folder || ::lstat(path.c_str(), &status) != 0) return;
        paths.push_back(path);
    }
    if (paths.empty()) return;
    deliverToOwner([&] {
        if (onClipboardFiles) onClipboardFiles(paths, clipboard->publication);
    });
}

void ZVMacFileBridge::completeFetchedTransfer(const SessionPointer& live) {
    auto session = snapshot(live);
    if (!fetchCompletions.contains(registryKeyOf(*session))) return;
    std::vector<std::string> taken, paths;
    for (const auto& entry : session->entries) {
        std::string top = relativePathFirstComponent(entry.relativePath);
        if (std::find(taken.begin(), taken.end(), top) != taken.end()) continue;
        taken.push_back(top);
        if (auto path = resolveDestinationURL(top, session->destination)) paths.push_back(*path);
    }
    deliverFetchCompletion(*session, paths);
}

bool ZVMacFileBridge::deliverFetchCompletion(const Session& session, const std::vector<std::string>& paths) {
    auto completion = fetchCompletions.remove(registryKeyOf(session));
    if (!completion) return false;
    if (!*completion) return true;
    if (paths.empty())
        (*completion)(ZVFileTransferError{"The received item had no materialized paths.", std::nullopt});
    else
        (*completion)(paths);
    return true;
}

bool ZVMacFileBridge::completeOutgoingTransfer(const SessionPointer& live) {
    bool completed = persistDurable(live, Transition{State::completed, "verifiedAck", "verified"}, [](Session& draft) {
        draft.cleanupOwnership = "journal,receipt";
        draft.lastError = 0;
        draft.retryPaths.clear();
        // The receiver verified and committed every byte, so every file is done whatever the
        // marks say: restored from the journal they lack the acknowledgements merged in memory
        // after its last record, and a receiver that held everything sends no ranges to rebuild
        // them.
        for (auto& entry : draft.entries) {
            if (entry.directory || entry.skipped()) continue;
            entry.chunks.assign(entry.chunks.size(), true);
            entry.received = entry.size;
        }
    });
    if (!completed) return false;
    auto session = snapshot(live);
    retryRecords.remove(registryKeyOf(*session));
    storeReceipt(live);
    clipboardFiles_.finishOutgoing(session->id);
    publishTransferState(live, ZVMacTransferState::completed);
    finishTransfer(live, false);
    return sendPlain(Type::verifiedAck, session->id, {});
}

}  // namespace corvessa
