#pragma once
// Points and rectangles in points. The window model measures y upwards from a window's bottom
// edge (AppKit's origin); display bounds and pixel rectangles count it down from the top.
namespace corvessa::platform {

struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};

struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
};

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    double maxX() const { return x + width; }
    double maxY() const { return y + height; }
    double midX() const { return x + width / 2; }
    double midY() const { return y + height / 2; }
    bool contains(Point point) const {
        return point.x >= x && point.x < maxX() && point.y >= y && point.y < maxY();
    }
    Rect insetBy(double dx, double dy) const { return Rect{x + dx, y + dy, width - 2 * dx, height - 2 * dy}; }
    bool isZero() const { return x == 0 && y == 0 && width == 0 && height == 0; }
    bool operator==(const Rect&) const = default;
};

}  // namespace corvessa::platform
