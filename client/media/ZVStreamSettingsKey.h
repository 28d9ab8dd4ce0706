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
// The four values back, or nothing when the text is not exactly that form (at most 128 bytes,
// each value a decimal integer with an optional sign) or a value is out of range: codec choice
// 0..2, bitrate 1..100000, frame and refresh rates 24..480.
std::optional<ZVStreamSettingsKey> parseStreamSettingsKey(std::string_view text);

}  // namespace corvessa
