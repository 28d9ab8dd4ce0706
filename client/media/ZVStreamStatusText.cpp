#include "client/media/ZVStreamStatusText.h"

#include "common/CommandParsers.h"

namespace corvessa {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Blanks, an optional sign and digits from `position`; advances past them.
std::optional<int64_t> quadNumber(std::string_view text, size_t& position) {
    while (position < text.size() &&
           (text[position] == ' ' || text[position] == '\t' || text[position] == '\n' || text[position] == '\r')) {
        ++position;
    }
    bool negative = false;
    if (position < text.size() && (text[position] == '+' || text[position] == '-')) {
        negative = text[position] == '-';
        ++position;
    }
    size_t start = position;
    int64_t value = 0;
    while (position < text.size() && isDigit(text[position])) {
        if (value > (INT64_MAX - (text[position] - '0')) / 10) return std::nullopt;
        value = value * 10 + (text[position] - '0');
        ++position;
    }
    if (position == start) return std::nullopt;
    value = negative ? -value : value;
    // No mode or status needs more; larger numbers would only overflow the arithmetic on them.
    if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return value;
}

}  // namespace

std::optional<ZVModeQuad> parseModeQuad(std::string_view text) {
    size_t position = 0;
    ZVModeQuad quad;
    int64_t* values[] = {&quad.width, &quad.height, &quad.rate, &quad.status};
    const char separators[] = {'x', '@', '|'};
    for (size_t i = 0; i < 4; ++i) {
        auto value = quadNumber(text, position);
        if (!value) return std::nullopt;
        *values[i] = *value;
        if (i < 3) {
            if (position >= text.size() || text[position] != separators[i]) return std::nullopt;
            ++position;
        }
    }
    return quad;
}

int64_t parseStatusGeneration(std::string_view text) {
    auto found = text.find(";gen=");
    if (found == std::string_view::npos) return 0;
    int64_t value = 0;
    for (size_t i = found + 5; i < text.size() && isDigit(text[i]); ++i) {
        value = std::min<int64_t>(value * 10 + (text[i] - '0'), 4294967295);
    }
    return value;
}

int resourceStatusFlag(std::string_view text) {
    if (text.find(";resource=commit_exhausted") != std::string_view::npos) return 2;
    if (text.find(";resource=low_commit") != std::string_view::npos) return 1;
    return 0;
}

int64_t parseDisplayInteger(std::string_view text) {
    size_t position = 0;
    while (position < text.size() && (text[position] == ' ' || (text[position] >= '\t' && text[position] <= '\r'))) {
        ++position;
    }
    bool negative = false;
    if (position < text.size() && (text[position] == '+' || text[position] == '-')) {
        negative = text[position] == '-';
        ++position;
    }
    constexpr int64_t limit = int64_t(1) << 31;
    int64_t magnitude = 0;
    while (position < text.size() && isDigit(text[position])) {
        magnitude = std::min<int64_t>(magnitude * 10 + (text[position] - '0'), limit);
        ++position;
    }
    return negative ? -magnitude : std::min<int64_t>(magnitude, limit - 1);
}

std::vector<ZVRemoteDisplay> parseRemoteDisplays(std::string_view text) {
    std::vector<ZVRemoteDisplay> displays;
    auto elements = splitKeepingEmpty(text, ';');
    if (elements.size() < 2) return displays;
    for (size_t i = 1; i < elements.size(); ++i) {
        auto fields = splitKeepingEmpty(elements[i], '|');
        if (fields.size() < 8) continue;
        ZVRemoteDisplay display;
        display.index = parseDisplayInteger(fields[0]);
        display.name = std::string(fields[1]);
        display.width = parseDisplayInteger(fields[4]);
        display.height = parseDisplayInteger(fields[5]);
        display.refreshRate = parseDisplayInteger(fields[6]);
        display.primary = parseDisplayInteger(fields[7]) != 0;
        // Older hosts name their virtual display instead of flagging it.
        display.isVirtual = fields.size() == 8 ? display.name.find("Zelvane") != std::string::npos
                                               : parseDisplayInteger(fields[8]) != 0;
        displays.push_back(std::move(display));
    }
    return displays;
}

}  // namespace corvessa
