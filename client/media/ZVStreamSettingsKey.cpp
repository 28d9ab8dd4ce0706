#include "client/media/ZVStreamSettingsKey.h"

#include <charconv>

namespace corvessa {

std::string streamSettingsKey(const ZVStreamSettingsKey& key) {
    return "h265=" + std::to_string(key.h265) + ";bitrate=" + std::to_string(key.bitrate) +
           ";fps=" + std::to_string(key.fps) + ";refresh=" + std::to_string(key.refresh);
}

std::optional<ZVStreamSettingsKey> parseStreamSettingsKey(std::string_view text) {
    ZVStreamSettingsKey key;
    struct Field {
        std::string_view name;
        int64_t* value;
    };
    const Field fields[] = {{"h265=", &key.h265}, {"bitrate=", &key.bitrate}, {"fps=", &key.fps},
                            {"refresh=", &key.refresh}};
    bool first = true;
    for (const auto& field : fields) {
        if (!first) {
            if (!text.starts_with(';')) return std::nullopt;
            text.remove_prefix(1);
        }
        first = false;
        if (!text.starts_with(field.name)) return std::nullopt;
        text.remove_prefix(field.name.size());
        // Plain decimal digits only: no sign, no spaces.
        if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *field.value);
        if (error != std::errc()) return std::nullopt;
        text.remove_prefix(size_t(end - text.data()));
    }
    if (!text.empty()) return std::nullopt;
    return key;
}

}  // namespace corvessa
