#include "client/media/ZVRemoteHostTelemetryState.h"

namespace corvessa {

ZVRemoteMediaTelemetryReport ZVRemoteHostTelemetryState::metricsSnapshot() const {
    std::lock_guard<std::mutex> guard(lock_);
    return report_;
}

void ZVRemoteHostTelemetryState::clear() {
    std::lock_guard<std::mutex> guard(lock_);
    report_ = {};
}

}  // namespace corvessa
