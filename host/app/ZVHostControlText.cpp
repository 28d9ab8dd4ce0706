#include "host/app/ZVHostControlText.h"

#include <charconv>
#include <vector>

#include "peerlink/ZVWireError.h"

namespace corvessa {

namespace {

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        size_t end = text.find(separator, start);
        if (end == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

// A plain decimal number: digits only, no sign, no spaces.
std::optional<int64_t> decimal(std::string_view text) {
    if (text.empty() || text.size() > 18) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    int64_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

std::optional<ZVHostResolutionRequest> parseResolutionRequest(std::string_view text) {
    if (text.size() > 96) return std::nullopt;
    auto fields = split(text, ';');
    if (fields.size() > 4) return std::nullopt;
    auto modeParts = split(fields[0], '@');
    if (modeParts.size() != 2) return std::nullopt;
    auto size = split(modeParts[0], 'x');
    if (size.size() != 2) return std::nullopt;
    auto width = decimal(size[0]), height = decimal(size[1]), rate = decimal(modeParts[1]);
    if (!width || !height || !rate) return std::nullopt;
    int64_t dpi = 0;
    if (fields.size() >= 2) {
        auto value = decimal(fields[1]);
        if (!value) return std::nullopt;
        dpi = *value;
    }
    if (fields.size() >= 3) {
        if (!startsWith(fields[2], "gen=")) return std::nullopt;
        auto generation = decimal(fields[2].substr(4));
        if (!generation || *generation > 0xFFFFFFFFll) return std::nullopt;
    }
    if (fields.size() == 4 && fields[3] != "fixed=1") return std::nullopt;
    if (*width < 1 || *width > 16384 || *height < 1 || *height > 16384) return std::nullopt;
    if (*rate < 24 || *rate > 480 || dpi > 768) return std::nullopt;
    return ZVHostResolutionRequest{*width, *height, *rate};
}

std::optional<uint32_t> parseGenerationSuffix(std::string_view text) {
    size_t at = text.find(";gen=");
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(at + 5);
    size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (digits == 0 || digits > 10) return std::nullopt;
    auto value = decimal(rest.substr(0, digits));
    if (!value || *value > 0xFFFFFFFFll) return std::nullopt;
    return uint32_t(*value);
}

std::optional<ZVHostVideoPauseRequest> parseVideoPauseRequest(std::string_view text) {
    if (text.size() > 21) return std::nullopt;
    ZVHostVideoPauseRequest request;
    std::string_view digits;
    if (startsWith(text, "pause;seq=")) {
        request.pause = true;
        digits = text.substr(10);
    } else if (startsWith(text, "resume;seq=")) {
        digits = text.substr(11);
    } else {
        return std::nullopt;
    }
    if (digits.empty() || digits.size() > 10 || digits[0] == '0') return std::nullopt;
    auto value = decimal(digits);
    if (!value || *value > 0xFFFFFFFFll) return std::nullopt;
    request.sequence = uint32_t(*value);
    return request;
}

std::string cleanDisplayName(std::string_view name) {
    // Bytes of multi-byte UTF-8 sequences are all >= 0x80 and pass through unchanged; only
    // ASCII separators and control characters (and C1 controls, U+0080..U+009F) are replaced.
    std::string replaced;
    replaced.reserve(name.size());
    for (size_t i = 0; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(name[i + 1]) <= 0x9F) {
            replaced.push_back(' ');
            ++i;
            continue;
        }
        replaced.push_back(c == ';' || c == '|' || c < 0x20 || c == 0x7F ? ' ' : char(c));
    }
    std::string cleaned;
    for (auto piece : split(replaced, ' ')) {
        if (piece.empty()) continue;
        if (!cleaned.empty()) cleaned.push_back(' ');
        cleaned.append(piece);
    }
    return cleaned.empty() ? "Display" : cleaned;
}

std::string displayDescriptorText(const std::optional<ZVHostDisplayDescriptor>& d) {
    if (!d) return "0";
    auto n = [](int64_t value) { return std::to_string(value); };
    return "1;0|" + cleanDisplayName(d->name) + "|" + n(d->x) + "|" + n(d->y) + "|" + n(d->pixelWidth) + "|" +
           n(d->pixelHeight) + "|" + n(d->refreshRate) + "|" + (d->isPrimary ? "1" : "0") + "|" +
           (d->isVirtual ? "1" : "0");
}

ZVCaptureStartupRecoveryDecision captureStartupRecoveryDecision(const std::exception& error, int64_t retry) {
    auto wire = dynamic_cast<const ZVWireError*>(&error);
    if (wire && wire->kind() == ZVWireError::Kind::socketFailure && wire->text() == "no_display" && retry < 40) {
        return {true, 250, retry + 1, retry == 0};
    }
    return {false, 0, retry, false};
}

}  // namespace corvessa
