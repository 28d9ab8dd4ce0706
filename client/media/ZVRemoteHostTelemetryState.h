#pragma once
// What the host reports of its media side (start-up status lines, media telemetry), kept for the
// controller's metrics. Reading the host's reports arrives with the session's host messages;
// until then the snapshot holds the unknown defaults.
#include <cstdint>
#include <mutex>
#include <string>

namespace corvessa {

struct ZVRemoteMediaTelemetryReport {
    std::string encoder;
    bool hardwareEncoder = false;
    bool hardwareEncoderKnown = false;
    int32_t remoteOutputWidth = 0;
    int32_t remoteOutputHeight = 0;
    int32_t remoteOutputRate = 0;
    std::string remoteMediaBackend;
};

class ZVRemoteHostTelemetryState {
public:
    ZVRemoteMediaTelemetryReport metricsSnapshot() const;
    void clear();

private:
    mutable std::mutex lock_;
    ZVRemoteMediaTelemetryReport report_;
};

}  // namespace corvessa
