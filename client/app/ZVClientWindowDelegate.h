#pragma once
// The session window's delegate: closing the window ends the session, and key focus and screen
// changes go back to the application; once the application is gone every message does nothing.
#include <memory>

#include "platform/ViewModel.h"

namespace corvessa {

class ZVClientApplication;

class ZVClientWindowDelegate : public platform::WindowDelegate {
public:
    std::weak_ptr<ZVClientApplication> application;

    // Starts the disconnect with "window-close" and answers no: the window goes when the
    // application terminates.
    bool windowShouldClose() override;
    void windowDidBecomeKey() override;
    void windowDidResignKey() override;
    void windowDidChangeBackingProperties() override;
};

}  // namespace corvessa
