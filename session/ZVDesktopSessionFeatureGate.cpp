#include "session/ZVDesktopSessionFeatureGate.h"

#include "common/CommandParsers.h"

namespace corvessa {

ZVDesktopSessionFeatures ZVDesktopSessionFeatureGate::features() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return features_;
}

std::optional<std::string> ZVDesktopSessionFeatureGate::requestID() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return requestID_;
}

bool ZVDesktopSessionFeatureGate::canAccept(const std::optional<std::string>& requestID,
                                            const ZVDesktopSessionFeatures& features) const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (!features.isValid()) return false;
    if (!requestID) return features == ZVDesktopSessionFeatures::defaults();
    if (!isValidRequestToken(*requestID)) return false;
    if (auto found = remembered_.find(*requestID); found != remembered_.end() && found->second != features) {
        return false;
    }
    if (requestID_ && *requestID_ == *requestID) return features == features_;
    return true;
}

bool ZVDesktopSessionFeatureGate::accept(const std::optional<std::string>& requestID,
                                         const ZVDesktopSessionFeatures& features) {
    return accept(requestID, features, [] { return true; });
}

bool ZVDesktopSessionFeatureGate::accept(const std::optional<std::string>& requestID,
                                         const ZVDesktopSessionFeatures& features,
                                         const std::function<bool()>& step) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (!canAccept(requestID, features)) return false;
    if (!step()) return false;
    features_ = features;
    requestID_ = requestID;
    if (requestID && !remembered_.contains(*requestID)) {
        if (order_.size() >= rememberedLimit) {
            remembered_.erase(order_.front());
            order_.pop_front();
        }
        order_.push_back(*requestID);
        remembered_.emplace(*requestID, features);
    }
    return true;
}

}  // namespace corvessa
