#include "client/app/ZVSessionRootView.h"

#include <algorithm>
#include <cmath>

#include "client/app/ZVOverlayStyle.h"

namespace corvessa {

using platform::Rect;

std::shared_ptr<ZVSessionRootView> ZVSessionRootView::make(std::shared_ptr<platform::View> surface) {
    std::shared_ptr<ZVSessionRootView> root(new ZVSessionRootView(surface->frame()));
    root->layer().backgroundColor = platform::Color{0, 0, 0, 1};
    root->surface = std::move(surface);
    root->glyph = std::make_shared<ZVOverlayGlyphView>();
    root->panel = std::make_shared<platform::View>(Rect{0, 0, kPanelWidth, kPanelHeight});
    root->linkStatus = std::make_shared<ZVLinkStatusView>();
    root->linkStatus->setHidden(true);
    styleOverlayPanel(*root->panel);
    // Clicks on the panel's background belong to the panel, not to the remote screen below it.
    root->panel->setAcceptsMouse(true);
    root->panel->setHidden(true);
    root->addSubview(root->surface);
    root->addSubview(root->linkStatus);
    root->addSubview(root->panel);
    root->addSubview(root->glyph);
    std::weak_ptr<ZVSessionRootView> weak = root;
    root->glyph->onMove = [weak] {
        if (auto self = weak.lock()) {
            self->customGlyphPosition = true;
            self->placePanel();
        }
    };
    return root;
}

void ZVSessionRootView::keepCentred(std::shared_ptr<platform::View> view, bool vertically) {
    centred_.emplace_back(view, vertically);
}

void ZVSessionRootView::layout() {
    Rect area = bounds();
    surface->setFrame(area);
    surface->layout();

    Rect shape = glyph->frame();
    double inset = ZVOverlayGlyphView::kEdgeInset;
    if (customGlyphPosition) {
        shape.x = std::clamp(shape.x, inset, std::max(area.width - shape.width - inset, inset));
        shape.y = std::clamp(shape.y, inset, std::max(area.height - shape.height - inset, inset));
    } else {
        shape.x = (area.width - shape.width) / 2;
        shape.y = area.maxY() - kGlyphTop - shape.height;
    }
    glyph->setFrame(shape);

    // The pill sits under the glyph's default place, wherever the glyph was dragged.
    double width = std::ceil(linkStatus->preferredWidth());
    double pillTop = area.maxY() - kGlyphTop - shape.height - kPillGap;
    linkStatus->setFrame(Rect{(area.width - width) / 2, pillTop - ZVLinkStatusView::kHeight, width,
                              ZVLinkStatusView::kHeight});

    for (auto it = centred_.begin(); it != centred_.end();) {
        auto view = it->first.lock();
        if (!view || view->superview() != this) {
            it = centred_.erase(it);
            continue;
        }
        Rect frame = view->frame();
        frame.x = (area.width - frame.width) / 2;
        if (it->second) frame.y = (area.height - frame.height) / 2;
        view->setFrame(frame);
        view->layout();
        ++it;
    }
    placePanel();
}

void ZVSessionRootView::placePanel() {
    Rect area = bounds();
    Rect shape = panel->frame();
    Rect anchor = glyph->frame();
    shape.x = std::clamp(anchor.midX() - shape.width / 2, kPanelGap, std::max(area.width - shape.width - kPanelGap, kPanelGap));
    shape.y = anchor.y - shape.height - kPanelGap;
    // Too close to the bottom: the panel opens above the glyph instead.
    if (shape.y < kPanelGap) shape.y = std::min(anchor.maxY() + kPanelGap, area.height - shape.height - kPanelGap);
    panel->setFrame(shape);
    panel->layout();
}

}  // namespace corvessa
