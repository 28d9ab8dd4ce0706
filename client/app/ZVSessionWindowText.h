#pragma once
// The session window's title and the mapping of the host's pointer position into the window.
#include <optional>
#include <string>

#include "platform/ViewModel.h"

namespace corvessa {

// "Corvessa", the status and the hints that are present, joined with "  |  ".
std::string composeWindowTitle(const std::optional<std::string>& status, const std::optional<std::string>& hints);

// A host position (0..65535 on both axes, clamped; y from the top) as a point of the viewport,
// kept at least 1 point inside its edges; none for a viewport of 2 points or less.
std::optional<platform::Point> hostPointToView(double x, double y, platform::Rect viewport);

}  // namespace corvessa
