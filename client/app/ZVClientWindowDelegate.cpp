#include "client/app/ZVClientWindowDelegate.h"

#include <algorithm>
#include <cmath>

#include "client/app/ZVClientApplication.h"

namespace corvessa {

bool ZVClientWindowDelegate::windowShouldClose() {
    if (auto app = application.lock()) app->disconnect("window-close");
    return false;
}

void ZVClientWindowDelegate::windowDidBecomeKey() {
    if (auto app = application.lock()) app->updatePointerCapture();
}

void ZVClientWindowDelegate::windowDidResignKey() {
    auto app = application.lock();
    if (!app) return;
    // Nothing stays held or captured while another window has the keyboard.
    app->releaseCapturedInput();
    app->updatePointerCapture();
    app->collapseOverlayPanelAsync();
}

void ZVClientWindowDelegate::windowDidChangeBackingProperties() {
    auto app = application.lock();
    if (!app) return;
    double scale = 1;
    if (auto backing = app->window().backing()) scale = backing->backingScaleFactor();
    int64_t dpi = std::clamp<int64_t>(std::llround(scale * 96), 96, 480);
    app->applyLocalDpi(dpi);
}

}  // namespace corvessa
