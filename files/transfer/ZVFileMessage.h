#pragma once
// The "ZVDF" file message: every file, listing, transfer, clipboard-file and drag message the
// two programs exchange. A fixed 36-byte header (all little-endian: "ZVDF", u16 version 4, u16
// wire code, u32 flags, u32 sequence, u32 payload length, 16-byte transfer ID) and a payload of
// at most 262108 bytes, so one message never exceeds 256 KiB. The reliable data channel carries
// it whole, so the format has no fragmenting, checksum or acknowledgement of its own.
#include <cstdint>
#include <optional>

#include "common/Bytes.h"

namespace corvessa {

// The message types; the raw value is the wire code. 9, 21 to 29, 38 and 39 are unassigned,
// and 0 and everything above 56 are invalid.
enum class ZVFileMessageType : uint16_t {
    hello = 1,
    capabilities = 2,
    listRequest = 3,
    listPage = 4,
    listEnd = 5,
    fetchRequest = 6,
    mkdirRequest = 7,
    listError = 8,
    manifest = 10,
    accept = 11,
    reject = 12,
    chunk = 13,
    chunkAck = 14,
    pause = 15,
    resume = 16,
    cancel = 17,
    complete = 18,
    verifyOK = 19,
    verifyFailed = 20,
    clipboardFiles = 30,
    dragExportBegin = 31,
    dragExportReady = 32,
    dragExportCancel = 33,
    rootsRequest = 34,
    rootsPage = 35,
    rootsEnd = 36,
    listCancel = 37,
    operationRequest = 40,
    operationProgress = 41,
    operationResult = 42,
    conflict = 43,
    conflictDecision = 44,
    transferLimit = 45,
    transferMetrics = 46,
    dragPointer = 47,
    dragRangeRequest = 48,
    dragRangeData = 49,
    dragResult = 50,
    dragManifestPage = 51,
    dragManifestEnd = 52,
    dragPathsRequest = 53,
    dragSelectionRequest = 54,
    receivedProgress = 55,
    verifiedAck = 56,
};

// The type of a wire code; none for an unassigned or invalid code.
std::optional<ZVFileMessageType> fileMessageTypeFromWire(uint16_t code);
inline uint16_t wireCode(ZVFileMessageType type) { return uint16_t(type); }

struct ZVFileMessage {
    static constexpr uint16_t currentVersion = 4;
    static constexpr size_t headerBytes = 36;
    static constexpr size_t maximumPayloadBytes = 262'108;
    static constexpr size_t transferIDBytes = 16;

    uint16_t version = currentVersion;
    ZVFileMessageType type = ZVFileMessageType::hello;
    uint32_t flags = 0;
    uint32_t sequence = 0;
    ZVBytes transferID;  // exactly 16 bytes
    ZVBytes payload;

    // None when the version is not 4, the transfer ID is not 16 bytes or the payload is too
    // long: encoding never truncates, and callers treat this as a failed send.
    std::optional<ZVBytes> encode() const;
    // None unless the bytes are one whole well-formed message of version 4 with an assigned
    // type and nothing after its payload.
    static std::optional<ZVFileMessage> decode(ZVByteView bytes);
    // The same checks as decode, with the payload left empty: for a message whose payload is
    // read where it lies (payloadOf), such as a range's data, rather than copied out.
    static std::optional<ZVFileMessage> decodeHead(ZVByteView bytes);
    // decodeHead for the bulk data written from the received bytes themselves (a chunk's, a
    // range's), decode for every other message.
    static std::optional<ZVFileMessage> decodeForHandling(ZVByteView bytes);
    // The payload of bytes that decode or decodeHead accepted.
    static ZVByteView payloadOf(ZVByteView bytes) { return bytes.subspan(headerBytes); }
    // The version field of anything at least a header long that begins with "ZVDF".
    static std::optional<uint16_t> peekVersion(ZVByteView bytes);
    // The ID of the fetch request a manifest answers: the last 16 payload bytes of a manifest
    // whose flags hold 0x01 and 0x20 and whose payload has at least 76 bytes.
    std::optional<ZVBytes> manifestFetchID() const;
};

// A message of version 4, flags 0 and sequence 0, encoded; none when it cannot be.
std::optional<ZVBytes> encodeFileMessage(ZVFileMessageType type, ZVByteView transferID, ZVByteView payload);
// A message of version 4, these flags and sequence 0 with a payload of payloadBytes zeros behind
// its header, for the caller to fill in place (a range read straight into it); none when it
// cannot be encoded.
std::optional<ZVBytes> encodeFileMessageFrame(ZVFileMessageType type, ZVByteView transferID, size_t payloadBytes,
                                              uint32_t flags = 0);
// The same in storage, resized to fit, with this sequence: the payload holds whatever storage held
// (a reused buffer's old bytes), and the caller writes all of it before the frame goes anywhere.
std::optional<ZVBytes> encodeFileMessageFrame(ZVFileMessageType type, ZVByteView transferID, size_t payloadBytes,
                                              uint32_t flags, ZVBytes storage, uint32_t sequence = 0);

// The reason payload of reject, cancel, verifyFailed, rootsEnd and dragExportCancel: one u32.
ZVBytes encodeReasonPayload(uint32_t reason);
// Exactly 4 bytes give their value as received (which may name no reason); anything else 1.
uint32_t decodeReasonPayload(ZVByteView payload);

}  // namespace corvessa
