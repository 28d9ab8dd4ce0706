#pragma once
// The two request keys the controller sends the host: the stream-settings key (request kind 32,
// answer kind 33), "h265=<codec choice>;bitrate=<Mbit/s>;fps=<frame rate>;refresh=<refresh rate>",
// and the mode key (request kind 30), "WxH@R;dpi;gen=G[;fixed=1]"; all numbers decimal.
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

// The generation is clamped to 0..4294967295.
std::string resolutionRequestKey(int64_t width, int64_t height, int64_t refreshRate, int64_t dpi, int64_t generation,
                                 bool fixed);

}  // namespace corvessa
