#pragma once
// A private virtual X display for a test (Xvfb, 24 bits, 1920x1080 unless asked), torn down with the test.
#include <memory>
#include <string>
#include <vector>

namespace corvessa::testing {

class XServerOnDisplay;

class XvfbServer {
public:
    // None when Xvfb is not installed or does not come up.
    // `extra` goes to Xvfb after the screen (e.g. {"-dpi", "192"}).
    static std::unique_ptr<XvfbServer> start(int width = 1920, int height = 1080,
                                             const std::vector<std::string>& extra = {});
    ~XvfbServer();

    // The value for DISPLAY, e.g. ":7".
    const std::string& display() const;

private:
    explicit XvfbServer(std::unique_ptr<XServerOnDisplay> server);
    std::unique_ptr<XServerOnDisplay> server_;
};

}  // namespace corvessa::testing
