#pragma once
// Where the captured display lies inside an encoded frame, so that the controller's pointer
// positions (normalised 0...65535 over the frame) map to display points and back. A geometry
// exists only when it is valid: a finite positive frame size and two valid rectangles, the
// content rectangle inside the frame.
#include <cstdint>
#include <optional>
#include <utility>

#include "platform/PixelBuffer.h"

namespace corvessa {

using ZVRect = platform::Rect;

// Finite numbers, a positive width and height, finite corners.
bool isFiniteRect(const ZVRect& rect);

struct ZVInputFrameGeometry {
    double frameWidth = 0;
    double frameHeight = 0;
    ZVRect contentRectInFramePixels;
    ZVRect displayBounds;

    static std::optional<ZVInputFrameGeometry> make(double frameWidth, double frameHeight, const ZVRect& content,
                                                    const ZVRect& displayBounds);
    // The content rectangle (display points) times the scale factor, in a frame of the pixel size.
    static std::optional<ZVInputFrameGeometry> fromFrameInfo(const std::optional<ZVRect>& contentRect,
                                                             std::optional<double> scaleFactor, int64_t pixelWidth,
                                                             int64_t pixelHeight, const ZVRect& displayBounds);

    bool isValid() const;
    // A display point as normalised frame coordinates; points outside the display are clamped.
    std::optional<std::pair<uint32_t, uint32_t>> normalizedFramePoint(double x, double y) const;
    // Normalised frame coordinates back to a display point.
    std::optional<std::pair<double, double>> displayPoint(uint32_t x, uint32_t y) const;

    bool operator==(const ZVInputFrameGeometry&) const = default;
};

}  // namespace corvessa
