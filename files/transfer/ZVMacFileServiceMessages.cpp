#include "files/transfer/ZVMacFileServiceMessages.h"

#include <algorithm>

#include "common/LittleEndian.h"
#include "platform/Collation.h"

namespace corvessa {

namespace {

constexpr size_t kMaximumFieldBytes = 65535;
constexpr size_t kMaximumResultTextBytes = 65525;

void appendText(ZVBytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

void appendListHeader(ZVBytes& out, std::string_view path, uint16_t count, uint32_t pageIndex, bool hasMore,
                      int32_t error) {
    std::string_view cut = path.substr(0, std::min(path.size(), kMaximumFieldBytes));
    appendLE16(out, uint16_t(cut.size()));
    appendLE16(out, count);
    appendLE32(out, pageIndex);
    appendLE32(out, hasMore ? 1 : 0);
    appendLE32(out, uint32_t(error));
    appendText(out, cut);
}

}  // namespace

std::optional<ZVMacPreparedFileResponseBatch> makePreparedFileResponseBatch(
    const std::vector<std::pair<ZVFileMessageType, ZVBytes>>& replies, ZVByteView requestID) {
    ZVMacPreparedFileResponseBatch batch;
    size_t total = 0;
    for (const auto& [type, payload] : replies) {
        auto wire = encodeFileMessage(type, requestID, payload);
        if (!wire || wire->size() > kMaximumBatchMessageBytes || wire->size() > kMaximumBatchBytes - total) {
            return std::nullopt;
        }
        total += wire->size();
        batch.messages.push_back(ZVMacPreparedFileResponse{std::move(*wire), 0});
    }
    batch.byteCount = int64_t(total);
    return batch;
}

ZVBytes encodeListRequest(std::string_view path, uint32_t pageSize) {
    ZVBytes payload;
    payload.reserve(6 + path.size());
    appendLE32(payload, pageSize);
    appendLE16(payload, uint16_t(path.size()));
    appendText(payload, path);
    return payload;
}

std::optional<ZVListRequest> decodeListRequest(const ZVFileMessage& message) {
    const ZVBytes& payload = message.payload;
    if (message.type != ZVFileMessageType::listRequest || payload.size() < 6) return std::nullopt;
    uint32_t pageSize = loadLE32(payload.data());
    size_t length = loadLE16(payload.data() + 4);
    if (pageSize < 1 || pageSize > 4096 || payload.size() != 6 + length) return std::nullopt;
    std::string path(payload.begin() + 6, payload.end());
    if (!platform::isValidUTF8(path)) return std::nullopt;
    return ZVListRequest{std::move(path), pageSize};
}

ZVBytes encodeListPage(const ZVMacFilePage& page) {
    size_t kept = 0, bytes = 16 + page.path.size();
    for (const auto& entry : page.entries) {
        if (entry.name.size() > kMaximumFieldBytes) continue;
        ++kept;
        bytes += 24 + entry.name.size();
    }
    ZVBytes payload;
    payload.reserve(bytes);
    appendListHeader(payload, page.path, uint16_t(std::min(kept, kMaximumFieldBytes)), uint32_t(page.pageIndex),
                     page.hasMore, page.error);
    size_t written = 0;
    for (const auto& entry : page.entries) {
        if (entry.name.size() > kMaximumFieldBytes) continue;  // left out, never cut
        if (written++ == kMaximumFieldBytes) break;
        uint32_t attributes = entry.directory ? kFileAttributeDirectory : kFileAttributeNormal;
        if (entry.symbolicLink) attributes |= kFileAttributeReparsePoint;
        size_t at = payload.size();
        payload.resize(at + 24);
        uint8_t* record = payload.data() + at;
        storeLE32(record, attributes);
        storeLE64(record + 4, entry.size);
        storeLE64(record + 12, entry.modifiedTime);
        storeLE16(record + 20, uint16_t(entry.name.size()));
        record[22] = entry.directory ? 1 : 0;
        record[23] = 0;
        appendText(payload, entry.name);
    }
    return payload;
}

ZVBytes encodeListError(std::string_view path, uint32_t pageIndex, int32_t error, uint32_t reason) {
    ZVBytes payload;
    appendListHeader(payload, path, 0, pageIndex, false, error);
    appendLE32(payload, reason);
    return payload;
}

ZVBytes encodeRootsPage(const std::vector<ZVMacFileRoot>& roots) {
    std::vector<const ZVMacFileRoot*> kept;
    for (const auto& root : roots) {
        if (root.path.size() > kMaximumFieldBytes || root.name.size() > kMaximumFieldBytes) continue;
        if (kept.size() == kMaximumFieldBytes) break;
        kept.push_back(&root);
    }
    ZVBytes payload;
    appendLE16(payload, uint16_t(kept.size()));
    appendLE16(payload, uint16_t(ZVFileRootStyle::posix));
    for (const auto* root : kept) {
        appendLE32(payload, root->driveType);
        appendLE32(payload, root->ready ? 1 : 0);
        appendLE64(payload, root->totalBytes);
        appendLE64(payload, root->freeBytes);
        appendLE16(payload, uint16_t(root->path.size()));
        appendLE16(payload, uint16_t(root->name.size()));
        appendText(payload, root->path);
        appendText(payload, root->name);
    }
    return payload;
}

ZVBytes encodeOperationResult(uint32_t status, std::string_view text, uint32_t reason) {
    if (text.size() > kMaximumResultTextBytes) text = {};
    if (status == 0) reason = 0;
    else if (reason == 0) reason = 1;
    ZVBytes payload;
    payload.reserve(10 + text.size());
    appendLE32(payload, status);
    appendLE16(payload, uint16_t(text.size()));
    appendText(payload, text);
    appendLE32(payload, reason);
    return payload;
}

std::optional<uint32_t> trailingReasonCode(ZVByteView payload) {
    if (payload.size() < 4) return std::nullopt;
    return loadLE32(payload.data() + payload.size() - 4);
}

}  // namespace corvessa
