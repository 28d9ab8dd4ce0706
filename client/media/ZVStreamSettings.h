#pragma once
// The stream settings a session starts with and the parent may change: resolution preference,
// refresh rate, codec, bitrate and decoder choice.
#include <cstdint>

namespace corvessa {

struct ZVResolutionPreference {
    enum class Kind { client, host, fixed };
    Kind kind = Kind::host;
    int64_t width = 0;  // fixed only
    int64_t height = 0;

    static ZVResolutionPreference client() { return {Kind::client, 0, 0}; }
    static ZVResolutionPreference host() { return {Kind::host, 0, 0}; }
    static ZVResolutionPreference fixed(int64_t width, int64_t height) { return {Kind::fixed, width, height}; }
    bool operator==(const ZVResolutionPreference&) const = default;
};

enum class ZVCodecChoice : uint8_t { h264 = 0, hevc = 1, automatic = 2 };

struct ZVStreamSettings {
    ZVResolutionPreference resolution;
    int64_t refreshRate = 60;
    ZVCodecChoice codec = ZVCodecChoice::automatic;
    bool automaticBitrate = true;
    int64_t bitrate = 20;  // Mbit/s
    bool softwareDecoder = false;
    bool operator==(const ZVStreamSettings&) const = default;

    // Whether the host would stream differently: the resolution preference, refresh rate, codec
    // or bitrate mode differ, or both are manual with other bitrates (the decoder choice is local).
    static bool streamDiffers(const ZVStreamSettings& a, const ZVStreamSettings& b) {
        return !(a.resolution == b.resolution) || a.refreshRate != b.refreshRate || a.codec != b.codec ||
               a.automaticBitrate != b.automaticBitrate ||
               (!a.automaticBitrate && !b.automaticBitrate && a.bitrate != b.bitrate);
    }
};

}  // namespace corvessa
