#include "client/app/ZVConnectingCardView.h"

#include <algorithm>

#include "client/app/ZVI18n.h"
#include "client/app/ZVOverlayStyle.h"

namespace corvessa {

using platform::Font;
using platform::Rect;

std::shared_ptr<ZVConnectingCardView> ZVConnectingCardView::make(Rect frame) {
    std::shared_ptr<ZVConnectingCardView> card(new ZVConnectingCardView(frame));
    card->build();
    return card;
}

void ZVConnectingCardView::build() {
    auto label = [](Font font, const platform::Color& color, platform::LineBreak lineBreak) {
        auto field = std::make_shared<platform::TextField>();
        field->font = font;
        field->textColor = color;
        field->lineBreak = lineBreak;
        return field;
    };
    using platform::LineBreak;
    heading = label(Font::system(24, platform::FontWeight::semibold), overlayText(), LineBreak::truncateTail);
    phase = label(Font::system(16), overlayText(), LineBreak::truncateTail);
    detail = label(Font::system(14), overlaySecondaryText(), LineBreak::truncateTail);
    route = label(Font::monospaced(13), overlaySecondaryText(), LineBreak::truncateMiddle);
    waiting = label(Font::system(14), overlaySecondaryText(), LineBreak::truncateTail);
    dot = std::make_shared<platform::View>();
    dot->layer().backgroundColor = overlayAccent();
    dot->layer().cornerRadius = 4.5;
    cancel = std::make_shared<platform::Button>();
    cancel->layer().borderColor = overlayAccent();
    cancel->layer().borderWidth = 1;
    cancel->layer().cornerRadius = 8;
    cancel->titleColor = overlayAccent();
    cancel->font = Font::system(14);
    std::weak_ptr<platform::View> weak = weak_from_this();
    cancel->action = [weak] {
        if (auto self = std::static_pointer_cast<ZVConnectingCardView>(weak.lock())) self->cancelPressed();
    };
    auto& shape = layer();
    shape.backgroundColor = overlayBackground();
    shape.cornerRadius = 12;
    shape.borderWidth = 1;
    shape.borderColor = overlayBorder();
    // The card covers the picture: presses on it are not the remote screen's.
    setAcceptsMouse(true);
    for (const auto& view : std::initializer_list<std::shared_ptr<platform::View>>{heading, phase, detail, route,
                                                                                   waiting, dot, cancel}) {
        addSubview(view);
    }
    setHidden(true);
}

Rect ZVConnectingCardView::frameIn(Rect area) {
    double width = std::min(std::max(area.width - 48, kMinimumWidth), kMaximumWidth);
    return Rect{area.x + (area.width - width) / 2, area.y + (area.height - kHeight) / 2, width, kHeight};
}

void ZVConnectingCardView::layout() {
    double w = frame().width;
    double h = frame().height;
    heading->setFrame(Rect{28, h - 64, w - 56, 32});
    dot->setFrame(Rect{28, h - 95, 9, 9});
    phase->setFrame(Rect{47, h - 104, w - 75, 24});
    detail->setFrame(Rect{28, h - 137, w - 56, 24});
    route->setFrame(Rect{28, h - 168, w - 56, 24});
    waiting->setFrame(Rect{28, h - 199, w - 56, 24});
    cancel->setFrame(Rect{w - 168, 24, 140, 32});
    View::layout();
}

void ZVConnectingCardView::cancelPressed() {
    if (onCancel) onCancel();
}

void ZVConnectingCardView::update(const ZVConnectingCardDisplay& display, bool waitingForStream) {
    if (!display.visible || !display.metadata) {
        setHidden(true);
        setNeedsDisplay();
        return;
    }
    const ZVConnectingCardMetadata& metadata = *display.metadata;
    std::string device = metadata.device ? *metadata.device : ZVI18n::localizedText("connection.remoteDevice");
    heading->setText(ZVI18n::localizedText("connection.connectingTitle", {{"device", device}}));
    phase->setText(ZVI18n::localizedText(metadata.reconnecting ? "connection.reconnecting" : "connection.establishing"));
    detail->setText(ZVI18n::localizedText("connection.handshakeDetail"));
    if (metadata.attempt != 0) {
        route->setText(ZVI18n::localizedText("connection.routeAttempt", {{"attempt", std::to_string(metadata.attempt)},
                                                                          {"total", std::to_string(metadata.total)},
                                                                          {"address", metadata.address}}));
        route->setHidden(false);
    } else {
        route->setText({});
        route->setHidden(true);
    }
    waiting->setText(waitingForStream ? ZVI18n::localizedText("overlay.waitingForStream") : std::string());
    waiting->setHidden(!waitingForStream);
    cancel->setTitle(ZVI18n::localizedText("connection.cancel"));
    setHidden(false);
    layout();
    setNeedsDisplay();
}

}  // namespace corvessa
