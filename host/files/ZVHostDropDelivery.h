#pragma once
// The host's side of an incoming drag: the drop point, in pixels of the picture the controller
// sees, is mapped onto the host's screen through the capture geometry (or, without one,
// proportionally onto the screen frame); before the data the native drop is asked whether items
// of the drag's names could be placed there, and once they are staged it places them; one
// "file-session-drop" event line reports each drop's outcome and, when it failed, why.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "files/storage/ZVFileReason.h"
#include "host/files/ZVMacNativeDrop.h"

namespace corvessa {

struct ZVHostDropPicture {
    // The encoder's picture size, or the requested capture size without an encoder.
    int64_t width = 0;
    int64_t height = 0;
    // A normalised picture point to a screen point; empty without an encoder or a geometry.
    std::function<std::optional<std::pair<double, double>>(uint32_t x, uint32_t y)> displayPoint;
};

// What one "file-session-drop" line says.
struct ZVHostDropEvent {
    int32_t x = 0;
    int32_t y = 0;
    size_t count = 0;
    ZVFileReason reason = ZVFileReason::none;  // none: placed
    bool mapped = false;
    std::optional<std::pair<double, double>> screenPoint;
    std::string target;
};

std::string hostDropEventLine(const ZVHostDropEvent& event);

struct ZVHostDropOutcome {
    ZVFileReason reason = ZVFileReason::cancelled;
    std::string eventLine;  // empty when there is nothing to tell yet (a check that let the drop go on)
    bool accepted() const { return reason == ZVFileReason::none; }
};

ZVHostDropOutcome deliverHostDrop(int32_t x, int32_t y, const std::vector<std::string>& paths,
                                  const ZVHostDropPicture& picture, ZVMacNativeDrop& nativeDrop);

// The check before the data: refused (with its event line) when the folder under the point is
// known now and cannot take items of these names; otherwise none, without a line.
ZVHostDropOutcome checkHostDrop(int32_t x, int32_t y, const std::vector<std::string>& names,
                                const ZVHostDropPicture& picture, ZVMacNativeDrop& nativeDrop);

}  // namespace corvessa
