#pragma once
// The checkpoint of a transfer as the journal stores it: a binary property list of every field
// a restart needs (format version 2), the packing of per-chunk flags into bitmaps, and the
// registry key by which the bridge names a transfer in memory and on disk.
//
// Decoding is strict: a missing key, a value of another type or a state name that is not one of
// the twelve fails the whole record. Optional keys are left out when they have no value.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/Bytes.h"
#include "files/transfer/PeerTransferSession.h"

namespace corvessa {

inline constexpr uint32_t kJournalTransferVersion = 2;

// One stored entry; its chunk flags stay packed until the restore checks them against the size.
struct ZVMacJournalEntry {
    std::string disposition;
    std::string relativePath;
    std::string manifestPath;
    std::optional<std::string> sourcePath;
    uint64_t size = 0;
    uint64_t modifiedTime = 0;
    bool directory = false;
    ZVBytes digest;
    uint64_t received = 0;
    ZVBytes chunks;  // the bitmap
};

// One stored checkpoint. The session fields a checkpoint carries are in state (its entries
// empty: they are in entries); applyAllConflict keeps the stored number for the restore to check.
struct ZVMacJournalTransfer {
    uint64_t version = 0;
    std::string peerIdentity;
    std::string sessionEpoch;
    ZVBytes id;
    bool outgoing = false;
    PeerTransferSessionState state;
    std::optional<uint64_t> applyAllConflict;
    std::vector<ZVMacJournalEntry> entries;
};

// n flags in (n + 7) / 8 bytes, flag i in bit i % 8 of byte i / 8.
ZVBytes packChunkBitmap(const std::vector<bool>& flags);
// The flags of a bitmap of exactly (count + 7) / 8 bytes whose unused high bits are clear.
std::optional<std::vector<bool>> chunkFlagsFromBitmap(ZVByteView bitmap, size_t count);

// The checkpoint of a session; none when it cannot be encoded.
std::optional<ZVBytes> encodeJournalTransfer(const PeerTransferSession& session);
// The session epoch the journal names the session's checkpoint by: its "sessionEpoch" when that
// is a UUID, as journalRecordSessionEpoch reads it back from the encoded checkpoint.
std::optional<std::string> journalTransferSessionEpoch(const PeerTransferSession& session);
std::optional<ZVMacJournalTransfer> decodeJournalTransfer(ZVByteView plaintext);

// A step of a transfer that leaves everything but a little of its checkpoint as it was, which
// the journal appends to the checkpoint rather than writing it whole again: the transition key
// and replay action the step leaves (it stays in its state), and either a manifest entry taken in (the message
// and the entry, appended) or chunk flags of one entry set (every one below through, and those of
// bitmap from base on; the entry's received bytes follow from its flags).
struct ZVMacJournalDelta {
    std::string transitionKey;
    std::string replayAction;
    std::optional<ZVBytes> manifestMessage;
    std::optional<ZVMacTransferEntry> entry;
    uint64_t entryIndex = 0;
    uint64_t through = 0;
    uint64_t base = 0;
    uint64_t bitmap = 0;
    // Or one item of the commit's plan changed (its index and encoded item).
    std::optional<uint64_t> planItem;
    ZVBytes planItemValue;
};
// A binary property list with the step's "transitionKey", as a checkpoint has; none when it
// cannot be encoded.
std::optional<ZVBytes> encodeJournalDelta(const ZVMacJournalDelta& delta);
// The checkpoint with the changes applied in order, up to the first that does not read or does
// not fit it (its manifest hash follows the entries); the checkpoint unchanged when it does not
// read itself.
ZVBytes applyJournalDeltas(ZVByteView plaintext, const std::vector<ZVBytes>& deltas);

// The session's transaction plan with its changed items in; none when it has none or they do
// not fit it.
std::optional<ZVBytes> currentTransactionPlan(const PeerTransferSessionState& session);

// Lower-case hexadecimal of the first 16 bytes of SHA-256(peer + "|" + epoch), "-", and the
// lower-case hexadecimal transfer ID: 65 characters.
std::string transferRegistryKey(std::string_view peerIdentity, std::string_view sessionEpoch, ZVByteView transferID);

}  // namespace corvessa
