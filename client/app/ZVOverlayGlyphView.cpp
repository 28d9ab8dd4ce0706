#include "client/app/ZVOverlayGlyphView.h"

#include <algorithm>
#include <cmath>

#include "client/app/ZVOverlayStyle.h"

namespace corvessa {

ZVOverlayGlyphView::ZVOverlayGlyphView(platform::Rect frame) : View(frame) { setAcceptsMouse(true); }

void ZVOverlayGlyphView::mouseDown(const platform::MouseEvent& event) {
    pointerOrigin = event.location;
    dragOrigin = platform::Point{frame().x, frame().y};
    moved = false;
}

void ZVOverlayGlyphView::mouseDragged(const platform::MouseEvent& event) {
    View* parent = superview();
    if (!parent) return;
    double dx = event.location.x - pointerOrigin.x;
    double dy = event.location.y - pointerOrigin.y;
    if (!moved && (std::abs(dx) > kDragThreshold || std::abs(dy) > kDragThreshold)) moved = true;
    if (!moved) return;
    platform::Rect area = parent->bounds();
    platform::Rect shape = frame();
    double x = std::clamp(dragOrigin.x + dx, kEdgeInset, std::max(area.width - shape.width - kEdgeInset, kEdgeInset));
    double y = std::clamp(dragOrigin.y + dy, kEdgeInset, std::max(area.height - shape.height - kEdgeInset, kEdgeInset));
    setFrame(platform::Rect{x, y, shape.width, shape.height});
    if (onMove) onMove();
    setNeedsDisplay();
}

void ZVOverlayGlyphView::mouseUp(const platform::MouseEvent& event) {
    (void)event;
    bool wasMoved = moved;
    moved = false;
    if (!wasMoved && onToggle) onToggle();
}

void ZVOverlayGlyphView::draw(platform::Canvas& canvas) {
    platform::Rect area = bounds();
    drawOverlayGlyph(canvas, expanded, platform::Point{area.midX(), area.midY()}, kGlyphSize);
}

}  // namespace corvessa
