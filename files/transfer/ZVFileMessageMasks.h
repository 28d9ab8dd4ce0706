#pragma once
// Which session features each file message needs, per program: the mask under which a program
// may send a message and the mask under which it takes one from its peer. One program's send
// column is the other's receive column, so a message the sender was allowed to send is one the
// receiver will take. A mask passes when the grant is valid and shares a bit with it.
#include <cstdint>
#include <optional>

#include "common/Bytes.h"
#include "files/transfer/ZVFileMessage.h"

namespace corvessa {

struct ZVFileMessageMaskRow {
    uint32_t send = 0;
    uint32_t receive = 0;
};

struct ZVFileMessageMasks {
    // hello, listRequest, fetchRequest, mkdirRequest, rootsRequest, listCancel, operationRequest
    ZVFileMessageMaskRow requests;
    ZVFileMessageMaskRow capabilities;
    // A manifest whose header flags hold 0x20: the answer to a fetch.
    ZVFileMessageMaskRow fetchedManifest;
    // Any other manifest: an offer.
    ZVFileMessageMaskRow offeredManifest;
    ZVFileMessageMaskRow clipboardFiles;
    // dragPathsRequest, dragSelectionRequest
    ZVFileMessageMaskRow dragRequests;
    // dragExportBegin, dragExportReady, dragExportCancel, dragPointer, dragRangeRequest,
    // dragRangeData, dragResult, dragManifestPage, dragManifestEnd
    ZVFileMessageMaskRow dragExport;
    // Every other type: listings, transfer traffic, roots, operation answers, conflicts.
    ZVFileMessageMaskRow transfer;

    const ZVFileMessageMaskRow& row(ZVFileMessageType type, uint32_t flags) const;
};

// The host sends what the controller takes, and takes what the controller sends.
inline constexpr ZVFileMessageMasks hostFileMessageMasks{
    .requests = {.send = 0x100, .receive = 0x2},
    .capabilities = {.send = 0xD1A, .receive = 0xD1A},
    .fetchedManifest = {.send = 0x2, .receive = 0x100},
    .offeredManifest = {.send = 0x500, .receive = 0xA},
    .clipboardFiles = {.send = 0x400, .receive = 0x8},
    .dragRequests = {.send = 0x800, .receive = 0x10},
    .dragExport = {.send = 0x810, .receive = 0x810},
    .transfer = {.send = 0x50A, .receive = 0x50A},
};
inline constexpr ZVFileMessageMasks controllerFileMessageMasks{
    .requests = {.send = 0x2, .receive = 0x100},
    .capabilities = {.send = 0xD1A, .receive = 0xD1A},
    .fetchedManifest = {.send = 0x100, .receive = 0x2},
    .offeredManifest = {.send = 0xA, .receive = 0x500},
    .clipboardFiles = {.send = 0x8, .receive = 0x400},
    .dragRequests = {.send = 0x10, .receive = 0x800},
    .dragExport = {.send = 0x810, .receive = 0x810},
    .transfer = {.send = 0x50A, .receive = 0x50A},
};

// The type and flags of a whole well-formed file message (the conditions of
// ZVFileMessage::decode), read without copying its payload; none when it does not decode.
struct ZVFileMessageHeader {
    ZVFileMessageType type;
    uint32_t flags;
};
std::optional<ZVFileMessageHeader> peekFileMessageHeader(ZVByteView bytes);

}  // namespace corvessa
