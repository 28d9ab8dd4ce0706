#include "session/ZVDesktopSessionFeatures.h"

#include <algorithm>

#include "common/CommandParsers.h"

namespace corvessa {

bool ZVDesktopSessionFeatures::isValid(uint32_t flags, int64_t maximumFrameRate, uint8_t state) {
    if (flags > 4095) return false;
    if (flags != 0 && state != granted) return false;
    if (maximumFrameRate < 24 || maximumFrameRate > 480) return false;
    if (maximumFrameRate != 60 && !(flags & highFrameRate)) return false;
    if ((flags & hostFilesExtra) && !(flags & hostFiles)) return false;
    if ((flags & controllerFilesExtra) && !(flags & controllerFiles)) return false;
    return true;
}

bool ZVDesktopSessionFeatures::allows(uint32_t mask, uint32_t flags, int64_t maximumFrameRate, uint8_t state) {
    return isValid(flags, maximumFrameRate, state) && state == granted && (flags & mask) != 0;
}

int64_t ZVDesktopSessionFeatures::effectiveFrameRate(int64_t requested, uint32_t flags, int64_t maximumFrameRate,
                                                     uint8_t state) {
    int64_t grantedRate =
        isValid(flags, maximumFrameRate, state) && (flags & highFrameRate) ? maximumFrameRate : 60;
    return std::min(grantedRate, std::max<int64_t>(requested, 24));
}

ZVDesktopSessionFeatures parseFeaturesToken(std::string_view token, std::string_view requestID) {
    auto fields = splitKeepingEmpty(token, ':');
    if (fields.size() != 5) return ZVDesktopSessionFeatures::refused();
    if (!isValidRequestToken(requestID)) return ZVDesktopSessionFeatures::refused();
    if (fields[0] != "features1" || fields[1] != requestID) return ZVDesktopSessionFeatures::refused();
    auto flags = parseCanonicalUInt32(fields[2]);
    auto rate = parseCanonicalUInt32(fields[3]);
    auto state = parseCanonicalUInt32(fields[4]);
    if (!flags || !rate || !state || *state > 2) return ZVDesktopSessionFeatures::refused();
    ZVDesktopSessionFeatures features{*flags, int64_t(*rate), uint8_t(*state)};
    if (!features.isValid()) return ZVDesktopSessionFeatures::refused();
    return features;
}

}  // namespace corvessa
