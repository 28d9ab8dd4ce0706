#pragma once
// The text form of a stream-settings request and answer key:
// "h265=<codec choice>;bitrate=<Mbit/s>;fps=<frame rate>;refresh=<refresh rate>", all decimal.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvessa {

struct ZVStreamSettingsKey {
    int64_t h265 = 0;
    int64_t bitrate = 0;
    int64_t fps = 0;
    int64_t refresh = 0;
    bool operator==(const ZVStreamSettingsKey&) const = default;
};

std::string streamSettingsKey(const ZVStreamSettingsKey& key);
// The four values back, or nothing when the text is not exactly that form.
std::optional<ZVStreamSettingsKey> parseStreamSettingsKey(std::string_view text);

}  // namespace corvessa
