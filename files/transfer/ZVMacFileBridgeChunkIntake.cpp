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

bool ZVMacFileBridge::receiveChunk(const ZVFileMessage& message) {
    auto live = lookupTransfer(message.transferID);
    if (!live) return true;
    const ZVBytes& payload = message.payload;
    if (payload.size() < 16) return true;
    const uint32_t entryIndex = loadLE32(payload.data());
    const uint32_t length = loadLE32(payload.data() + 4);
    const uint64_t offset = loadLE64(payload.data() + 8);
    auto draft = snapshot(live);
    // A finished transfer takes nothing more; one that cannot take chunks yet may later.
    if (draft->outgoing || (draft->isTerminal() && !draft->completedReceipt)) return true;
    if (!draft->accepted || (draft->durableState != State::transferring && draft->durableState != State::paused &&
                             !draft->completedReceipt))
        return false;
    if (entryIndex >= draft->entries.size() || length == 0 || payload.size() != 16 + size_t(length)) return true;
    auto& entry = draft->entries[entryIndex];
    if (entry.directory || entry.skipped() || offset % kTransferChunkBytes != 0) return true;
    const uint64_t remaining = offset < entry.size ? entry.size - offset : 0;
    const uint64_t chunk = offset / kTransferChunkBytes;
    if (offset >= entry.size || length > remaining || length != std::min(kTransferChunkBytes, remaining) ||
        chunk >= entry.chunks.size())
        return true;

    if (draft->completedReceipt) {
        if (!sendChunkAck(*draft, entryIndex)) return false;
        return replayPendingAction(live);
    }

    // A chunk written now is flushed together with its checkpoint: the staging file's flush and
    // the record's run at once, and the record names the chunk only after both have finished
    // (see writeRecordAfterFlush), so every acknowledged chunk is on disk before its chunkAck.
    platform::FileDescriptor stagedFile;
    std::string stagedPath;
    int32_t flushError = 0;
    std::function<bool()> flush;
    if (!entry.chunks[chunk]) {
        auto staged = resolveDestinationURL(stagedFilePath(entry.relativePath), draft->staging);
        if (!staged) {
            rejectTransfer(live, kENOENT, kDeriveReason);  // the staging folder is gone
            return true;
        }
        stagedPath = *staged;
        stagedFile = stagingFiles_.take(draft->id, entryIndex, stagedPath);
        try {
            if (int error = platform::makeFolders(parentOf(stagedPath))) throwPosix(error);
            writeStagedChunk(ZVByteView(payload).subspan(16), stagedPath, offset, entry.size,
                             [this] { return workCancelled(); }, stagedFile);
        } catch (const ZVPosixError& error) {
            if (workCancelled()) return false;
            rejectTransfer(live, error.code(), kDeriveReason);
            return true;
        }
        entry.chunks[chunk] = true;
        entry.received += length;
        flush = [&] {
            flushError = syncStagedFile(stagedFile.get());
            return flushError == 0;
        };
    }

    const std::string step = "chunk:" + std::to_string(entryIndex) + ":" + std::to_string(chunk);
    auto result = persistDurableResult(live, Transition{std::nullopt, "resumeRanges", step, TransitionCheck::tableOrRetry},
                                       [&](Session& next) {
                                           next.entries[entryIndex].chunks = entry.chunks;
                                           next.entries[entryIndex].received = entry.received;
                                       },
                                       flush);
    if (flushError != 0) {
        if (workCancelled()) return false;
        rejectTransfer(live, flushError, kDeriveReason);
        return true;
    }
    if (result != Durable::applied) return result != Durable::notWritten;
    // The next chunk of the entry writes into the same open file; a finished entry lets it go.
    if (stagedFile.valid() && entry.received < entry.size)
        stagingFiles_.keep(draft->id, entryIndex, std::move(stagedPath), std::move(stagedFile));
    publishTransferState(live, ZVMacTransferState::transferring);
    auto current = snapshot(live);
    if (!sendChunkAck(*current, entryIndex)) return false;
    if (current->completionPending && everyFileComplete(*current)) return verifyAndCommit(live, *current->completionPending);
    return true;
}

bool ZVMacFileBridge::sendChunkAck(const Session& session, size_t entryIndex) {
    if (entryIndex >= session.entries.size()) return false;
    const auto& entry = session.entries[entryIndex];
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
    return sendPlain(Type::chunkAck, session.id, payload);
}

}  // namespace corvessa
