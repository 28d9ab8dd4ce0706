#include "client/media/ZVHostPointerStatus.h"

#include <array>
#include <charconv>
#include <vector>

namespace corvessa {

namespace {

bool isLowerOrDash(char c) { return (c >= 'a' && c <= 'z') || c == '-'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isValueCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '+' || c == '-' || c == '.' ||
           c == '_';
}

template <typename Predicate>
bool allOf(std::string_view text, Predicate predicate) {
    for (char c : text) {
        if (!predicate(c)) return false;
    }
    return true;
}

// 1 to `maxDigits` ASCII digits whose value is at most `limit`.
std::optional<uint64_t> readDecimal(std::string_view text, size_t maxDigits, uint64_t limit) {
    if (text.empty() || text.size() > maxDigits || !allOf(text, isDigit)) return std::nullopt;
    uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value > limit) return std::nullopt;
    return value;
}

std::optional<ZVHostPointer> parseMode(std::string_view piece) {
    ZVHostPointer pointer;
    if (piece.empty()) return pointer;
    if (piece.size() > 160) return std::nullopt;
    std::vector<std::string_view> items;
    size_t start = 0;
    while (true) {
        size_t separator = piece.find(';', start);
        items.push_back(piece.substr(start, separator == std::string_view::npos ? std::string_view::npos
                                                                                 : separator - start));
        if (separator == std::string_view::npos) break;
        start = separator + 1;
    }
    if (items.size() > 16) return std::nullopt;
    std::optional<std::string_view> mode, x, y;
    for (auto item : items) {
        if (item.empty()) return std::nullopt;
        size_t equals = item.find('=');
        if (equals == std::string_view::npos) return std::nullopt;
        auto key = item.substr(0, equals);
        auto value = item.substr(equals + 1);
        if (key.empty() || key.size() > 16 || !allOf(key, isLowerOrDash)) return std::nullopt;
        if (value.size() > 24 || !allOf(value, isValueCharacter)) return std::nullopt;
        if (key == "mode") mode = value;
        if (key == "x") x = value;
        if (key == "y") y = value;
    }
    pointer.relative = mode && *mode == "relative";
    auto coordinate = [](std::optional<std::string_view> value) -> std::optional<int64_t> {
        if (!value) return std::nullopt;
        auto number = readDecimal(*value, 5, 65535);
        if (!number) return std::nullopt;
        return int64_t(*number);
    };
    auto px = coordinate(x);
    auto py = coordinate(y);
    if (px && py) pointer.position = ZVHostPointer::Position{*px, *py};
    return pointer;
}

}  // namespace

std::optional<ZVHostPointerStatus> parseHostPointerStatus(std::string_view text) {
    size_t first = text.find('|');
    if (first == std::string_view::npos) return std::nullopt;
    auto generationPiece = text.substr(0, first);
    auto rest = text.substr(first + 1);
    size_t second = rest.find('|');
    auto cursorPiece = rest.substr(0, second);
    std::optional<std::string_view> modePiece;
    if (second != std::string_view::npos) modePiece = rest.substr(second + 1);

    auto generation = readDecimal(generationPiece, 10, UINT32_MAX);
    if (!generation) return std::nullopt;
    if (cursorPiece.empty() || cursorPiece.size() > 32 || !allOf(cursorPiece, isLowerOrDash)) return std::nullopt;

    ZVHostPointerStatus status;
    status.generation = uint32_t(*generation);
    status.cursor = cursorKindFromName(cursorPiece).value_or(ZVCursorKind::arrow);
    if (modePiece) {
        auto pointer = parseMode(*modePiece);
        if (!pointer) return std::nullopt;
        status.pointer = *pointer;
    }
    return status;
}

platform::SystemCursor cursorForKind(int kind) {
    switch (kind) {
        case 1:
            return platform::SystemCursor::iBeam;
        case 2:
            return platform::SystemCursor::pointingHand;
        case 5:
            return platform::SystemCursor::crosshair;
        case 6:
            return platform::SystemCursor::resizeLeftRight;
        case 7:
            return platform::SystemCursor::resizeUpDown;
        case 11:
            return platform::SystemCursor::operationNotAllowed;
        default:
            return platform::SystemCursor::arrow;
    }
}

}  // namespace corvessa
