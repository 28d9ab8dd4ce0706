#pragma once
// Answers of the file services ready to go out: encoded file messages, the batch that answers one
// browsing request, and the request scheduler's response for the file request dispatcher (the
// batch with the POSIX code it stands for: 0 served, 5 error, 16 busy, 60 timed out).
#include <cstdint>
#include <vector>

#include "common/Bytes.h"

namespace corvessa {

struct ZVMacPreparedFileResponse {
    ZVBytes wire;          // the whole encoded file message
    uint8_t priority = 0;  // send priority on the data channel
};

struct ZVMacPreparedFileResponseBatch {
    std::vector<ZVMacPreparedFileResponse> messages;  // in sending order
    int64_t byteCount = 0;  // sum of the messages' sizes, saturating at the largest value
};

struct ZVMacScheduledFileResponse {
    ZVMacPreparedFileResponseBatch batch;
    int32_t code = 0;
};

// The dispatcher schedulers' cost of a response: the bytes it will put on the channel.
inline int64_t scheduledFileResponseCost(const ZVMacScheduledFileResponse& response) {
    return response.batch.byteCount;
}

}  // namespace corvessa
