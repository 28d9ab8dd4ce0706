#include "client/app/ZVHostAnswers.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <vector>


namespace corvessa {

std::optional<double> parseEncodeTimeReport(ZVByteView payload) {
    if (payload.size() != 4) return std::nullopt;
    uint32_t bits = uint32_t(payload[0]) | uint32_t(payload[1]) << 8 | uint32_t(payload[2]) << 16 |
                    uint32_t(payload[3]) << 24;
    double value = double(std::bit_cast<float>(bits));
    if (!std::isfinite(value) || value < 0 || value > 60000) return std::nullopt;
    return value;
}

bool streamAnswerMatchesRequest(std::string_view answer, std::string_view pendingKey) {
    auto pending = parseStreamSettingsKey(pendingKey);
    if (!pending) return true;
    auto bar = answer.find('|');
    auto answered = parseStreamSettingsKey(answer.substr(0, bar));
    if (!answered) return true;
    return answered->h265 == pending->h265 && answered->bitrate == pending->bitrate;
}

std::optional<ZVStreamSettingsAnswer> parseStreamSettingsAnswer(std::string_view answer) {
    // Empty pieces are dropped, so "a||1" still gives two pieces.
    std::vector<std::string_view> pieces;
    auto bar = answer.find('|');
    if (bar == std::string_view::npos) {
        pieces.push_back(answer);
    } else {
        pieces.push_back(answer.substr(0, bar));
        pieces.push_back(answer.substr(bar + 1));
    }
    std::erase_if(pieces, [](std::string_view piece) { return piece.empty(); });
    if (pieces.size() != 2) return std::nullopt;
    auto key = parseStreamSettingsKey(pieces[0]);
    if (!key) return std::nullopt;
    std::string_view number = pieces[1];
    bool negative = false;
    if (number.starts_with('+') || number.starts_with('-')) {
        negative = number.front() == '-';
        number.remove_prefix(1);
    }
    if (number.empty()) return std::nullopt;
    int64_t status = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), status);
    if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
    return ZVStreamSettingsAnswer{*key, negative ? -status : status};
}

}  // namespace corvessa
