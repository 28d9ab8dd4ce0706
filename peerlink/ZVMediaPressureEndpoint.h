#pragma once
// Ties media pressure control to one reliable data channel: each application sample plus the
// channel's pressure snapshot becomes a reading; the controller's decision goes back into the
// channel's bulk settings. Lock order: the endpoint's lock before the channel's.
#include <memory>
#include <mutex>
#include <optional>

#include "peerlink/ZVMediaPressureController.h"
#include "peerlink/ZVMediaPressureSample.h"
#include "peerlink/ZVPathRoundTrip.h"
#include "peerlink/ZVReliableDataChannel.h"

namespace corvessa {

class ZVMediaPressureEndpoint {
public:
    enum class Role { client, host };

    ZVMediaPressureEndpoint(Role role, std::shared_ptr<ZVReliableDataChannel> channel);

    // Samples the channel, evaluates and applies; the reading carries the decision.
    ZVMediaPressureReading update(const ZVMediaPressureSample& sample);
    void apply(const ZVMediaPressureDecision& decision);
    // Back to the initial state, the channel's bulk settings included.
    void reset();

    Role role() const { return role_; }

private:
    const Role role_;
    std::mutex lock_;
    ZVMediaPressureController controller_;
    std::shared_ptr<ZVReliableDataChannel> channel_;
    std::optional<ZVReliablePressureSnapshot> previousReliable_;
    std::optional<uint32_t> previousAudioUnderruns_;
    ZVPathRoundTrip::MinimumWindow pingFloor_;
};

}  // namespace corvessa
