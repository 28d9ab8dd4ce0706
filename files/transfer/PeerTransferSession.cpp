#include "files/transfer/PeerTransferSession.h"

#include <algorithm>
#include <array>
#include <limits>

namespace corvessa {

namespace {

using State = PeerTransferSession::State;

constexpr std::array<std::string_view, 12> kStateNames = {
    "offeringManifest", "awaitingAccept", "transferring", "paused",    "awaitingConflict", "verifying",
    "committing",       "awaitingVerifiedAck", "completed", "failed", "cancelled",        "waitingReconnect",
};

uint64_t saturatingAdd(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

}  // namespace

uint64_t transferChunkCount(uint64_t size) {
    if (size == 0 || size > kMaximumEntryBytes) return 0;
    return (size - 1) / kTransferChunkBytes + 1;
}

uint64_t transferChunkLength(uint64_t size, uint64_t index) {
    uint64_t offset = index * kTransferChunkBytes;
    if (index >= transferChunkCount(size)) return 0;
    return std::min(kTransferChunkBytes, size - offset);
}

std::optional<ZVMacFileConflictDecision> conflictDecisionFromRaw(uint32_t raw) {
    if (raw < 1 || raw > 4) return std::nullopt;
    return ZVMacFileConflictDecision(raw);
}

ZVMacTransferEntry ZVMacTransferEntry::make(std::string relativePath, std::optional<std::string> sourcePath,
                                            uint64_t size, uint64_t modifiedTime, bool directory, ZVBytes digest) {
    ZVMacTransferEntry entry;
    entry.manifestPath = relativePath;
    entry.relativePath = std::move(relativePath);
    entry.sourcePath = std::move(sourcePath);
    entry.size = size;
    entry.modifiedTime = modifiedTime;
    entry.directory = directory;
    entry.digest = std::move(digest);
    entry.chunks.assign(size_t(transferChunkCount(size)), false);
    return entry;
}

uint64_t ZVMacTransferEntry::flaggedBytes() const {
    uint64_t total = 0;
    for (size_t i = 0; i < chunks.size(); ++i)
        if (chunks[i]) total += transferChunkLength(size, i);
    return total;
}

std::string_view PeerTransferSession::stateName(State state) { return kStateNames[size_t(state)]; }

std::optional<State> PeerTransferSession::stateFromName(std::string_view name) {
    for (size_t i = 0; i < kStateNames.size(); ++i)
        if (kStateNames[i] == name) return State(i);
    return std::nullopt;
}

bool PeerTransferSession::canTransition(State to, State from) {
    if (to == from) return true;
    if (from == State::completed || from == State::failed || from == State::cancelled) return false;
    if (to == State::failed || to == State::cancelled || to == State::waitingReconnect) return true;
    switch (from) {
        case State::offeringManifest: return to == State::awaitingAccept;
        case State::awaitingAccept:
            return to == State::transferring || to == State::paused || to == State::awaitingConflict;
        case State::transferring:
            return to == State::paused || to == State::awaitingConflict || to == State::verifying;
        case State::paused:
            return to == State::awaitingAccept || to == State::transferring || to == State::awaitingConflict;
        case State::awaitingConflict:
            return to == State::awaitingAccept || to == State::transferring || to == State::paused;
        case State::verifying: return to == State::committing || to == State::awaitingVerifiedAck;
        case State::committing: return to == State::awaitingVerifiedAck;
        case State::awaitingVerifiedAck: return to == State::completed;
        case State::waitingReconnect: return to != State::completed;
        default: return false;
    }
}

PeerTransferSession::Pointer PeerTransferSession::makeDraft(const PeerTransferSession& session) {
    auto draft = std::make_shared<PeerTransferSession>(session.id, session.outgoing, session.peerIdentity,
                                                       session.sessionEpoch, session.controlEpoch);
    copyDurableState(session, *draft);
    return draft;
}

void PeerTransferSession::skipEntry(size_t index) {
    if (index >= entries.size()) return;
    const std::string name = entries[index].manifestPath;
    for (size_t i = 0; i < entries.size(); ++i) {
        auto& entry = entries[i];
        bool below = entry.manifestPath.size() > name.size() && entry.manifestPath.compare(0, name.size(), name) == 0 &&
                     entry.manifestPath[name.size()] == '/';
        if (entry.manifestPath != name && !below) continue;
        skippedEntries.insert(int64_t(i));
        entry.disposition = "skipped";
        entry.received = 0;
        entry.chunks.assign(entry.chunks.size(), false);
    }
}

bool PeerTransferSession::ownsCleanup(std::string_view word) const {
    std::string_view rest = cleanupOwnership;
    while (true) {
        size_t comma = rest.find(',');
        if (rest.substr(0, comma) == word) return true;
        if (comma == std::string_view::npos) return false;
        rest.remove_prefix(comma + 1);
    }
}

const PeerTransferSession::ManifestIndex& PeerTransferSession::indexedManifest() {
    ManifestIndex& index = manifestIndex_;
    // Entries are only ever added during intake; anything else (a restore refilling them) shows
    // as fewer entries than were seen, or another entry where the last seen one stood.
    if (index.covered > entries.size() || (index.covered > 0 && entries[index.covered - 1].manifestPath != index.lastPath))
        index = ManifestIndex();
    for (; index.covered < entries.size(); ++index.covered) {
        const auto& entry = entries[index.covered];
        bool& folder = index.folderByPath[entry.manifestPath];
        folder = folder || entry.directory;
        index.chunks += entry.chunks.size();
        index.lastPath = entry.manifestPath;
    }
    return index;
}

uint64_t PeerTransferSession::receivedBytes() const {
    uint64_t total = 0;
    for (const auto& entry : entries) total = saturatingAdd(total, entry.received);
    return total;
}

uint64_t PeerTransferSession::totalBytes() const {
    uint64_t total = 0;
    for (const auto& entry : entries) total = saturatingAdd(total, entry.size);
    return total;
}

}  // namespace corvessa
