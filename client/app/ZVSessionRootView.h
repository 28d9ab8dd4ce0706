#pragma once
// The session window's content view: the video surface fills it, so the surface's coordinates
// are the window's; the overlay's widgets go above the surface.
#include "platform/ViewModel.h"

namespace corvessa {

class ZVSessionRootView : public platform::View {
public:
    using View::View;

    void layout() override {
        if (!subviews().empty()) subviews().front()->setFrame(bounds());
        View::layout();
    }
};

}  // namespace corvessa
