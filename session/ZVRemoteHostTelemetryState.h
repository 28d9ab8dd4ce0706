#pragma once
// What the host reports of its capture and encoder: the start-up status line of message kind 44
// (written by hosts with a Linux display back end) and the media telemetry report of kind 46
// (written by our host). The latest of each is kept for the controller's metrics; the parsers are
// strict, so a text that does not match exactly stores nothing.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace corvessa {

struct ZVStartupMode {
    int64_t width = 0;
    int64_t height = 0;
    int64_t refreshRate = 0;
    bool operator==(const ZVStartupMode&) const = default;
};

struct ZVRemoteStartupStatus {
    int64_t generation = 0;
    std::string backend;
    ZVStartupMode mode;
    int64_t dpi = 0;
    bool h265 = false;
    bool hardware = false;
    bool resourceFallback = false;
    std::string reason;
    double fps = 0;
    double captureMs = 0;
    double encodeMs = 0;
    int64_t bitrateMbps = 0;
    bool operator==(const ZVRemoteStartupStatus&) const = default;
};

// Also what our host writes as message kind 46.
struct ZVRemoteMediaTelemetry {
    uint64_t generation = 0;
    int64_t width = 0;
    int64_t height = 0;
    int64_t configuredRate = 0;
    std::string codec;    // "h264" or "hevc"
    std::string encoder;  // "hardware" or "software"
    std::string backend;  // "screencapturekit"
    bool operator==(const ZVRemoteMediaTelemetry&) const = default;

    // "1|generation|width|height|configuredRate|codec|encoder|backend"
    std::string reportText() const;
};

struct ZVRemoteMediaTelemetryReport {
    std::string encoder = "unknown";
    bool hardwareEncoder = false;
    bool hardwareEncoderKnown = false;
    int32_t remoteOutputWidth = 0;
    int32_t remoteOutputHeight = 0;
    int32_t remoteOutputRate = 0;
    std::string remoteMediaBackend = "unknown";
    bool operator==(const ZVRemoteMediaTelemetryReport&) const = default;
};

// "gen=..;backend=..;mode=WxH@R;dpi=..;h265=..;hardware=..;fallback=..;reason=..;fps=..;capture=..;
// encode=..;bitrate=..", at most 511 bytes, every value in range.
std::optional<ZVRemoteStartupStatus> parseStartupStatusLine(std::string_view text);
// Eight "|" fields, shorter than 128 bytes.
std::optional<ZVRemoteMediaTelemetry> parseMediaTelemetryReport(std::string_view text);

// The mode and "h265=" text of the last start-up status that reported a resource fallback.
struct ZVFallbackRungRecord {
    std::optional<ZVStartupMode> mode;
    std::string h265Text;
};
// True, and the record takes the line's values, when the line reports a resource fallback to a
// mode or codec other than the one recorded.
bool hostStatusChanged(std::string_view text, ZVFallbackRungRecord& record);

class ZVRemoteMediaTelemetryState {
public:
    // Stores a report whose generation is newer than the stored one.
    bool update(uint32_t kind, std::string_view text);
    std::optional<ZVRemoteMediaTelemetry> status() const;
    void clear();

private:
    mutable std::mutex lock_;
    std::optional<ZVRemoteMediaTelemetry> status_;
};

class ZVRemoteHostTelemetryState {
public:
    // 2 when a start-up status line was stored (kind 44, generation not older), 1 when a
    // telemetry report was (kind 46, generation newer), 0 otherwise.
    int ingestStatusMessage(uint32_t kind, std::string_view text);
    ZVRemoteMediaTelemetryReport metricsSnapshot() const;
    std::optional<ZVRemoteStartupStatus> startupStatus() const;
    std::optional<ZVRemoteMediaTelemetry> mediaTelemetry() const { return mediaTelemetry_.status(); }
    // Forgets both; the two locks are never held together.
    void clear();

private:
    ZVRemoteMediaTelemetryState mediaTelemetry_;
    mutable std::mutex lock_;
    std::optional<ZVRemoteStartupStatus> startupStatus_;
};

}  // namespace corvessa
