#include "files/transfer/ZVFileMessageMasks.h"

#include <cstring>

#include "common/LittleEndian.h"

namespace corvessa {

const ZVFileMessageMaskRow& ZVFileMessageMasks::row(ZVFileMessageType type, uint32_t flags) const {
    using T = ZVFileMessageType;
    switch (type) {
        case T::hello:
        case T::listRequest:
        case T::fetchRequest:
        case T::mkdirRequest:
        case T::rootsRequest:
        case T::listCancel:
        case T::operationRequest:
            return requests;
        case T::capabilities:
            return capabilities;
        case T::manifest:
            if (!(flags & 0x01u)) return laterManifest;
            return (flags & 0x20u) ? fetchedManifest : offeredManifest;
        case T::clipboardFiles:
            return clipboardFiles;
        case T::dragPathsRequest:
        case T::dragSelectionRequest:
            return dragRequests;
        case T::dragExportBegin:
        case T::dragExportReady:
        case T::dragExportCancel:
        case T::dragPointer:
        case T::dragRangeData:
        case T::dragManifestPage:
        case T::dragManifestEnd:
            return dragExport;
        case T::dragRangeRequest:
        case T::dragResult:
            return dragImport;
        default:
            return transfer;
    }
}

std::optional<ZVFileMessageHeader> peekFileMessageHeader(ZVByteView bytes) {
    if (bytes.size() < ZVFileMessage::headerBytes || std::memcmp(bytes.data(), "ZVDF", 4) != 0) return std::nullopt;
    const uint8_t* in = bytes.data();
    if (loadLE16(in + 4) != ZVFileMessage::currentVersion) return std::nullopt;
    auto type = fileMessageTypeFromWire(loadLE16(in + 6));
    if (!type) return std::nullopt;
    uint32_t length = loadLE32(in + 16);
    if (length > ZVFileMessage::maximumPayloadBytes || bytes.size() != ZVFileMessage::headerBytes + length) {
        return std::nullopt;
    }
    return ZVFileMessageHeader{*type, loadLE32(in + 8)};
}

}  // namespace corvessa
