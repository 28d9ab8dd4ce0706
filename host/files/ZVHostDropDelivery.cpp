#include "host/files/ZVHostDropDelivery.h"

#include <cmath>

namespace corvessa {

ZVHostDropOutcome deliverHostDrop(int32_t x, int32_t y, const std::vector<std::string>& paths,
                                  const ZVHostDropPicture& picture, ZVMacNativeDrop& nativeDrop) {
    // The event reports this drop only: without a placement attempt it must not repeat the
    // previous drop's point and target.
    nativeDrop.diagnostics = ZVMacNativeDropDiagnostics{};
    const double width = double(picture.width < 2 ? 1 : picture.width);
    const double height = double(picture.height < 2 ? 1 : picture.height);
    bool accepted = false;
    bool mapped = false;
    if (picture.displayPoint) {
        if (auto normalized = normalizedPixelPoint(x, y, width, height)) {
            if (auto point = picture.displayPoint(normalized->first, normalized->second)) {
                mapped = true;
                accepted = nativeDrop.drop(paths, point->first, point->second);
            }
        }
    }
    if (!mapped && x >= 0 && y >= 0 && x < width && y < height && !paths.empty() && nativeDrop.screenFrame) {
        ZVScreenRect frame = nativeDrop.screenFrame();
        if (frame.width > 1 && frame.height > 1)
            accepted = nativeDrop.drop(paths, frame.x + x / width * frame.width, frame.y + y / height * frame.height);
    }
    const auto& point = nativeDrop.diagnostics.screenPoint;
    long screenX = point ? std::lround(point->first) : -1;
    long screenY = point ? std::lround(point->second) : -1;
    std::string line = "{\"type\":\"file-session-drop\",\"accepted\":";
    line += accepted ? "true" : "false";
    line += ",\"count\":" + std::to_string(paths.size());
    line += ",\"x\":" + std::to_string(x) + ",\"y\":" + std::to_string(y);
    line += ",\"mapped\":";
    line += mapped ? "true" : "false";
    line += ",\"screenX\":" + std::to_string(screenX) + ",\"screenY\":" + std::to_string(screenY);
    line += ",\"target\":\"" + nativeDrop.diagnostics.resolution + "\"}";
    return ZVHostDropOutcome{accepted, line};
}

}  // namespace corvessa
