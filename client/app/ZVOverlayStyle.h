#pragma once
// The overlay's look: its palette and fonts (each made once, on first use, and shared), the
// panel's styling and the glyph that opens the panel.
#include <vector>

#include "platform/Canvas.h"
#include "platform/Text.h"
#include "platform/ViewModel.h"

namespace corvessa {

const platform::Color& overlayAccent();
const platform::Color& overlayAccentHover();
const platform::Color& overlayAlert();
const platform::Color& overlayAlertHover();
const platform::Color& overlayBackground();
const platform::Color& overlayControl();
const platform::Color& overlayControlHover();
const platform::Color& overlayBorder();
const platform::Color& overlayText();
const platform::Color& overlaySecondaryText();
const platform::Color& overlayStatusDot();

// Buttons, pop-ups and notices; panel labels; the panel's status line.
const platform::Font& overlayControlFont();
const platform::Font& overlayLabelFont();
const platform::Font& overlayStatusFont();

// Layer-backed in the overlay's background, corner radius 12, no border, clipping its content.
void styleOverlayPanel(platform::View& view);

// The glyph's outline: a ring (the inner outline cut out of the outer one), each outline a
// closed list of points with the same count, so point i of one faces point i of the other.
struct ZVGlyphPath {
    std::vector<platform::Point> outer;
    std::vector<platform::Point> inner;
    platform::Rect bounds() const;
};
ZVGlyphPath overlayGlyphPath(platform::Point centre, double size);
// The gradient's angle in degrees: -atan2(64, 57), the diagonal of the glyph's box.
double overlayGlyphGradientAngle();
// The glyph filled with the accent-to-alert gradient (the hover shades when expanded).
void drawOverlayGlyph(platform::Canvas& canvas, bool expanded, platform::Point centre, double size);

}  // namespace corvessa
