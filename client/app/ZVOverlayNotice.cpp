#include "client/app/ZVOverlayNotice.h"

#include <algorithm>

#include "client/app/ZVOverlayStyle.h"

namespace corvessa {

std::shared_ptr<ZVOverlayNotice> ZVOverlayNotice::make() {
    std::shared_ptr<ZVOverlayNotice> notice(new ZVOverlayNotice());
    notice->build();
    return notice;
}

void ZVOverlayNotice::build() {
    box = std::make_shared<platform::View>();
    auto& layer = box->layer();
    layer.backgroundColor = overlayBackground();
    layer.borderColor = overlayBorder();
    layer.borderWidth = 1;
    layer.cornerRadius = 12;
    // Clicks on the message stay off the remote screen.
    box->setAcceptsMouse(true);
    box->setHidden(true);
    label = std::make_shared<platform::TextField>();
    label->font = overlayControlFont();
    label->textColor = overlayText();
    label->alignment = platform::TextAlignment::center;
    label->lineBreak = platform::LineBreak::truncateTail;
    box->addSubview(label);
}

void ZVOverlayNotice::hideIfCurrent(int64_t generation) {
    if (shown != generation) return;
    box->setHidden(true);
    box->setNeedsDisplay();
}

void ZVOverlayNotice::show(platform::View& root, const platform::View* sibling, const std::string& text,
                           double bottom, std::chrono::milliseconds duration,
                           const std::shared_ptr<platform::DispatchQueue>& queue) {
    label->setText(text);
    if (box->superview() != &root) root.insertSubviewBelow(box, sibling);
    platform::TextSize size = label->fittingSize();
    double rootWidth = root.bounds().width;
    double width = std::max(std::min(size.width + 32, rootWidth - 32), 80.0);
    double height = size.height + 20;
    box->setFrame(platform::Rect{(rootWidth - width) / 2, bottom, width, height});
    label->setFrame(platform::Rect{16, 10, width - 32, size.height});
    box->setHidden(false);
    int64_t generation = ++shown;
    box->setNeedsDisplay();
    std::weak_ptr<ZVOverlayNotice> weak = weak_from_this();
    queue->asyncAfter(duration, [weak, generation] {
        if (auto self = weak.lock()) self->hideIfCurrent(generation);
    });
}

}  // namespace corvessa
