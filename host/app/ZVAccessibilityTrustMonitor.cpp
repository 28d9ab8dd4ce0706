#include "host/app/ZVAccessibilityTrustMonitor.h"

namespace corvessa {

ZVAccessibilityTrustMonitor::ZVAccessibilityTrustMonitor(std::function<double()> now, std::function<bool()> check,
                                                         double recheckInterval)
    : recheckInterval_(recheckInterval), now_(std::move(now)), check_(std::move(check)) {
    cached_ = check_();
    lastCheck_ = now_();
}

bool ZVAccessibilityTrustMonitor::isTrusted() {
    std::lock_guard<std::mutex> guard(lock_);
    double t = now_();
    if (t - lastCheck_ >= recheckInterval_) {
        cached_ = check_();
        lastCheck_ = t;
    }
    return cached_;
}

bool ZVAccessibilityTrustMonitor::refresh() {
    double t = now_();
    bool answer = check_();
    std::lock_guard<std::mutex> guard(lock_);
    cached_ = answer;
    lastCheck_ = t;
    return answer;
}

}  // namespace corvessa
