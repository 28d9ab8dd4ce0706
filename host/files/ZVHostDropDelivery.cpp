#include "host/files/ZVHostDropDelivery.h"

#include <cmath>

namespace corvessa {

namespace {

// Maps the picture point onto the screen and runs the native drop's step there; the step's
// reason, or cancelled when the point maps nowhere. The diagnostics describe this drop only.
ZVHostDropEvent atScreenPoint(int32_t x, int32_t y, size_t count, const ZVHostDropPicture& picture,
                              ZVMacNativeDrop& nativeDrop,
                              const std::function<ZVFileReason(double screenX, double screenY)>& step) {
    nativeDrop.diagnostics = ZVMacNativeDropDiagnostics{};
    const double width = double(picture.width < 2 ? 1 : picture.width);
    const double height = double(picture.height < 2 ? 1 : picture.height);
    ZVHostDropEvent event{x, y, count, ZVFileReason::cancelled, false, std::nullopt, ""};
    if (picture.displayPoint) {
        if (auto normalized = normalizedPixelPoint(x, y, width, height)) {
            if (auto point = picture.displayPoint(normalized->first, normalized->second)) {
                event.mapped = true;
                event.reason = step(point->first, point->second);
            }
        }
    }
    if (!event.mapped && x >= 0 && y >= 0 && x < width && y < height && count > 0 && nativeDrop.screenFrame) {
        ZVScreenRect frame = nativeDrop.screenFrame();
        if (frame.width > 1 && frame.height > 1)
            event.reason = step(frame.x + x / width * frame.width, frame.y + y / height * frame.height);
    }
    event.screenPoint = nativeDrop.diagnostics.screenPoint;
    event.target = nativeDrop.diagnostics.resolution;
    return event;
}

}  // namespace

std::string hostDropEventLine(const ZVHostDropEvent& event) {
    const auto& point = event.screenPoint;
    long screenX = point ? std::lround(point->first) : -1;
    long screenY = point ? std::lround(point->second) : -1;
    const bool accepted = event.reason == ZVFileReason::none;
    std::string line = "{\"type\":\"file-session-drop\",\"accepted\":";
    line += accepted ? "true" : "false";
    line += ",\"count\":" + std::to_string(event.count);
    line += ",\"x\":" + std::to_string(event.x) + ",\"y\":" + std::to_string(event.y);
    line += ",\"mapped\":";
    line += event.mapped ? "true" : "false";
    line += ",\"screenX\":" + std::to_string(screenX) + ",\"screenY\":" + std::to_string(screenY);
    line += ",\"target\":\"" + event.target + "\"";
    if (!accepted) line += ",\"reason\":\"" + std::string(fileReasonName(uint32_t(event.reason))) + "\"";
    return line + "}";
}

ZVHostDropOutcome deliverHostDrop(int32_t x, int32_t y, const std::vector<std::string>& paths,
                                  const ZVHostDropPicture& picture, ZVMacNativeDrop& nativeDrop) {
    ZVHostDropEvent event = atScreenPoint(x, y, paths.size(), picture, nativeDrop, [&](double sx, double sy) {
        return nativeDrop.drop(paths, sx, sy);
    });
    return ZVHostDropOutcome{event.reason, hostDropEventLine(event)};
}

ZVHostDropOutcome checkHostDrop(int32_t x, int32_t y, const std::vector<std::string>& names,
                                const ZVHostDropPicture& picture, ZVMacNativeDrop& nativeDrop) {
    ZVHostDropEvent event = atScreenPoint(x, y, names.size(), picture, nativeDrop, [&](double sx, double sy) {
        return nativeDrop.check(names, sx, sy);
    });
    // A point that maps nowhere is left to the placement, which reports it.
    if (event.reason == ZVFileReason::none || !event.screenPoint) return ZVHostDropOutcome{ZVFileReason::none, ""};
    return ZVHostDropOutcome{event.reason, hostDropEventLine(event)};
}

}  // namespace corvessa
