#include "support/ScreenCapture.h"

#include "platform/FontEngine.h"
#include "platform/X11Errors.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <functional>
#include <limits>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <SDL2/SDL.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>

namespace corvessa::testing {

namespace {

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};

// A window that moves, resizes or goes away between two requests makes the second fail; Xlib's
// own handler would end the test process for it, so failures are noted and the call returns none.
std::unique_ptr<Display, DisplayCloser> openDisplay(const std::string& name) {
    platform::installX11ErrorHandlers();
    return std::unique_ptr<Display, DisplayCloser>(XOpenDisplay(name.c_str()));
}

// The window's name as it shows it: the UTF-8 _NET_WM_NAME, else WM_NAME.
std::optional<std::string> windowName(Display* display, Window window) {
    Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, netName, 0, 4096, False, utf8, &type, &format, &count, &remaining, &data) ==
            Success &&
        data) {
        std::string name(reinterpret_cast<const char*>(data), count);
        XFree(data);
        if (type == utf8) return name;
    }
    char* plain = nullptr;
    if (XFetchName(display, window, &plain) && plain) {
        std::string name(plain);
        XFree(plain);
        return name;
    }
    return std::nullopt;
}

// A window is found by its whole title, or by the title its hints follow ("Corvessa  |  ...").
bool titleMatches(const std::string& name, const std::string& title) {
    return name == title || name.rfind(title + "  |  ", 0) == 0;
}

std::optional<Window> findWindow(Display* display, Window root, const std::string& title) {
    Window parentReturn, rootReturn;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, root, &rootReturn, &parentReturn, &children, &count)) return std::nullopt;
    std::optional<Window> found;
    for (unsigned int index = 0; index < count && !found; ++index) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, children[index], &attributes) || attributes.map_state != IsViewable) {
            continue;
        }
        if (auto name = windowName(display, children[index]); name && titleMatches(*name, title)) {
            found = children[index];
        }
        if (!found) found = findWindow(display, children[index], title);
    }
    if (children) XFree(children);
    return found;
}

uint8_t clampByte(double value) { return uint8_t(std::clamp(std::lround(value), 0L, 255L)); }

// Where the window stands on the screen and how large it is; none when it is gone or unmapped.
std::optional<std::array<int, 4>> windowArea(Display* display, Window window) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable) return std::nullopt;
    int x = 0, y = 0;
    Window child;
    if (!XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child)) return std::nullopt;
    return std::array<int, 4>{x, y, attributes.width, attributes.height};
}

RgbImage rgbFromImage(XImage* image, int width, int height) {
    RgbImage rgb;
    rgb.width = width;
    rgb.height = height;
    rgb.pixels.resize(size_t(width) * height * 3);
    // The usual 24-bit screen's image is read in place: a call through XGetPixel for each pixel
    // cost a large window's grab tens of milliseconds under the sanitizers.
    const bool plain = image->bits_per_pixel == 32 && image->byte_order == LSBFirst && image->red_mask == 0xFF0000 &&
                       image->green_mask == 0xFF00 && image->blue_mask == 0xFF;
    for (int row = 0; row < height; ++row) {
        uint8_t* out = rgb.pixels.data() + 3 * size_t(row) * width;
        if (plain) {
            const auto* in = reinterpret_cast<const uint8_t*>(image->data) + size_t(row) * image->bytes_per_line;
            for (int column = 0; column < width; ++column, in += 4, out += 3) {
                out[0] = in[2];
                out[1] = in[1];
                out[2] = in[0];
            }
            continue;
        }
        for (int column = 0; column < width; ++column, out += 3) {
            unsigned long pixel = XGetPixel(image, column, row);
            out[0] = uint8_t((pixel & image->red_mask) >> 16);
            out[1] = uint8_t((pixel & image->green_mask) >> 8);
            out[2] = uint8_t(pixel & image->blue_mask);
        }
    }
    return rgb;
}

}  // namespace

// One connection, the window found on it, and a shared-memory image of the window's size where
// the server offers one: a large window's pixels then cross without passing through the socket,
// which took a dozen turns of each side on a loaded machine.
struct WindowGrabber::Connection {
    std::unique_ptr<Display, DisplayCloser> display;
    std::optional<Window> window;
    XImage* shared = nullptr;
    XShmSegmentInfo segment{};
    bool sharedRefused = false;

    ~Connection() { dropShared(); }

    void dropShared() {
        if (!shared) return;
        XShmDetach(display.get(), &segment);
        XSync(display.get(), False);
        XDestroyImage(shared);
        shmdt(segment.shmaddr);
        shared = nullptr;
    }

    // A shared image of this size, made anew when the window's size changed; none where the server
    // has no shared memory for us.
    XImage* sharedImage(int width, int height) {
        if (shared && shared->width == width && shared->height == height) return shared;
        dropShared();
        if (sharedRefused || !XShmQueryExtension(display.get())) return nullptr;
        Display* d = display.get();
        int screen = DefaultScreen(d);
        XImage* image = XShmCreateImage(d, DefaultVisual(d, screen), unsigned(DefaultDepth(d, screen)), ZPixmap,
                                        nullptr, &segment, unsigned(width), unsigned(height));
        if (!image) return nullptr;
        segment.shmid = shmget(IPC_PRIVATE, size_t(image->bytes_per_line) * height, IPC_CREAT | 0600);
        if (segment.shmid < 0) {
            XDestroyImage(image);
            return nullptr;
        }
        segment.shmaddr = image->data = static_cast<char*>(shmat(segment.shmid, nullptr, 0));
        segment.readOnly = False;
        platform::x11LastError() = 0;
        const bool attached = segment.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(d, &segment);
        XSync(d, False);
        // Marked for removal at once: it goes away with the last detach, even if the test dies.
        shmctl(segment.shmid, IPC_RMID, nullptr);
        if (!attached || platform::x11LastError() != 0) {
            if (segment.shmaddr != reinterpret_cast<char*>(-1)) shmdt(segment.shmaddr);
            image->data = nullptr;
            XDestroyImage(image);
            sharedRefused = true;
            return nullptr;
        }
        shared = image;
        return shared;
    }

    std::optional<RgbImage> read(Window target) {
        Display* d = display.get();
        auto area = windowArea(d, target);
        if (!area) return std::nullopt;
        const auto [x, y, width, height] = *area;
        // Read through the root window: that is what is on the screen, whatever draws the window.
        if (XImage* image = sharedImage(width, height)) {
            if (XShmGetImage(d, DefaultRootWindow(d), image, x, y, AllPlanes)) return rgbFromImage(image, width, height);
            return std::nullopt;
        }
        XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
        if (!image) return std::nullopt;
        auto rgb = rgbFromImage(image, width, height);
        XDestroyImage(image);
        return rgb;
    }
};

WindowGrabber::WindowGrabber(std::string display, std::string title)
    : connection_(std::make_unique<Connection>()), display_(std::move(display)), title_(std::move(title)) {}

WindowGrabber::~WindowGrabber() = default;

std::optional<RgbImage> WindowGrabber::grab() {
    if (!connection_->display) connection_->display = openDisplay(display_);
    Display* display = connection_->display.get();
    if (!display) return std::nullopt;
    if (connection_->window) {
        if (auto shot = connection_->read(*connection_->window)) return shot;
    }
    // Gone, unmapped or never found: look again, since a window of that title may have taken its place.
    connection_->window = findWindow(display, DefaultRootWindow(display), title_);
    if (!connection_->window) return std::nullopt;
    return connection_->read(*connection_->window);
}

std::optional<RgbImage> captureWindow(const std::string& displayName, const std::string& title) {
    return WindowGrabber(displayName, title).grab();
}

std::optional<std::pair<int, int>> windowPosition(const std::string& displayName, const std::string& title) {
    auto display = openDisplay(displayName);
    if (!display) return std::nullopt;
    Window root = DefaultRootWindow(display.get());
    auto window = findWindow(display.get(), root, title);
    if (!window) return std::nullopt;
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(display.get(), *window, root, 0, 0, &x, &y, &child);
    return std::make_pair(x, y);
}

std::optional<std::string> windowTitle(const std::string& displayName, const std::string& title) {
    auto display = openDisplay(displayName);
    if (!display) return std::nullopt;
    auto window = findWindow(display.get(), DefaultRootWindow(display.get()), title);
    if (!window) return std::nullopt;
    return windowName(display.get(), *window);
}

bool requestWindowClose(const std::string& displayName, const std::string& title) {
    auto display = openDisplay(displayName);
    if (!display) return false;
    auto window = findWindow(display.get(), DefaultRootWindow(display.get()), title);
    if (!window) return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = *window;
    event.xclient.message_type = XInternAtom(display.get(), "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(XInternAtom(display.get(), "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display.get(), *window, False, NoEventMask, &event);
    XFlush(display.get());
    return true;
}

bool xdotool(const std::string& displayName, const std::vector<std::string>& arguments) {
    std::vector<std::string> words{"xdotool"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        setenv("DISPLAY", displayName.c_str(), 1);
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        execvp("xdotool", argv.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

namespace {

std::optional<std::pair<int, int>> onScreen(const std::string& displayName, const std::string& title, int x, int y) {
    auto origin = windowPosition(displayName, title);
    if (!origin) return std::nullopt;
    return std::make_pair(origin->first + x, origin->second + y);
}

}  // namespace

bool clickInto(const std::string& displayName, const std::string& title, int x, int y) {
    auto point = onScreen(displayName, title, x, y);
    if (!point) return false;
    return xdotool(displayName, {"mousemove", "--sync", std::to_string(point->first), std::to_string(point->second),
                                 "click", "1"});
}

bool dragInto(const std::string& displayName, const std::string& title, int fromX, int fromY, int toX, int toY) {
    auto from = onScreen(displayName, title, fromX, fromY);
    auto to = onScreen(displayName, title, toX, toY);
    if (!from || !to) return false;
    // Through the middle, so the program sees motion with the button held.
    int midX = (from->first + to->first) / 2;
    int midY = (from->second + to->second) / 2;
    return xdotool(displayName, {"mousemove", "--sync", std::to_string(from->first), std::to_string(from->second),
                                 "mousedown", "1", "mousemove", "--sync", std::to_string(midX), std::to_string(midY),
                                 "mousemove", "--sync", std::to_string(to->first), std::to_string(to->second), "mouseup",
                                 "1"});
}

std::optional<std::pair<int, int>> pointerInto(const std::string& displayName, const std::string& title) {
    auto origin = windowPosition(displayName, title);
    auto display = openDisplay(displayName);
    if (!display || !origin) return std::nullopt;
    Window root = 0, child = 0;
    int rootX = 0, rootY = 0, x = 0, y = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(display.get(), DefaultRootWindow(display.get()), &root, &child, &rootX, &rootY, &x, &y, &mask)) {
        return std::nullopt;
    }
    return std::make_pair(rootX - origin->first, rootY - origin->second);
}

bool movePointerInto(const std::string& displayName, const std::string& title, int x, int y) {
    auto display = openDisplay(displayName);
    if (!display) return false;
    auto window = findWindow(display.get(), DefaultRootWindow(display.get()), title);
    if (!window) return false;
    XWarpPointer(display.get(), None, *window, 0, 0, 0, 0, x, y);
    XSync(display.get(), False);
    return true;
}

std::optional<std::vector<unsigned long>> currentCursorImage(const std::string& displayName) {
    auto display = openDisplay(displayName);
    if (!display) return std::nullopt;
    XFixesCursorImage* image = XFixesGetCursorImage(display.get());
    if (!image) return std::nullopt;
    std::vector<unsigned long> print{image->width, image->height, image->xhot, image->yhot};
    print.insert(print.end(), image->pixels, image->pixels + size_t(image->width) * image->height);
    XFree(image);
    return print;
}

namespace {

// The text as the font engine draws it, over the background; none without a font engine.
std::optional<RgbImage> renderedText(const std::string& text, const platform::Font& font, const platform::Color& colour,
                                     const platform::Color& background) {
    auto engine = platform::FontEngine::shared();
    if (!engine) return std::nullopt;
    SDL_Surface* rendered = engine->render(text, font, colour);
    if (!rendered) return std::nullopt;
    SDL_Surface* argb = SDL_ConvertSurfaceFormat(rendered, SDL_PIXELFORMAT_ARGB8888, 0);
    SDL_FreeSurface(rendered);
    if (!argb) return std::nullopt;
    RgbImage expected;
    expected.width = argb->w;
    expected.height = argb->h;
    expected.pixels.resize(size_t(argb->w) * argb->h * 3);
    for (int y = 0; y < argb->h; ++y) {
        auto* row = reinterpret_cast<const uint32_t*>(static_cast<const uint8_t*>(argb->pixels) + y * argb->pitch);
        for (int x = 0; x < argb->w; ++x) {
            double alpha = double(row[x] >> 24) / 255;
            double channels[3] = {double((row[x] >> 16) & 255), double((row[x] >> 8) & 255), double(row[x] & 255)};
            double under[3] = {background.red * 255, background.green * 255, background.blue * 255};
            for (int c = 0; c < 3; ++c) {
                expected.pixels[3 * (size_t(y) * argb->w + x) + c] =
                    uint8_t(std::lround(channels[c] * alpha + under[c] * (1 - alpha)));
            }
        }
    }
    SDL_FreeSurface(argb);
    return expected;
}

// The best likeness of the columns [from, from + width) of `expected` placed at (left, top) in the
// shot, over small shifts (the line may land a pixel off after rounding).
double bestLikeness(const RgbImage& shot, const RgbImage& expected, int left, int top, int from, int width) {
    if (from < 0 || width <= 0 || from + width > expected.width) return 0;
    RgbImage part = cropAndResize(expected, from, 0, width, expected.height, width, expected.height);
    double best = 0;
    for (int dy = -2; dy <= 2; ++dy) {
        for (int dx = -2; dx <= 2; ++dx) {
            int x = left + from + dx, y = top + dy;
            if (x < 0 || y < 0 || x + width > shot.width || y + expected.height > shot.height) continue;
            auto seen = cropAndResize(shot, x, y, width, expected.height, width, expected.height);
            best = std::max(best, psnr(seen, part));
        }
    }
    return best;
}

}  // namespace

// How closely the window shows `text` centred in `box`, drawn in `colour` over `background`, as
// the font engine draws it: PSNR over the text's own rectangle.
double textLikeness(const RgbImage& shot, int boxX, int boxY, int boxWidth, int boxHeight, const std::string& text,
                    const platform::Font& font, const platform::Color& colour, const platform::Color& background) {
    auto expected = renderedText(text, font, colour, background);
    if (!expected) return 0;
    return bestLikeness(shot, *expected, boxX + (boxWidth - expected->width) / 2,
                        boxY + (boxHeight - expected->height) / 2, 0, expected->width);
}

double endOfTextLikeness(const RgbImage& shot, int rightX, int visibleWidth, int boxY, int boxHeight,
                         const std::string& text, const platform::Font& font, const platform::Color& colour,
                         const platform::Color& background) {
    auto expected = renderedText(text, font, colour, background);
    if (!expected) return 0;
    int width = std::min(visibleWidth, expected->width);
    return bestLikeness(shot, *expected, rightX - expected->width, boxY + (boxHeight - expected->height) / 2,
                        expected->width - width, width);
}

RgbImage rgbFromPicture(const platform::VideoImage& picture) {
    // Kr and Kb of the picture's matrix, limited or full range.
    double kr = picture.matrix() == platform::ColorMatrix::bt709 ? 0.2126 : 0.299;
    double kb = picture.matrix() == platform::ColorMatrix::bt709 ? 0.0722 : 0.114;
    double kg = 1 - kr - kb;
    bool full = picture.fullRange();
    RgbImage rgb;
    rgb.width = picture.width();
    rgb.height = picture.height();
    rgb.pixels.resize(size_t(rgb.width) * rgb.height * 3);
    for (int y = 0; y < rgb.height; ++y) {
        for (int x = 0; x < rgb.width; ++x) {
            double luma = picture.plane(0)[size_t(y) * picture.pitch(0) + x];
            double cb, cr;
            if (picture.format() == platform::PixelFormat::i420) {
                cb = picture.plane(1)[size_t(y / 2) * picture.pitch(1) + x / 2];
                cr = picture.plane(2)[size_t(y / 2) * picture.pitch(2) + x / 2];
            } else {
                cb = picture.plane(1)[size_t(y / 2) * picture.pitch(1) + 2 * (x / 2)];
                cr = picture.plane(1)[size_t(y / 2) * picture.pitch(1) + 2 * (x / 2) + 1];
            }
            double yy = full ? luma / 255 : (luma - 16) / 219;
            double pb = full ? (cb - 128) / 255 : (cb - 128) / 224;
            double pr = full ? (cr - 128) / 255 : (cr - 128) / 224;
            double r = yy + 2 * (1 - kr) * pr;
            double b = yy + 2 * (1 - kb) * pb;
            double g = (yy - kr * r - kb * b) / kg;
            uint8_t* out = rgb.pixels.data() + 3 * (size_t(y) * rgb.width + x);
            out[0] = clampByte(r * 255);
            out[1] = clampByte(g * 255);
            out[2] = clampByte(b * 255);
        }
    }
    return rgb;
}

RgbImage cropAndResize(const RgbImage& image, double x, double y, double width, double height, int outWidth,
                       int outHeight) {
    RgbImage out;
    out.width = outWidth;
    out.height = outHeight;
    out.pixels.assign(size_t(outWidth) * outHeight * 3, 0);
    // Every source pixel whose centre falls in the output pixel's area counts once: the source's
    // columns and rows for each output column and row, clipped to the image, worked out once.
    const auto spans = [](double from, double scale, int count, int limit) {
        std::vector<std::pair<int, int>> result(static_cast<size_t>(count));
        for (int index = 0; index < count; ++index) {
            int first = int(std::floor(from + index * scale));
            int last = std::max(int(std::floor(from + (index + 1) * scale)), first + 1);
            result[size_t(index)] = {std::max(first, 0), std::min(last, limit)};
        }
        return result;
    };
    const auto columns = spans(x, width / outWidth, outWidth, image.width);
    const auto rows = spans(y, height / outHeight, outHeight, image.height);
    for (int oy = 0; oy < outHeight; ++oy) {
        const auto [y0, y1] = rows[size_t(oy)];
        uint8_t* o = out.pixels.data() + 3 * size_t(oy) * outWidth;
        for (int ox = 0; ox < outWidth; ++ox, o += 3) {
            const auto [x0, x1] = columns[size_t(ox)];
            if (x1 <= x0 || y1 <= y0) continue;
            if (x1 == x0 + 1 && y1 == y0 + 1) {
                const uint8_t* p = image.at(x0, y0);
                o[0] = p[0], o[1] = p[1], o[2] = p[2];
                continue;
            }
            unsigned sum[3] = {0, 0, 0};
            for (int iy = y0; iy < y1; ++iy) {
                for (const uint8_t *p = image.at(x0, iy), *end = image.at(x1, iy); p < end; p += 3) {
                    sum[0] += p[0], sum[1] += p[1], sum[2] += p[2];
                }
            }
            const double n = double((x1 - x0) * (y1 - y0));
            for (int c = 0; c < 3; ++c) o[c] = clampByte(sum[c] / n);
        }
    }
    return out;
}

RgbImage fittedPicture(const RgbImage& window, int pictureWidth, int pictureHeight) {
    double scale = std::min(double(window.width) / pictureWidth, double(window.height) / pictureHeight);
    double width = pictureWidth * scale;
    double height = pictureHeight * scale;
    return cropAndResize(window, (window.width - width) / 2, (window.height - height) / 2, width, height,
                         pictureWidth, pictureHeight);
}

double psnr(const RgbImage& a, const RgbImage& b) {
    if (a.width != b.width || a.height != b.height || a.pixels.empty()) return 0;
    double squared = 0;
    for (size_t index = 0; index < a.pixels.size(); ++index) {
        double difference = double(a.pixels[index]) - double(b.pixels[index]);
        squared += difference * difference;
    }
    double mse = squared / double(a.pixels.size());
    if (mse == 0) return std::numeric_limits<double>::infinity();
    return 10 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace corvessa::testing
