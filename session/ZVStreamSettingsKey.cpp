#include "session/ZVStreamSettingsKey.h"

#include <algorithm>

#include "common/ArgumentReader.h"
#include "common/CommandParsers.h"

namespace corvessa {

std::string streamSettingsKey(const ZVStreamSettingsKey& key) {
    return "h265=" + std::to_string(key.h265) + ";bitrate=" + std::to_string(key.bitrate) +
           ";fps=" + std::to_string(key.fps) + ";refresh=" + std::to_string(key.refresh);
}

std::optional<ZVStreamSettingsKey> parseStreamSettingsKey(std::string_view text) {
    if (text.size() > 128) return std::nullopt;
    auto pieces = splitKeepingEmpty(text, ';');
    if (pieces.size() != 4) return std::nullopt;
    struct Field {
        std::string_view name;
        int64_t minimum, maximum;
    };
    static constexpr Field fields[] = {{"h265", 0, 2}, {"bitrate", 1, 100000}, {"fps", 24, 480}, {"refresh", 24, 480}};
    int64_t values[4];
    for (size_t i = 0; i < 4; ++i) {
        auto parts = splitKeepingEmpty(pieces[i], '=');
        if (parts.size() != 2 || parts[0] != fields[i].name) return std::nullopt;
        auto value = parseDecimalInteger(parts[1]);
        if (!value || *value < fields[i].minimum || *value > fields[i].maximum) return std::nullopt;
        values[i] = *value;
    }
    return ZVStreamSettingsKey{values[0], values[1], values[2], values[3]};
}

std::string resolutionRequestKey(int64_t width, int64_t height, int64_t refreshRate, int64_t dpi, int64_t generation,
                                 bool fixed) {
    int64_t clamped = std::clamp<int64_t>(generation, 0, 4294967295);
    return std::to_string(width) + "x" + std::to_string(height) + "@" + std::to_string(refreshRate) + ";" +
           std::to_string(dpi) + ";gen=" + std::to_string(clamped) + (fixed ? ";fixed=1" : "");
}

}  // namespace corvessa
