#include "host/media/ZVInputFrameGeometry.h"

#include <algorithm>
#include <cmath>

namespace corvessa {

bool isFiniteRect(const ZVRect& r) {
    if (!std::isfinite(r.x) || !std::isfinite(r.y) || !std::isfinite(r.width) || !std::isfinite(r.height)) return false;
    if (!(r.width > 0) || !(r.height > 0)) return false;
    return std::isfinite(r.x + r.width) && std::isfinite(r.y + r.height);
}

bool ZVInputFrameGeometry::isValid() const {
    if (!std::isfinite(frameWidth) || !std::isfinite(frameHeight) || !(frameWidth > 0) || !(frameHeight > 0)) return false;
    if (!isFiniteRect(contentRectInFramePixels) || !isFiniteRect(displayBounds)) return false;
    const ZVRect& c = contentRectInFramePixels;
    return c.x >= 0 && c.y >= 0 && c.x + c.width <= frameWidth && c.y + c.height <= frameHeight;
}

std::optional<ZVInputFrameGeometry> ZVInputFrameGeometry::make(double frameWidth, double frameHeight,
                                                               const ZVRect& content, const ZVRect& displayBounds) {
    ZVInputFrameGeometry geometry{frameWidth, frameHeight, content, displayBounds};
    if (!geometry.isValid()) return std::nullopt;
    return geometry;
}

std::optional<ZVInputFrameGeometry> ZVInputFrameGeometry::fromFrameInfo(const std::optional<ZVRect>& contentRect,
                                                                        std::optional<double> scaleFactor,
                                                                        int64_t pixelWidth, int64_t pixelHeight,
                                                                        const ZVRect& displayBounds) {
    if (!contentRect || !scaleFactor || !std::isfinite(*scaleFactor) || !(*scaleFactor > 0)) return std::nullopt;
    double s = *scaleFactor;
    ZVRect content{contentRect->x * s, contentRect->y * s, contentRect->width * s, contentRect->height * s};
    return make(double(pixelWidth), double(pixelHeight), content, displayBounds);
}

std::optional<std::pair<uint32_t, uint32_t>> ZVInputFrameGeometry::normalizedFramePoint(double px, double py) const {
    if (!isValid() || !std::isfinite(px) || !std::isfinite(py)) return std::nullopt;
    const ZVRect& b = displayBounds;
    const ZVRect& c = contentRectInFramePixels;
    double u = std::clamp((px - b.x) / b.width, 0.0, 1.0);
    double fx = (c.x + u * c.width) / frameWidth;
    double v = std::clamp((py - b.y) / b.height, 0.0, 1.0);
    double fy = (c.y + v * c.height) / frameHeight;
    auto scale = [](double f) { return f >= 1 ? uint32_t(65535) : uint32_t(std::lround(std::max(f, 0.0) * 65535)); };
    return std::make_pair(scale(fx), scale(fy));
}

std::optional<std::pair<double, double>> ZVInputFrameGeometry::displayPoint(uint32_t x, uint32_t y) const {
    if (!isValid()) return std::nullopt;
    const ZVRect& b = displayBounds;
    const ZVRect& c = contentRectInFramePixels;
    double fx = double(std::min<uint32_t>(x, 65535)) / 65535 * frameWidth;
    double fy = double(std::min<uint32_t>(y, 65535)) / 65535 * frameHeight;
    double u = std::clamp((fx - c.x) / c.width, 0.0, 1.0);
    double v = std::clamp((fy - c.y) / c.height, 0.0, 1.0);
    return std::make_pair(b.x + u * b.width, b.y + v * b.height);
}

}  // namespace corvessa
