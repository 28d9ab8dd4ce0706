#pragma once
// The file-drop target on the session's video surface, as far as presentation and the surface
// view keep it informed: where the remote picture lies in the view and how large it is. Dropping
// files onto it belongs to drag and drop.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/ViewModel.h"

namespace corvessa {

struct ZVSize {
    double width = 0;
    double height = 0;
    bool operator==(const ZVSize&) const = default;
};

class ZVMacSessionDropTarget {
public:
    platform::Rect viewport;
    ZVSize sourceSize;
    // Paths dropped at remote (x, y); answers whether the drop was taken.
    std::function<bool(const std::vector<std::string>& paths, int32_t x, int32_t y)> onDrop;
};

}  // namespace corvessa
