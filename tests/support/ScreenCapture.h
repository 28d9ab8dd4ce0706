#pragma once
// What a person sees, read back from a private X display: the content of a top-level window
// found by its title, as RGB pixels, and the comparisons a test makes with a known picture.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Text.h"
#include "platform/VideoImage.h"
#include "platform/ViewModel.h"

namespace corvessa::testing {

struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;  // red, green, blue per pixel, rows top to bottom
    const uint8_t* at(int x, int y) const { return pixels.data() + 3 * (size_t(y) * width + x); }
};

// Windows are found by their title, or by its first part when hints follow it after "  |  ".
// The mapped top-level window whose name is `title` on `display`, as it is shown now; none when
// there is no such window.
std::optional<RgbImage> captureWindow(const std::string& display, const std::string& title);

// The same window grabbed again and again over one connection: it is looked for once (and again
// once it is gone), so a grab costs two round trips and the image instead of a connection and a
// walk of every window. A test that grabs many times a second on a loaded machine, where each
// round trip waits for the X server's turn, gets several times more grabs.
class WindowGrabber {
public:
    WindowGrabber(std::string display, std::string title);
    ~WindowGrabber();
    WindowGrabber(const WindowGrabber&) = delete;
    WindowGrabber& operator=(const WindowGrabber&) = delete;

    // The window's content as it is shown now; none when there is no such window.
    std::optional<RgbImage> grab();

private:
    struct Connection;
    std::unique_ptr<Connection> connection_;
    std::string display_;
    std::string title_;
};

// Where the window's content lies on the screen (top-left corner, pixels from the screen's
// top-left), or none when there is no such window.
std::optional<std::pair<int, int>> windowPosition(const std::string& display, const std::string& title);

// The whole title of the window found by `title` (its first part).
std::optional<std::string> windowTitle(const std::string& display, const std::string& title);

// Asks the window to close as its close button does (WM_DELETE_WINDOW); false without it.
bool requestWindowClose(const std::string& display, const std::string& title);

// Where the pointer is relative to the window's content (from its top-left corner).
std::optional<std::pair<int, int>> pointerInto(const std::string& display, const std::string& title);

// Moves the pointer to (x, y) of the window's content; false without the window.
bool movePointerInto(const std::string& display, const std::string& title, int x, int y);

// Runs xdotool against the display; true when it succeeded.
bool xdotool(const std::string& display, const std::vector<std::string>& arguments);
// A left click at (x, y) of the window's content (from its top-left corner), through xdotool.
bool clickInto(const std::string& display, const std::string& title, int x, int y);
// Presses the left button at one point of the window's content and releases it at another.
bool dragInto(const std::string& display, const std::string& title, int fromX, int fromY, int toX, int toY);

// A fingerprint of the pointer shape the display shows now (size, hot spot and pixels), or none.
std::optional<std::vector<unsigned long>> currentCursorImage(const std::string& display);

// The picture as the screen shows it (the image's own matrix and range, 8-bit RGB).
RgbImage rgbFromPicture(const platform::VideoImage& picture);

// The region (x, y from the top-left, width, height) resampled to width x height by area
// averaging.
RgbImage cropAndResize(const RgbImage& image, double x, double y, double width, double height, int outWidth,
                       int outHeight);

// The part of a window showing a picture of this size with its aspect kept, brought back to the
// picture's size.
RgbImage fittedPicture(const RgbImage& window, int pictureWidth, int pictureHeight);

// How closely the image shows `text` centred in the box (from the top-left corner), drawn in
// `colour` over `background` as the machine's font engine draws it: PSNR over the text's own
// rectangle, the best of shifts of up to 2 pixels (rounding may place the line a pixel off).
// 0 without a font engine.
double textLikeness(const RgbImage& shot, int boxX, int boxY, int boxWidth, int boxHeight, const std::string& text,
                    const platform::Font& font, const platform::Color& colour, const platform::Color& background);

// The same for a text whose end is drawn at rightX, clipped on the left to visibleWidth pixels
// (a field scrolled to its end): only the visible part is compared.
double endOfTextLikeness(const RgbImage& shot, int rightX, int visibleWidth, int boxY, int boxHeight,
                         const std::string& text, const platform::Font& font, const platform::Color& colour,
                         const platform::Color& background);

// Peak signal-to-noise ratio over all three channels, in dB (infinity for equal images).
double psnr(const RgbImage& a, const RgbImage& b);

}  // namespace corvessa::testing
