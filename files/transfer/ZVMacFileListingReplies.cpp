#include "files/transfer/ZVMacFileListingReplies.h"

#include "common/LittleEndian.h"
#include "files/storage/ZVRootedPaths.h"
#include "platform/Collation.h"

namespace corvessa {

namespace {

constexpr uint32_t kSymbolicLinkAttribute = 0x400;
constexpr int32_t kIOError = 5;

// A text of length bytes at offset, or none when it does not fit or is not UTF-8.
std::optional<std::string> textAt(ZVByteView payload, size_t offset, size_t length) {
    if (offset > payload.size() || length > payload.size() - offset) return std::nullopt;
    std::string text(payload.begin() + ptrdiff_t(offset), payload.begin() + ptrdiff_t(offset + length));
    if (!platform::isValidUTF8(text)) return std::nullopt;
    return text;
}

// A name as it can be put in a text: bytes that are not UTF-8 become "?".
std::string shownName(std::string name) {
    if (platform::isValidUTF8(name)) return name;
    for (char& c : name)
        if (uint8_t(c) >= 0x80) c = '?';
    return name;
}

}  // namespace

std::optional<std::vector<ZVMacFileRoot>> decodeRootsPage(ZVByteView payload) {
    if (payload.size() < 4) return std::nullopt;
    uint16_t count = loadLE16(payload.data());
    uint16_t style = loadLE16(payload.data() + 2);
    if (style > 2) return std::nullopt;
    std::vector<ZVMacFileRoot> roots;
    size_t position = 4;
    for (uint16_t i = 0; i < count; ++i) {
        if (payload.size() - position < 28) return std::nullopt;
        const uint8_t* record = payload.data() + position;
        ZVMacFileRoot root;
        root.driveType = loadLE32(record);
        root.ready = loadLE32(record + 4) != 0;
        root.totalBytes = loadLE64(record + 8);
        root.freeBytes = loadLE64(record + 16);
        uint16_t pathLength = loadLE16(record + 24);
        uint16_t nameLength = loadLE16(record + 26);
        auto path = textAt(payload, position + 28, pathLength);
        auto name = textAt(payload, position + 28 + pathLength, nameLength);
        if (!path || !name || !isValidRemotePath(*path)) return std::nullopt;
        root.path = std::move(*path);
        root.name = std::move(*name);
        root.rootStyle = ZVFileRootStyle(style);
        roots.push_back(std::move(root));
        position += 28 + size_t(pathLength) + nameLength;
    }
    if (position != payload.size()) return std::nullopt;
    return roots;
}

std::optional<ZVMacFilePage> decodeListPage(ZVByteView payload, bool isListError) {
    uint32_t reason = 0;
    if (isListError) {
        if (payload.size() < 20) return std::nullopt;
        reason = loadLE32(payload.data() + payload.size() - 4);
        if (reason <= 1) reason = 1;
        payload = payload.first(payload.size() - 4);
    }
    if (payload.size() < 16) return std::nullopt;
    uint16_t pathLength = loadLE16(payload.data());
    uint16_t count = loadLE16(payload.data() + 2);
    ZVMacFilePage page;
    page.pageIndex = loadLE32(payload.data() + 4);
    page.hasMore = loadLE32(payload.data() + 8) != 0;
    page.error = int32_t(loadLE32(payload.data() + 12));
    auto path = textAt(payload, 16, pathLength);
    if (!path) return std::nullopt;
    page.path = std::move(*path);

    if (isListError) {
        if (count != 0 || payload.size() != 16 + size_t(pathLength)) return std::nullopt;
        page.hasMore = false;
        if (page.error == 0) page.error = kIOError;
        page.reason = ZVFileReason(reason);
        return page;
    }
    if (!isValidRemotePath(page.path)) return std::nullopt;
    size_t position = 16 + size_t(pathLength);
    for (uint16_t i = 0; i < count; ++i) {
        if (payload.size() - position < 24) return std::nullopt;
        const uint8_t* record = payload.data() + position;
        ZVMacFileEntry entry;
        entry.symbolicLink = (loadLE32(record) & kSymbolicLinkAttribute) != 0;
        entry.size = loadLE64(record + 4);
        entry.modifiedTime = loadLE64(record + 12);
        uint16_t nameLength = loadLE16(record + 20);
        entry.directory = record[22] != 0;
        if (payload.size() - position - 24 < nameLength) return std::nullopt;
        position += 24;
        std::string name(payload.begin() + ptrdiff_t(position), payload.begin() + ptrdiff_t(position + nameLength));
        position += nameLength;
        // One name this side cannot show or reach leaves the rest of the folder showing: it is
        // left out, and named.
        std::optional<std::string> joined;
        if (platform::isValidUTF8(name)) joined = joinRemotePath(name, page.path);
        if (!joined) {
            page.leftOutNames.push_back(shownName(std::move(name)));
            continue;
        }
        entry.name = std::move(name);
        entry.path = std::move(*joined);
        page.entries.push_back(std::move(entry));
    }
    if (position != payload.size()) return std::nullopt;
    page.reason = ZVFileReason::none;
    return page;
}

std::optional<std::string> joinRemotePath(std::string_view name, std::string_view folder) {
    if (!isValidRemotePath(folder) || name.empty() || name == "." || name == "..") return std::nullopt;
    for (char c : name)
        if (uint8_t(c) < 0x20 || c == '/' || c == '\\') return std::nullopt;
    std::string joined(folder);
    if (folder.front() == '/') {
        if (folder != "/") joined.push_back('/');
    } else {
        char separator = folder.find('\\') != std::string_view::npos ? '\\' : '/';
        if (folder.back() != separator) joined.push_back(separator);
    }
    joined.append(name);
    return joined;
}

}  // namespace corvessa
