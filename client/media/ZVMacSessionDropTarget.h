#pragma once
// The file-drop target on the session's video surface: where the remote picture lies in the
// view and how large it is, which view points fall on the picture (in remote pixels), and the
// hand-over of dropped local files to the application. The view's points have their origin at
// the bottom left; remote pixels run downward from the picture's top edge.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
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
    // Told once whether a taken drop reached the host.
    using Settled = std::function<void(bool reached)>;
    // Paths dropped at remote (x, y); answers whether the drop was taken, and later `settled`.
    std::function<bool(const std::vector<std::string>& paths, int32_t x, int32_t y, Settled settled)> onDrop;

    // The remote pixel under a view point; none off the picture.
    static std::optional<std::pair<int32_t, int32_t>> sourcePoint(double px, double py, const platform::Rect& viewport,
                                                                  const ZVSize& sourceSize);
    // A drag offering local files, over the picture.
    bool canAcceptDrop(const std::vector<std::string>& filePaths, double px, double py) const;
    bool performDrop(const std::vector<std::string>& filePaths, double px, double py, Settled settled = {}) const;
};

}  // namespace corvessa
