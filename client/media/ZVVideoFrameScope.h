#pragma once
// The stream request a video frame was produced for; it travels with the frame from the decoder
// through the presenter back to the application.
#include <cstdint>
#include <string>

namespace corvessa {

struct ZVVideoFrameScope {
    std::string requestID;
    uint32_t sendEpoch = 0;
    bool operator==(const ZVVideoFrameScope&) const = default;
};

}  // namespace corvessa
