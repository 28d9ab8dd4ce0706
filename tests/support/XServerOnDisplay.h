#pragma once
// A private X server a test can take away and bring back on the same display: Xvfb at a size and
// depth, or Xephyr (whose screen xrandr can resize) nested in a private Xvfb of its own. Torn
// down by process id.
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace corvessa::testing {

class XServerOnDisplay {
public:
    // None when the server is not installed or does not come up.
    // `extra` goes to Xvfb after the screen (e.g. {"-dpi", "192"}).
    static std::unique_ptr<XServerOnDisplay> xvfb(int width, int height, int depth = 24,
                                                  const std::vector<std::string>& extra = {});
    // Xephyr at that size, able to grow to 1600x1200.
    static std::unique_ptr<XServerOnDisplay> xephyr(int width, int height);
    ~XServerOnDisplay();

    // The value for DISPLAY, e.g. ":7".
    const std::string& display() const { return display_; }
    // Ends the server and waits until it is gone. The display number stays reserved for
    // restart(): a server of another test that picks the lowest free number does not take it.
    void stop();
    // The same server again on the same display; false when it did not come up.
    bool restart();

private:
    XServerOnDisplay() = default;
    bool launch();
    bool launchOn(const std::string& display);
    void reserveDisplay(pid_t exiting);
    void releaseDisplay();

    std::string program_;
    std::vector<std::string> arguments_;
    std::string parentDisplay_;  // DISPLAY of the server itself (Xephyr's window)
    std::unique_ptr<XServerOnDisplay> parent_;
    pid_t pid_ = -1;
    std::string display_;
    int reservation_ = -1;  // bound to the display's abstract socket name while no server runs
};

}  // namespace corvessa::testing
