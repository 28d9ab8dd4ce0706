#pragma once
// A short message over the video (the capture hint, the reverted-settings note): a rounded box
// with one centred line, shown for a few seconds; a newer showing outlives the pending hide of an
// older one through the showing's generation.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/Controls.h"
#include "platform/DispatchQueue.h"

namespace corvessa {

class ZVOverlayNotice : public std::enable_shared_from_this<ZVOverlayNotice> {
public:
    std::shared_ptr<platform::View> box;
    std::shared_ptr<platform::TextField> label;
    int64_t shown = 0;

    static std::shared_ptr<ZVOverlayNotice> make();
    // Creates the box (hidden) and its label.
    void build();
    // Hides the box unless it was shown again since `generation`.
    void hideIfCurrent(int64_t generation);

    // Shows `text` in `root` just below `sibling` (at the top without one), centred, `bottom`
    // points above the root's bottom edge, and hides it after `duration` on `queue`.
    void show(platform::View& root, const platform::View* sibling, const std::string& text, double bottom,
              std::chrono::milliseconds duration, const std::shared_ptr<platform::DispatchQueue>& queue);

private:
    ZVOverlayNotice() = default;
};

}  // namespace corvessa
