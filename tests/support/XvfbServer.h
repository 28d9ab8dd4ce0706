#pragma once
// A private virtual X display for a test (Xvfb, 24 bits, 1920x1080 unless asked), torn down by its process id.
#include <memory>
#include <string>
#include <vector>
#include <sys/types.h>

namespace corvessa::testing {

class XvfbServer {
public:
    // None when Xvfb is not installed or does not come up.
    // `extra` goes to Xvfb after the screen (e.g. {"-dpi", "192"}).
    static std::unique_ptr<XvfbServer> start(int width = 1920, int height = 1080,
                                             const std::vector<std::string>& extra = {});
    ~XvfbServer();

    // The value for DISPLAY, e.g. ":7".
    const std::string& display() const { return display_; }

private:
    XvfbServer() = default;
    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace corvessa::testing
