#include "client/media/ZVMacSessionDropTarget.h"

#include <algorithm>
#include <cmath>

namespace corvessa {

std::optional<std::pair<int32_t, int32_t>> ZVMacSessionDropTarget::sourcePoint(double px, double py,
                                                                               const platform::Rect& viewport,
                                                                               const ZVSize& sourceSize) {
    const double minX = viewport.x, minY = viewport.y;
    const double maxX = viewport.x + viewport.width, maxY = viewport.y + viewport.height;
    if (!(viewport.width > 1) || !(viewport.height > 1) || !(sourceSize.width >= 1) || !(sourceSize.height >= 1))
        return std::nullopt;
    if (!(px >= minX && px < maxX && py >= minY && py < maxY)) return std::nullopt;
    const double limit = 2147483647.0;
    const int64_t w = int64_t(std::min(std::floor(sourceSize.width), limit));
    const int64_t h = int64_t(std::min(std::floor(sourceSize.height), limit));
    auto clamp = [](double value, int64_t extent) {
        double floored = std::floor(value);
        if (floored < 0) return int32_t(0);
        if (floored > double(extent - 1)) return int32_t(extent - 1);
        return int32_t(floored);
    };
    int32_t x = clamp(sourceSize.width * (px - minX) / viewport.width, w);
    int32_t y = clamp(sourceSize.height * (maxY - py) / viewport.height, h);
    return std::make_pair(x, y);
}

bool ZVMacSessionDropTarget::canAcceptDrop(const std::vector<std::string>& filePaths, double px, double py) const {
    return !filePaths.empty() && sourcePoint(px, py, viewport, sourceSize).has_value();
}

bool ZVMacSessionDropTarget::performDrop(const std::vector<std::string>& filePaths, double px, double py,
                                         Settled settled) const {
    auto point = sourcePoint(px, py, viewport, sourceSize);
    if (filePaths.empty() || !point || !onDrop) return false;
    return onDrop(filePaths, point->first, point->second, std::move(settled));
}

}  // namespace corvessa
