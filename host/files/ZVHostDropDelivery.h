#pragma once
// The host's side of a completed incoming drag: the drop point, in pixels of the picture the
// controller sees, is mapped onto the host's screen through the capture geometry (or, without
// one, proportionally onto the screen frame), the native drop places the staged items there,
// and one "file-session-drop" event line reports what happened.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/files/ZVMacNativeDrop.h"

namespace corvessa {

struct ZVHostDropPicture {
    // The encoder's picture size, or the requested capture size without an encoder.
    int64_t width = 0;
    int64_t height = 0;
    // A normalised picture point to a screen point; empty without an encoder or a geometry.
    std::function<std::optional<std::pair<double, double>>(uint32_t x, uint32_t y)> displayPoint;
};

struct ZVHostDropOutcome {
    bool accepted = false;
    std::string eventLine;
};

ZVHostDropOutcome deliverHostDrop(int32_t x, int32_t y, const std::vector<std::string>& paths,
                                  const ZVHostDropPicture& picture, ZVMacNativeDrop& nativeDrop);

}  // namespace corvessa
