#include "client/app/ZVOverlayButton.h"

#include <algorithm>

#include "client/app/ZVOverlayStyle.h"
#include "platform/Canvas.h"

namespace corvessa {

using platform::Color;
using platform::Rect;

namespace {

const Color& controlBackground(bool enabled, bool lit) {
    return enabled && lit ? overlayControlHover() : overlayControl();
}

const Color& controlText(bool enabled) { return enabled ? overlayText() : overlaySecondaryText(); }

}  // namespace

// ----- button ------------------------------------------------------------------------------

std::shared_ptr<ZVOverlayButton> ZVOverlayButton::make(std::string title) {
    return std::shared_ptr<ZVOverlayButton>(new ZVOverlayButton(std::move(title)));
}

ZVOverlayButton::ZVOverlayButton(std::string title) : Button(std::move(title)) { font = overlayControlFont(); }

void ZVOverlayButton::mouseEntered() {
    hovered_ = true;
    setNeedsDisplay();
}

void ZVOverlayButton::mouseExited() {
    hovered_ = false;
    setNeedsDisplay();
}

void ZVOverlayButton::highlight(bool on) {
    Button::highlight(on);
    setNeedsDisplay();
}

void ZVOverlayButton::draw(platform::Canvas& canvas) {
    Rect shape = bounds().insetBy(1, 1);
    canvas.fillRoundedRect(shape, 8, controlBackground(enabled(), highlighted() || hovered_));
    // A 1-point line centred on the shape's edge.
    canvas.strokeRoundedRect(shape.insetBy(-0.5, -0.5), 8.5, 1, overlayBorder());
    canvas.drawText(title(), font.value_or(overlayControlFont()), controlText(enabled()), bounds(),
                    platform::TextAlignment::center);
}

// ----- pop-up button -----------------------------------------------------------------------

std::shared_ptr<ZVOverlayPopUpButton> ZVOverlayPopUpButton::make(Rect frame) {
    std::shared_ptr<ZVOverlayPopUpButton> popUp(new ZVOverlayPopUpButton(frame));
    popUp->styleOverlayMenu();
    return popUp;
}

ZVOverlayPopUpButton::ZVOverlayPopUpButton(Rect frame) : PopUpButton(frame) { font = overlayControlFont(); }

void ZVOverlayPopUpButton::styleOverlayMenu() {
    auto& shown = menu();
    shown.darkAppearance = true;
    shown.minimumWidth = frame().width;
    shown.titleFont = font.value_or(overlayControlFont());
    shown.titleColor = overlayText();
    setNeedsDisplay();
}

void ZVOverlayPopUpButton::mouseEntered() {
    hovered_ = true;
    setNeedsDisplay();
}

void ZVOverlayPopUpButton::mouseExited() {
    hovered_ = false;
    setNeedsDisplay();
}

void ZVOverlayPopUpButton::mouseDown(const platform::MouseEvent& event) {
    styleOverlayMenu();
    PopUpButton::mouseDown(event);
}

void ZVOverlayPopUpButton::menuWillOpen() { styleOverlayMenu(); }

void ZVOverlayPopUpButton::menuDidClose() { setNeedsDisplay(); }

void ZVOverlayPopUpButton::draw(platform::Canvas& canvas) {
    Rect area = bounds();
    const Color& text = controlText(enabled());
    Rect shape = area.insetBy(0.5, 0.5);
    canvas.fillRoundedRect(shape, 8, controlBackground(enabled(), menuOpen() || hovered_));
    canvas.strokeRoundedRect(shape.insetBy(-0.5, -0.5), 8.5, 1, overlayBorder());
    drawnTitle_ = canvas.drawText(titleOfSelectedItem(), font.value_or(overlayControlFont()), text,
                                  Rect{12, 0, std::max(area.width - 34, 0.0), area.height});
    // The disclosure triangle, pointing down.
    double right = area.maxX();
    double middle = area.midY();
    canvas.fillTriangles({{{right - 19, middle + 2.5}, text}, {{right - 11, middle + 2.5}, text},
                          {{right - 15, middle - 2.5}, text}});
}

}  // namespace corvessa
