#pragma once
// The draggable glyph at the top of the session window: a click opens or closes the overlay
// panel, a drag of more than 3 points moves it (kept 6 points inside the window).
#include <functional>

#include "platform/ViewModel.h"

namespace corvessa {

class ZVOverlayGlyphView : public platform::View {
public:
    static constexpr double kSize = 54;
    static constexpr double kGlyphSize = 3.8;
    static constexpr double kDragThreshold = 3;
    static constexpr double kEdgeInset = 6;

    explicit ZVOverlayGlyphView(platform::Rect frame = {0, 0, kSize, kSize});

    std::function<void()> onToggle;
    std::function<void()> onMove;
    platform::Point dragOrigin;
    platform::Point pointerOrigin;
    bool moved = false;
    bool expanded = false;

    void mouseDown(const platform::MouseEvent& event) override;
    void mouseDragged(const platform::MouseEvent& event) override;
    void mouseUp(const platform::MouseEvent& event) override;
    std::optional<platform::SystemCursor> cursor() const override { return platform::SystemCursor::openHand; }
    void draw(platform::Canvas& canvas) override;
};

}  // namespace corvessa
