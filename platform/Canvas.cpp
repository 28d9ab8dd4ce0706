#include "platform/Canvas.h"

namespace corvessa::platform {

void drawViewTree(View& view, Canvas& canvas) {
    if (view.hidden()) return;
    Point saved = canvas.origin();
    Rect frame = view.frame();
    canvas.setOrigin(Point{saved.x + frame.x, saved.y + frame.y});
    view.draw(canvas);
    for (const auto& subview : view.subviews()) drawViewTree(*subview, canvas);
    canvas.setOrigin(saved);
}

}  // namespace corvessa::platform
