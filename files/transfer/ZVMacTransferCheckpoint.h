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

// Lower-case hexadecimal of the first 16 bytes of SHA-256(peer + "|" + epoch), "-", and the
// lower-case hexadecimal transfer ID: 65 characters.
std::string transferRegistryKey(std::string_view peerIdentity, std::string_view sessionEpoch, ZVByteView transferID);

}  // namespace corvessa
