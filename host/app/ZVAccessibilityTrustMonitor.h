#pragma once
// A cached answer to "may this process post input?", rechecked at most once a second so the
// injector can ask on every event without a round trip to the display server each time.
#include <functional>
#include <mutex>

namespace corvessa {

class ZVAccessibilityTrustMonitor {
public:
    ZVAccessibilityTrustMonitor(std::function<double()> now, std::function<bool()> check, double recheckInterval = 1.0);

    bool isTrusted();
    // Takes a live answer now and stores it (the "host-runtime" report does this).
    bool refresh();

private:
    std::mutex lock_;
    const double recheckInterval_;
    const std::function<double()> now_;
    const std::function<bool()> check_;
    bool cached_;
    double lastCheck_;
};

}  // namespace corvessa
