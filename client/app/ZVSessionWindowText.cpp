#include "client/app/ZVSessionWindowText.h"

#include <algorithm>

namespace corvessa {

std::string composeWindowTitle(const std::optional<std::string>& status, const std::optional<std::string>& hints) {
    std::string title = "Corvessa";
    for (const auto* part : {&status, &hints}) {
        if (*part) title += "  |  " + **part;
    }
    return title;
}

std::optional<platform::Point> hostPointToView(double x, double y, platform::Rect viewport) {
    if (viewport.width <= 2 || viewport.height <= 2) return std::nullopt;
    x = std::clamp(x, 0.0, 65535.0);
    y = std::clamp(y, 0.0, 65535.0);
    double px = viewport.x + x / 65535 * viewport.width;
    double py = viewport.maxY() - y / 65535 * viewport.height;
    return platform::Point{std::clamp(px, viewport.x + 1, viewport.maxX() - 1),
                           std::clamp(py, viewport.y + 1, viewport.maxY() - 1)};
}

}  // namespace corvessa
