#include "files/transfer/ZVMacClipboardFilesPayload.h"

#include <algorithm>

#include "common/LittleEndian.h"
#include "files/storage/ZVRootedPaths.h"
#include "files/transfer/ZVFileMessage.h"
#include "platform/Collation.h"

namespace corvessa {

namespace {

bool isValidName(std::string_view name) {
    return platform::isValidUTF8(name) && isValidRelativePath(name) && name.find('/') == std::string_view::npos;
}

}  // namespace

std::string clipboardFilesDestination(const ZVBytes& origin, uint64_t generation) {
    static const char digits[] = "0123456789abcdef";
    std::string text = kClipboardFolderPrefix;
    for (uint8_t byte : origin) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 15]);
    }
    return text + "-" + std::to_string(generation) + "-0";
}

bool isAnnounceableClipboardName(const std::string& name) {
    return !name.empty() && name.size() < 65536 && isValidRelativePath(name) && name.find('/') == std::string::npos;
}

std::optional<ZVBytes> encodeClipboardFilesPayload(const ZVMacClipboardFilesAnnouncement& announcement) {
    if (announcement.origin.size() != 16 || announcement.entryDigest.size() != 32 ||
        announcement.transferID.size() != 16 || announcement.generation == 0)
        return std::nullopt;
    if (announcement.destination.size() >= 65536 || announcement.names.empty() ||
        announcement.names.size() >= 65536)
        return std::nullopt;
    uint64_t namesBytes = 0;
    for (const auto& name : announcement.names) {
        if (name.empty() || name.size() >= 65536) return std::nullopt;
        namesBytes += 2 + name.size();
    }
    // Bounded by what one file message carries, so a payload that passes here also encodes.
    if (kClipboardFilesFixedBytes + announcement.destination.size() + namesBytes > ZVFileMessage::maximumPayloadBytes)
        return std::nullopt;
    ZVBytes out;
    out.reserve(kClipboardFilesFixedBytes + announcement.destination.size() + namesBytes);
    out.insert(out.end(), announcement.origin.begin(), announcement.origin.end());
    appendLE64(out, announcement.generation);
    out.insert(out.end(), announcement.entryDigest.begin(), announcement.entryDigest.end());
    out.insert(out.end(), announcement.transferID.begin(), announcement.transferID.end());
    appendLE16(out, uint16_t(announcement.destination.size()));
    appendLE16(out, uint16_t(announcement.names.size()));
    appendLE32(out, uint32_t(namesBytes));
    out.insert(out.end(), announcement.destination.begin(), announcement.destination.end());
    for (const auto& name : announcement.names) {
        appendLE16(out, uint16_t(name.size()));
        out.insert(out.end(), name.begin(), name.end());
    }
    return out;
}

std::optional<ZVMacClipboardFilesAnnouncement> decodeClipboardFilesPayload(ZVByteView payload,
                                                                          ZVByteView headerTransferID) {
    if (payload.size() < kClipboardFilesFixedBytes || headerTransferID.size() != 16) return std::nullopt;
    const uint8_t* p = payload.data();
    if (!std::equal(p + 56, p + 72, headerTransferID.begin())) return std::nullopt;
    ZVMacClipboardFilesAnnouncement result;
    result.generation = loadLE64(p + 16);
    size_t destinationBytes = loadLE16(p + 72);
    size_t count = loadLE16(p + 74);
    uint64_t namesBytes = loadLE32(p + 76);
    if (result.generation == 0 || count < 1 || count > kMaximumReceivedNames) return std::nullopt;
    if (kClipboardFilesFixedBytes + destinationBytes + namesBytes != payload.size()) return std::nullopt;
    std::string_view destination(reinterpret_cast<const char*>(p + 80), destinationBytes);
    if (!platform::isValidUTF8(destination) || !isValidRelativePath(destination)) return std::nullopt;
    size_t offset = kClipboardFilesFixedBytes + destinationBytes;
    for (size_t i = 0; i < count; ++i) {
        if (payload.size() - offset < 2) return std::nullopt;
        size_t length = loadLE16(p + offset);
        offset += 2;
        if (length == 0 || payload.size() - offset < length) return std::nullopt;
        std::string_view name(reinterpret_cast<const char*>(p + offset), length);
        if (!isValidName(name)) return std::nullopt;
        result.names.emplace_back(name);
        offset += length;
    }
    if (offset != payload.size()) return std::nullopt;
    result.origin.assign(p, p + 16);
    result.entryDigest.assign(p + 24, p + 56);
    result.transferID.assign(p + 56, p + 72);
    result.destination = std::string(destination);
    return result;
}

}  // namespace corvessa
