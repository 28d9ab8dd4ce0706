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
    // The first manifest message of a transfer (flag 0x01) with flag 0x20: the answer to a fetch.
    ZVFileMessageMaskRow fetchedManifest;
    // Any other first manifest message: an offer.
    ZVFileMessageMaskRow offeredManifest;
    // A later manifest message (no flag 0x01) goes with whatever its transfer is, which its first
    // message was judged by: it passes under either, and the receiver takes it only into a
    // transfer that exists (a fetch's answer carries 0x20 on its first message alone).
    ZVFileMessageMaskRow laterManifest;
    ZVFileMessageMaskRow clipboardFiles;
    // dragPathsRequest, dragSelectionRequest: asking the peer for the items of its drag.
    ZVFileMessageMaskRow dragRequests;
    // The exporting side's messages: dragExportBegin, dragExportReady, dragExportCancel,
    // dragPointer, dragRangeData, dragManifestPage, dragManifestEnd.
    ZVFileMessageMaskRow dragExport;
    // The receiving side's messages: dragRangeRequest, dragResult.
    ZVFileMessageMaskRow dragImport;
    // Every other type: listings, transfer traffic, roots, operation answers, conflicts.
    ZVFileMessageMaskRow transfer;

    const ZVFileMessageMaskRow& row(ZVFileMessageType type, uint32_t flags) const;
};

// Drags go by the bit of their direction: a drag started on the controller and dropped onto the
// host needs 0x10 in every message of it, a drag started on the host and taken out of it 0x800
// (the controller's question for the host's drag included).
// The host sends what the controller takes, and takes what the controller sends.
inline constexpr ZVFileMessageMasks hostFileMessageMasks{
    .requests = {.send = 0x100, .receive = 0x2},
    .capabilities = {.send = 0xD1A, .receive = 0xD1A},
    .fetchedManifest = {.send = 0x2, .receive = 0x100},
    .offeredManifest = {.send = 0x500, .receive = 0xA},
    .laterManifest = {.send = 0x502, .receive = 0x10A},
    .clipboardFiles = {.send = 0x400, .receive = 0x8},
    .dragRequests = {.send = 0x10, .receive = 0x800},
    .dragExport = {.send = 0x800, .receive = 0x10},
    .dragImport = {.send = 0x10, .receive = 0x800},
    .transfer = {.send = 0x50A, .receive = 0x50A},
};
inline constexpr ZVFileMessageMasks controllerFileMessageMasks{
    .requests = {.send = 0x2, .receive = 0x100},
    .capabilities = {.send = 0xD1A, .receive = 0xD1A},
    .fetchedManifest = {.send = 0x100, .receive = 0x2},
    .offeredManifest = {.send = 0xA, .receive = 0x500},
    .laterManifest = {.send = 0x10A, .receive = 0x502},
    .clipboardFiles = {.send = 0x8, .receive = 0x400},
    .dragRequests = {.send = 0x800, .receive = 0x10},
    .dragExport = {.send = 0x10, .receive = 0x800},
    .dragImport = {.send = 0x800, .receive = 0x10},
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
