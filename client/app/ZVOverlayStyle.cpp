#include "client/app/ZVOverlayStyle.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace corvessa {

using platform::Color;
using platform::Point;

#define ZV_OVERLAY_COLOR(name, r, g, b)              \
    const Color& name() {                            \
        static const Color color = Color::rgb8(r, g, b); \
        return color;                                \
    }

ZV_OVERLAY_COLOR(overlayAccent, 37, 171, 255)
ZV_OVERLAY_COLOR(overlayAccentHover, 70, 184, 255)
ZV_OVERLAY_COLOR(overlayAlert, 255, 25, 88)
ZV_OVERLAY_COLOR(overlayAlertHover, 255, 62, 115)
ZV_OVERLAY_COLOR(overlayBackground, 23, 28, 36)
ZV_OVERLAY_COLOR(overlayControl, 31, 37, 48)
ZV_OVERLAY_COLOR(overlayControlHover, 43, 53, 67)
ZV_OVERLAY_COLOR(overlayBorder, 48, 58, 72)
ZV_OVERLAY_COLOR(overlayText, 232, 237, 243)
ZV_OVERLAY_COLOR(overlaySecondaryText, 138, 148, 163)
ZV_OVERLAY_COLOR(overlayStatusDot, 226, 195, 136)

#undef ZV_OVERLAY_COLOR

const platform::Font& overlayControlFont() {
    static const platform::Font font = platform::Font::system(13);
    return font;
}

const platform::Font& overlayLabelFont() {
    static const platform::Font font = platform::Font::system(12);
    return font;
}

const platform::Font& overlayStatusFont() {
    static const platform::Font font = platform::Font::monospaced(12);
    return font;
}

void styleOverlayPanel(platform::View& view) {
    auto& layer = view.layer();
    layer.backgroundColor = overlayBackground();
    layer.cornerRadius = 12;
    layer.borderWidth = 0;
    layer.masksToBounds = true;
}

platform::Rect ZVGlyphPath::bounds() const {
    if (outer.empty()) return {};
    double left = outer.front().x, right = left, bottom = outer.front().y, top = bottom;
    for (const auto& point : outer) {
        left = std::min(left, point.x);
        right = std::max(right, point.x);
        bottom = std::min(bottom, point.y);
        top = std::max(top, point.y);
    }
    return platform::Rect{left, bottom, right - left, top - bottom};
}

ZVGlyphPath overlayGlyphPath(Point centre, double size) {
    const double s = size * 7 / 128;
    constexpr int kArcSteps = 24;
    // From the top-left corner right to the arc, clockwise round the half circle on the right,
    // then left to the bottom-left corner; the left edge closes it.
    auto outline = [&](double left, double radius) {
        std::vector<Point> points;
        points.push_back(Point{centre.x - left * s, centre.y + radius * s});
        for (int step = 0; step <= kArcSteps; ++step) {
            double angle = std::numbers::pi / 2 - std::numbers::pi * step / kArcSteps;
            points.push_back(Point{centre.x - 7 * s + radius * s * std::cos(angle), centre.y + radius * s * std::sin(angle)});
        }
        points.push_back(Point{centre.x - left * s, centre.y - radius * s});
        return points;
    };
    return ZVGlyphPath{outline(57, 64), outline(29, 38)};
}

double overlayGlyphGradientAngle() {
    static const double angle = -std::atan2(64.0, 57.0) * 180 / std::numbers::pi;
    return angle;
}

void drawOverlayGlyph(platform::Canvas& canvas, bool expanded, Point centre, double size) {
    const Color& start = expanded ? overlayAccentHover() : overlayAccent();
    const Color& end = expanded ? overlayAlertHover() : overlayAlert();
    ZVGlyphPath path = overlayGlyphPath(centre, size);
    platform::Rect box = path.bounds();
    // The gradient runs along the angle across the path's box: 0 at the box's first corner in
    // that direction, 1 at the last. Colours vary linearly, so vertex colours reproduce it exactly.
    double radians = overlayGlyphGradientAngle() * std::numbers::pi / 180;
    double dx = std::cos(radians);
    double dy = std::sin(radians);
    double low = INFINITY, high = -INFINITY;
    for (Point corner : {Point{box.x, box.y}, Point{box.maxX(), box.y}, Point{box.x, box.maxY()},
                         Point{box.maxX(), box.maxY()}}) {
        double along = corner.x * dx + corner.y * dy;
        low = std::min(low, along);
        high = std::max(high, along);
    }
    auto colorAt = [&](Point point) {
        double t = high > low ? (point.x * dx + point.y * dy - low) / (high - low) : 0;
        return Color{start.red + (end.red - start.red) * t, start.green + (end.green - start.green) * t,
                     start.blue + (end.blue - start.blue) * t, 1};
    };
    std::vector<platform::Vertex> vertices;
    size_t count = path.outer.size();
    for (size_t i = 0; i < count; ++i) {
        size_t next = (i + 1) % count;
        Point a = path.outer[i], b = path.outer[next], c = path.inner[i], d = path.inner[next];
        vertices.insert(vertices.end(), {{a, colorAt(a)}, {b, colorAt(b)}, {c, colorAt(c)}});
        vertices.insert(vertices.end(), {{c, colorAt(c)}, {b, colorAt(b)}, {d, colorAt(d)}});
    }
    canvas.fillTriangles(vertices);
}

}  // namespace corvessa
