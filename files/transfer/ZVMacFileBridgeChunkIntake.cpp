// The receiving side of the data phase: each chunk is checked against its entry, written at its
// offset into the entry's ".part" file in staging and synced, recorded durably, and
// acknowledged. The chunk that completes the data after an early complete starts the
// verification.
#include "common/LittleEndian.h"
#include "files/storage/ZVRootedPaths.h"
#include "files/storage/ZVStorageError.h"
#include "files/transfer/ZVMacFileBridge.h"
#include "files/transfer/ZVMacTransferFileIO.h"
#include "platform/FileSystem.h"

namespace corvessa {

namespace {

using Type = ZVFileMessageType;
using Durable = ZVMacFileBridge::Durable;

constexpr uint32_t kDeriveReason = 14;
constexpr int32_t kENOENT = 2;

std::string parentOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

bool everyFileComplete(const PeerTransferSession& session) {
    if (int64_t(session.entries.size()) != session.expectedEntries) return false;
    for (const auto& entry : session.entries)
        if (!entry.directory && !entry.skipped() && entry.received != entry.size) return false;
    return true;
}

}  // namespace

bool ZVMacFileBridge::receiveChunk(const ZVFileMessage& message, ZVByteView payload) {
    auto live = lookupTransfer(message.transferID);
    if (!live) return true;
    if (payload.size() < 16) return true;
    const uint32_t entryIndex = loadLE32(payload.data());
    const uint32_t length = loadLE32(payload.data() + 4);
    const uint64_t offset = loadLE64(payload.data() + 8);
    // What the chunk is checked against, read in place: a copy of the whole session for each
    // chunk of a transfer of many files would cost its square.
    struct {
        bool outgoing = false, terminal = false, completedReceipt = false, accepted = false;
        State state = State::offeringManifest;
        std::string staging;
        std::optional<ZVMacTransferEntry> entry;
    } draft;
    {
        std::lock_guard<std::recursive_mutex> guard(manifestLock_);
        draft.outgoing = live->outgoing;
        draft.terminal = live->isTerminal();
        draft.completedReceipt = live->completedReceipt;
        draft.accepted = live->accepted;
        draft.state = live->durableState;
        draft.staging = live->staging;
        if (entryIndex < live->entries.size()) draft.entry = live->entries[entryIndex];
    }
    const ZVBytes& id = live->id;
    // A finished transfer takes nothing more; one that cannot take chunks yet may later.
    if (draft.outgoing || (draft.terminal && !draft.completedReceipt)) return true;
    if (!draft.accepted || (draft.state != State::transferring && draft.state != State::paused && !draft.completedReceipt))
        return false;
    if (!draft.entry || length == 0 || payload.size() != 16 + size_t(length)) return true;
    const auto& entry = *draft.entry;
    if (entry.directory || entry.skipped() || offset % kTransferChunkBytes != 0) return true;
    const uint64_t remaining = offset < entry.size ? entry.size - offset : 0;
    const uint64_t chunk = offset / kTransferChunkBytes;
    if (offset >= entry.size || length > remaining || length != std::min(kTransferChunkBytes, remaining) ||
        chunk >= entry.chunks.size())
        return true;

    // Chunks of one transfer are pipelined: the data of this chunk is written and flushed while
    // another chunk writes its record; from the turn on they go one at a time, in the order they
    // reach it, so every record is written after the one before it and names only chunks whose
    // data is on disk, and every chunkAck follows its chunk's record. A chunk held up before its
    // turn holds up none behind it: acknowledgements name each chunk, not only a prefix.
    auto context = currentTransferContext();
    auto awaitTurn = [&] {
        if (context) context->awaitTurn();
    };
    if (draft.completedReceipt) {
        awaitTurn();
        if (!sendChunkAck(*snapshot(live), entryIndex)) return false;
        return replayPendingAction(live);
    }

    platform::FileDescriptor stagedFile;
    std::string stagedPath;
    // A repeat of the chunk the item before this one is writing leaves the write to it (that one
    // may finish the transfer and move its staging away); it records and acknowledges only.
    const bool written = !entry.chunks[chunk] && stagingFiles_.claimWrite(id, entryIndex, chunk);
    struct Claim {
        ZVMacStagingFiles* files;
        const ZVBytes& id;
        uint32_t entry;
        uint64_t chunk;
        ~Claim() {
            if (files) files->releaseWrite(id, entry, chunk);
        }
    } claim{written ? &stagingFiles_ : nullptr, id, entryIndex, chunk};
    if (written) {
        // A transfer that is ending takes nothing more: its staging is being removed, and a
        // write now would bring a file (or the folder) back that no record accounts for.
        if (!stagingFiles_.beginWrite(id)) return true;
        int32_t failure = 0;
        bool open = false, gone = false;
        {
            struct Writing {
                ZVMacStagingFiles& files;
                const ZVBytes& id;
                platform::FileDescriptor& file;
                bool& open;
                ~Writing() { open = files.endWrite(id, file); }
            } writing{stagingFiles_, id, stagedFile, open};
            auto staged = resolveDestinationURL(stagedFilePath(entry.relativePath), draft.staging);
            if (!staged) {
                gone = true;
            } else {
                stagedPath = *staged;
                stagedFile = stagingFiles_.take(id, entryIndex, stagedPath);
                try {
                    if (int error = platform::makeFolders(parentOf(stagedPath))) throwPosix(error);
                    writeStagedChunk(payload.subspan(16), stagedPath, offset, entry.size,
                                     [this] { return workCancelled(); }, stagedFile);
                    failure = syncStagedFile(stagedFile.get());
                } catch (const ZVPosixError& error) {
                    failure = error.code();
                }
            }
        }
        if (!open) return true;  // the transfer ended while this chunk was written
        if (gone) {
            awaitTurn();
            rejectTransfer(live, kENOENT, kDeriveReason);  // the staging folder is gone
            return true;
        }
        if (failure != 0) {
            if (workCancelled()) return false;
            awaitTurn();
            rejectTransfer(live, failure, kDeriveReason);
            return true;
        }
    }

    awaitTurn();
    // The chunk before this one may have changed what the transfer takes (finished it, say).
    bool receipt = false, terminal = false, taking = false;
    {
        std::lock_guard<std::recursive_mutex> guard(manifestLock_);
        receipt = live->completedReceipt;
        terminal = live->isTerminal();
        taking = live->durableState == State::transferring || live->durableState == State::paused;
    }
    if (receipt) {
        if (!sendChunkAck(*snapshot(live), entryIndex)) return false;
        return replayPendingAction(live);
    } else if (terminal) {
        return true;
    } else if (!taking) {
        return false;
    }
    const std::string step = "chunk:" + std::to_string(entryIndex) + ":" + std::to_string(chunk);
    // The turn passes as soon as this chunk's record stands under its name: the next chunk's
    // record, built from the live session that now carries this one, is written while this one's
    // name is flushed, so the two flushes share the disk's trip. This chunk is acknowledged from
    // what its own record holds, after its flush; the chunk that completes the data keeps the
    // turn for the verification.
    struct {
        bool recorded = false;
        ZVMacTransferEntry entry;
        bool verifies = false;
        ZVBytes completion;
    } after;
    auto summarize = [&](const Session& recorded) {
        if (entryIndex >= recorded.entries.size()) return;
        after.recorded = true;
        after.entry = recorded.entries[entryIndex];
        after.verifies = recorded.completionPending && everyFileComplete(recorded);
        if (after.verifies) after.completion = *recorded.completionPending;
    };
    // The change flags the chunk only when this item wrote its data: a repeat that leaves the
    // write to the item before it records nothing of it.
    ZVMacJournalDelta delta;
    delta.entryIndex = entryIndex;
    delta.base = chunk;
    delta.bitmap = written ? 1 : 0;
    auto result = persistStep(
        live, step, "resumeRanges", std::move(delta),
        [&](Session& next) {
            if (!written || entryIndex >= next.entries.size()) return;
            auto& marked = next.entries[entryIndex];
            if (marked.skipped() || chunk >= marked.chunks.size() || marked.chunks[chunk]) return;
            marked.chunks[chunk] = true;
            marked.received += length;
        },
        [&](const Session& recorded) {
            summarize(recorded);
            if (context && !after.verifies) context->passTurn();
        });
    if (result != Durable::applied) return result != Durable::notWritten;
    if (!after.recorded) {
        std::lock_guard<std::recursive_mutex> guard(manifestLock_);
        summarize(*live);
    }
    if (!after.recorded) return true;
    // The next chunk of the entry writes into the same open file; a finished entry lets it go.
    if (stagedFile.valid() && after.entry.received < after.entry.size)
        stagingFiles_.keep(id, entryIndex, std::move(stagedPath), std::move(stagedFile));
    publishTransferState(live, movingState(live));
    // The next chunk's record need not wait for this acknowledgement to leave: each one carries
    // the whole received state, so one that a later one overtakes tells the sender nothing it
    // lacks. The verification keeps the turn, so nothing of the transfer is recorded during it.
    if (!after.verifies && context) context->passTurn();  // given up already once the record was placed
    if (!sendChunkAck(id, after.entry, entryIndex)) return false;
    if (after.verifies) return verifyAndCommit(live, after.completion);
    return true;
}

bool ZVMacFileBridge::sendChunkAck(const Session& session, size_t entryIndex) {
    if (entryIndex >= session.entries.size()) return false;
    return sendChunkAck(session.id, session.entries[entryIndex], entryIndex);
}

bool ZVMacFileBridge::sendChunkAck(ZVByteView transferID, const ZVMacTransferEntry& entry, size_t entryIndex) {
    size_t leading = 0;
    while (leading < entry.chunks.size() && entry.chunks[leading]) ++leading;
    const uint64_t contiguous = std::min<uint64_t>(uint64_t(leading) * kTransferChunkBytes, entry.size);
    const size_t base = size_t(contiguous / kTransferChunkBytes);
    uint64_t bitmap = 0;
    for (size_t i = 0; i < 64 && base + i < entry.chunks.size(); ++i)
        if (entry.chunks[base + i]) bitmap |= uint64_t(1) << i;
    ZVBytes payload;
    appendLE32(payload, uint32_t(entryIndex));
    appendLE32(payload, 0);
    appendLE64(payload, contiguous);
    appendLE64(payload, bitmap);
    return sendPlain(Type::chunkAck, transferID, payload);
}

}  // namespace corvessa
