#include "files/clipboard/ZVClipboardTextPayload.h"

#include <algorithm>

#include "platform/Collation.h"

namespace corvessa {

namespace {
constexpr size_t kLargestPayload = 1048576;
}

std::optional<ZVBytes> encodeClipboardTextPayload(const std::string& text) {
    if (text.size() > kLargestPayload - 1 || text.find('\0') != std::string::npos) return std::nullopt;
    ZVBytes payload(text.begin(), text.end());
    payload.push_back(0);
    return payload;
}

std::optional<std::string> decodeClipboardTextPayload(ZVByteView payload) {
    if (payload.empty() || payload.size() > kLargestPayload || payload.back() != 0) return std::nullopt;
    auto body = payload.first(payload.size() - 1);
    if (std::find(body.begin(), body.end(), uint8_t(0)) != body.end()) return std::nullopt;
    std::string text(body.begin(), body.end());
    if (!platform::isValidUTF8(text)) return std::nullopt;
    return text;
}

}  // namespace corvessa
