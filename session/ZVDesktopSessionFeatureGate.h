#pragma once
// Holds the current feature grant and refuses a grant that contradicts one already taken for
// the same request, so a reconnect cannot widen what the parent negotiated.
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "session/ZVDesktopSessionFeatures.h"

namespace corvessa {

class ZVDesktopSessionFeatureGate {
public:
    static constexpr size_t rememberedLimit = 64;

    // A copy of the current grant, taken under the lock.
    ZVDesktopSessionFeatures features() const;
    std::optional<std::string> requestID() const;
    bool allows(uint32_t mask) const { return features().allows(mask); }

    bool canAccept(const std::optional<std::string>& requestID, const ZVDesktopSessionFeatures& features) const;
    bool accept(const std::optional<std::string>& requestID, const ZVDesktopSessionFeatures& features);
    // As accept, but the features are taken only when step (run under the gate's lock, after the
    // check passed) succeeds; the host configures its transport for a new peer this way.
    bool accept(const std::optional<std::string>& requestID, const ZVDesktopSessionFeatures& features,
                const std::function<bool()>& step);

    // Held while a caller reads several fields or configures the link for a new peer.
    std::recursive_mutex& lock() const { return lock_; }

private:
    mutable std::recursive_mutex lock_;
    ZVDesktopSessionFeatures features_ = ZVDesktopSessionFeatures::defaults();
    std::optional<std::string> requestID_;
    std::map<std::string, ZVDesktopSessionFeatures> remembered_;
    std::deque<std::string> order_;
};

}  // namespace corvessa
