#pragma once
// A private Xvfb (1920x1080, 24 bits) for the process's benchmarks, never the user's display.
#include <memory>
#include <string>

#include "support/XServerOnDisplay.h"

class PrivateXvfb {
public:
    static PrivateXvfb& shared() {
        static PrivateXvfb server;
        return server;
    }
    // Empty when Xvfb is not installed or did not come up.
    const std::string& display() const { return server_ ? server_->display() : none_; }

private:
    PrivateXvfb() : server_(corvessa::testing::XServerOnDisplay::xvfb(1920, 1080)) {}
    std::unique_ptr<corvessa::testing::XServerOnDisplay> server_;
    std::string none_;
};
