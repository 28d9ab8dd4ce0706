#pragma once
// Readers of what the host sends back to the controller outside the user-data texts' own
// handlers: the encode-time report and the stream-settings answer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "session/ZVStreamSettingsKey.h"
#include "common/Bytes.h"

namespace corvessa {

// A type-34 payload: exactly 4 bytes, a little-endian Float32 in 0...60000 ms.
std::optional<double> parseEncodeTimeReport(ZVByteView payload);

// Whether a stream-settings answer ends the pending request: only codec and bitrate are
// compared, and anything that does not parse matches.
bool streamAnswerMatchesRequest(std::string_view answer, std::string_view pendingKey);

struct ZVStreamSettingsAnswer {
    ZVStreamSettingsKey key;
    int64_t status = 0;
};
// "<stream-settings key>|<status>": exactly two non-empty pieces, both parsed.
std::optional<ZVStreamSettingsAnswer> parseStreamSettingsAnswer(std::string_view answer);

}  // namespace corvessa
