#include "client/app/ZVLinkStatusView.h"

#include <algorithm>

#include "client/app/ZVOverlayStyle.h"
#include "platform/Canvas.h"

namespace corvessa {

double ZVLinkStatusView::preferredWidth() const { return platform::textSize(text, font).width + 44; }

void ZVLinkStatusView::draw(platform::Canvas& canvas) {
    platform::Rect area = bounds();
    canvas.fillRoundedRect(area, 8, overlayBackground().withAlpha(0.94));
    canvas.fillEllipse(platform::Rect{14, area.midY() - 4, 8, 8}, overlayStatusDot());
    // The text keeps the 14 points of margin the pill gives it on the right.
    drawnText_ = canvas.drawText(text, font, overlayText(),
                                 platform::Rect{kTextInset, 0, std::max(area.width - kTextInset - 14, 0.0), area.height});
}

}  // namespace corvessa
