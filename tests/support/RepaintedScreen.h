#pragma once
// A picture the test keeps repainting on a private X display, about 30 times a second, from its
// own thread: what the host captures and streams in the end-to-end video tests.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

typedef struct _XDisplay Display;

namespace corvessa::testing {

class RepaintedScreen {
public:
    // Fills the area's 32-bit pixels (row after row) for the `frame`th repaint.
    using Painter = std::function<void(std::vector<uint32_t>& pixels, uint32_t frame)>;

    // Repaints the area at (x, y) of `width` x `height` on `display`.
    RepaintedScreen(const std::string& display, int x, int y, int width, int height, Painter paint);
    ~RepaintedScreen();
    RepaintedScreen(const RepaintedScreen&) = delete;
    RepaintedScreen& operator=(const RepaintedScreen&) = delete;

    // False when the display could not be opened.
    bool running() const { return display_ != nullptr; }

private:
    void run();

    Display* display_ = nullptr;
    const int x_, y_, width_, height_;
    Painter paint_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace corvessa::testing
