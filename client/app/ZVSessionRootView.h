#pragma once
// The session window's content view: the video surface fills it, so the surface's coordinates
// are the window's; above it the link-status pill, the overlay panel and, on top, the glyph that
// opens the panel. Views added later (the connecting card, notices) keep their size and stay
// horizontally centred when the window resizes.
#include <memory>
#include <vector>

#include "client/app/ZVLinkStatusView.h"
#include "client/app/ZVOverlayGlyphView.h"
#include "platform/ViewModel.h"

namespace corvessa {

class ZVSessionRootView : public platform::View {
public:
    static constexpr double kPanelWidth = 720;
    static constexpr double kPanelHeight = 400;
    static constexpr double kGlyphTop = 14;
    static constexpr double kPillGap = 10;
    static constexpr double kPanelGap = 8;

    // Built around the surface, with the surface's frame.
    static std::shared_ptr<ZVSessionRootView> make(std::shared_ptr<platform::View> surface);

    std::shared_ptr<platform::View> surface;
    std::shared_ptr<ZVOverlayGlyphView> glyph;
    std::shared_ptr<platform::View> panel;
    std::shared_ptr<ZVLinkStatusView> linkStatus;
    bool customGlyphPosition = false;

    // A subview kept centred on both axes (true) or only horizontally (false) at each layout.
    void keepCentred(std::shared_ptr<platform::View> view, bool vertically);

    void layout() override;
    void placePanel();

private:
    explicit ZVSessionRootView(platform::Rect frame) : View(frame) {}
    std::vector<std::pair<std::weak_ptr<platform::View>, bool>> centred_;
};

}  // namespace corvessa
