#include "platform/X11Grabber.h"

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/ImageScaler.h"
#include "platform/X11DisplayWatch.h"
#include "platform/X11Errors.h"

namespace corvessa::platform {

namespace {

// A lost connection to the X server ends that stream, not the process.
void keepProcessOnIOError(Display*, void* lost) { static_cast<std::atomic<bool>*>(lost)->store(true); }

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayHandle = std::unique_ptr<Display, DisplayCloser>;

// One shared-memory image the server writes grabs into.
struct Segment {
    XShmSegmentInfo info{};
    XImage* image = nullptr;
    ~Segment() {
        if (image) {
            image->data = nullptr;
            XDestroyImage(image);
        }
        if (info.shmaddr && info.shmaddr != reinterpret_cast<char*>(-1)) shmdt(info.shmaddr);
    }
};

std::shared_ptr<Segment> makeSegment(Display* display, int width, int height) {
    auto segment = std::make_shared<Segment>();
    int screen = DefaultScreen(display);
    segment->image = XShmCreateImage(display, DefaultVisual(display, screen), unsigned(DefaultDepth(display, screen)),
                                     ZPixmap, nullptr, &segment->info, unsigned(width), unsigned(height));
    if (!segment->image) return nullptr;
    size_t bytes = size_t(segment->image->bytes_per_line) * size_t(height);
    segment->info.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (segment->info.shmid < 0) return nullptr;
    segment->info.shmaddr = static_cast<char*>(shmat(segment->info.shmid, nullptr, 0));
    // Marked for removal at once: it goes away with the last attachment, whatever happens.
    shmctl(segment->info.shmid, IPC_RMID, nullptr);
    if (segment->info.shmaddr == reinterpret_cast<char*>(-1)) return nullptr;
    segment->image->data = segment->info.shmaddr;
    segment->info.readOnly = False;
    x11LastError() = 0;
    if (!XShmAttach(display, &segment->info)) return nullptr;
    XSync(display, False);
    if (x11LastError() != 0) return nullptr;
    return segment;
}

// Rows of one band of a banded grab: about 512 KB, so that a band is converted from the cache
// right after the server wrote it.
int bandRows(int bytesPerRow) { return std::max(2, (512 << 10) / std::max(bytesPerRow, 1) / 2 * 2); }
// Bands in flight: the server writes the next ones while one is converted, and the round trips
// overlap.
constexpr int bandSlots = 6;

}  // namespace

// The pixel format of the default visual's images: 24-bit (in 32-bit pixels), 16-bit 5-6-5 or
// 30-bit; none, with the reason, for any other.
std::optional<uint32_t> x11VisualFormat(Display* display, std::string& reason) {
    int screen = DefaultScreen(display);
    Visual* visual = DefaultVisual(display, screen);
    int depth = DefaultDepth(display, screen);
    int bitsPerPixel = 0;
    int count = 0;
    if (XPixmapFormatValues* formats = XListPixmapFormats(display, &count)) {
        for (int i = 0; i < count; ++i) {
            if (formats[i].depth == depth) bitsPerPixel = formats[i].bits_per_pixel;
        }
        XFree(formats);
    }
    const unsigned long red = visual->red_mask, green = visual->green_mask, blue = visual->blue_mask;
    if (bitsPerPixel == 32 && depth >= 24 && red == 0xFF0000 && green == 0xFF00 && blue == 0xFF) return PixelFormat::bgra;
    if (bitsPerPixel == 32 && depth == 30 && red == 0x3FF00000 && green == 0xFFC00 && blue == 0x3FF) {
        return PixelFormat::x2rgb10;
    }
    if (bitsPerPixel == 16 && depth == 16 && red == 0xF800 && green == 0x7E0 && blue == 0x1F) return PixelFormat::rgb565;
    char text[160];
    std::snprintf(text, sizeof text, "unsupported X visual: depth %d, %d bits per pixel, masks %lx/%lx/%lx", depth,
                  bitsPerPixel, red, green, blue);
    reason = text;
    return std::nullopt;
}

struct X11Grabber::State {
    DisplayHandle display;
    std::mutex lock;
    std::vector<std::shared_ptr<Segment>> free;
    bool closed = false;
    std::atomic<bool> connectionLost{false};
    int monitorX = 0, monitorY = 0;
    int damageEventBase = -1;
    Damage damage = None;
    bool damaged = true;  // the first grab always counts
    std::shared_ptr<Segment> band;  // made at the first banded grab
    int bytesPerRow = 0;
    ~State() {
        {
            std::lock_guard<std::mutex> guard(lock);
            free.clear();
            closed = true;
        }
        // Closing a connection the server dropped would only fail again inside Xlib.
        if (connectionLost.load()) (void)display.release();
    }
};

std::unique_ptr<X11Grabber> X11Grabber::open(const std::optional<std::string>& displayName,
                                             std::optional<uint32_t> monitorID, int buffers, CaptureError& error) {
    installX11ErrorHandlers();
    auto state = std::make_shared<State>();
    state->display.reset(XOpenDisplay(displayName ? displayName->c_str() : nullptr));
    if (!state->display) {
        error = CaptureError{-3815, "no X display"};
        return nullptr;
    }
    Display* display = state->display.get();
    XSetIOErrorExitHandler(display, keepProcessOnIOError, &state->connectionLost);
    if (!XShmQueryExtension(display)) {
        error = CaptureError{-3801, "the X server has no MIT-SHM"};
        return nullptr;
    }
    std::string reason;
    auto format = x11VisualFormat(display, reason);
    if (!format) {
        error = CaptureError{-3801, reason};
        return nullptr;
    }
    auto monitors = x11ReadMonitors(display);
    std::optional<X11Monitor> monitor;
    for (const auto& candidate : monitors) {
        if (!monitorID || candidate.id == *monitorID) {
            monitor = candidate;
            break;
        }
    }
    if (!monitor) {
        error = CaptureError{-3815, "display not found"};
        return nullptr;
    }
    for (int i = 0; i < std::max(buffers, 1); ++i) {
        auto segment = makeSegment(display, int(monitor->bounds.width), int(monitor->bounds.height));
        if (!segment) {
            error = CaptureError{-3801, "could not create a shared-memory image"};
            return nullptr;
        }
        state->free.push_back(segment);
        state->bytesPerRow = segment->image->bytes_per_line;
    }
    state->monitorX = int(monitor->bounds.x);
    state->monitorY = int(monitor->bounds.y);
    int damageError = 0;
    if (XDamageQueryExtension(display, &state->damageEventBase, &damageError)) {
        // One notice whenever the damage goes from empty to not: taking it empties it again.
        state->damage = XDamageCreate(display, DefaultRootWindow(display), XDamageReportNonEmpty);
    } else {
        state->damageEventBase = -1;
    }
    std::unique_ptr<X11Grabber> grabber(new X11Grabber());
    grabber->state_ = std::move(state);
    grabber->bounds_ = monitor->bounds;
    grabber->pixelFormat_ = *format;
    return grabber;
}

X11Grabber::~X11Grabber() {
    if (state_ && state_->damage != None && !state_->connectionLost.load()) {
        XDamageDestroy(state_->display.get(), state_->damage);
    }
}

bool X11Grabber::takeDamage() {
    if (state_->damage == None || state_->connectionLost.load()) return true;
    Display* display = state_->display.get();
    while (!state_->connectionLost.load() && XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == state_->damageEventBase + XDamageNotify) state_->damaged = true;
    }
    if (!state_->damaged) return false;
    state_->damaged = false;
    XDamageSubtract(display, state_->damage, None, None);
    return true;
}

std::shared_ptr<PixelBuffer> X11Grabber::grab(std::optional<CaptureError>& error) {
    std::shared_ptr<Segment> segment;
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        if (state_->free.empty()) return nullptr;
        segment = state_->free.back();
        state_->free.pop_back();
    }
    std::weak_ptr<State> weak = state_;
    auto giveBack = [segment, weak] {
        auto state = weak.lock();
        if (!state) return;
        std::lock_guard<std::mutex> guard(state->lock);
        if (!state->closed) state->free.push_back(segment);
    };
    x11LastError() = 0;
    Display* display = state_->display.get();
    Bool ok = state_->connectionLost.load()
                  ? False
                  : XShmGetImage(display, DefaultRootWindow(display), segment->image, state_->monitorX,
                                 state_->monitorY, AllPlanes);
    if (!ok || x11LastError() != 0 || state_->connectionLost.load()) {
        giveBack();
        error = CaptureError{-3821, "the display could not be read (X error " + std::to_string(x11LastError()) + ")"};
        return nullptr;
    }
    XImage* image = segment->image;
    return PixelBuffer::wrap(pixelFormat_, image->width, image->height,
                             {{reinterpret_cast<uint8_t*>(image->data), size_t(image->bytes_per_line), image->width,
                               image->height}},
                             giveBack);
}

}  // namespace corvessa::platform

namespace corvessa::platform {

std::shared_ptr<PixelBuffer> X11Grabber::grabConverted(PooledImageScaler& scaler, std::optional<CaptureError>& error) {
    Display* display = state_->display.get();
    const int width = int(bounds_.width), height = int(bounds_.height);
    const int rows = bandRows(state_->bytesPerRow);
    if (!scaler.scaler().convertsByRows() || height <= rows) {
        auto image = grab(error);
        return image ? scaler.convert(*image) : nullptr;
    }
    if (state_->connectionLost.load()) {
        error = CaptureError{-3821, "the display could not be read (the connection is gone)"};
        return nullptr;
    }
    auto output = scaler.makeBuffer();
    if (!output) return nullptr;
    if (!state_->band) state_->band = makeSegment(display, width, rows * bandSlots);
    if (!state_->band) {
        error = CaptureError{-3801, "could not create a shared-memory image"};
        return nullptr;
    }
    const Segment& band = *state_->band;
    const size_t slotBytes = size_t(rows) * size_t(state_->bytesPerRow);
    // The bands go out over XCB so that the next ones are asked for before the last one is
    // converted; Xlib's own requests (a damage subtraction) go out first to keep the order.
    XFlush(display);
    xcb_connection_t* connection = XGetXCBConnection(display);
    const int count = (height + rows - 1) / rows;
    std::vector<xcb_shm_get_image_cookie_t> cookies(static_cast<size_t>(count));
    auto ask = [&](int index) {
        const int first = index * rows;
        cookies[size_t(index)] = xcb_shm_get_image(
            connection, xcb_window_t(DefaultRootWindow(display)), int16_t(state_->monitorX),
            int16_t(state_->monitorY + first), uint16_t(width), uint16_t(std::min(rows, height - first)), ~0u,
            XCB_IMAGE_FORMAT_Z_PIXMAP, xcb_shm_seg_t(band.info.shmseg), uint32_t(size_t(index % bandSlots) * slotBytes));
    };
    // No other client draws between the bands: they show the screen at one moment, as one grab would.
    xcb_grab_server(connection);
    int asked = 0;
    for (; asked < std::min(bandSlots - 1, count); ++asked) ask(asked);
    bool converted = true;
    int index = 0;
    for (; index < count; ++index) {
        if (asked < count) ask(asked++);
        xcb_flush(connection);
        xcb_generic_error_t* failure = nullptr;
        auto* reply = xcb_shm_get_image_reply(connection, cookies[size_t(index)], &failure);
        const bool read = reply != nullptr;
        std::free(reply);
        if (!read) {
            int code = failure ? failure->error_code : 0;
            std::free(failure);
            if (xcb_connection_has_error(connection)) state_->connectionLost.store(true);
            error = CaptureError{-3821, "the display could not be read (X error " + std::to_string(code) + ")"};
            break;
        }
        const int first = index * rows, bandHeight = std::min(rows, height - first);
        auto pixels = PixelBuffer::wrap(
            pixelFormat_, width, bandHeight,
            {{reinterpret_cast<uint8_t*>(band.info.shmaddr) + size_t(index % bandSlots) * slotBytes,
              size_t(state_->bytesPerRow), width, bandHeight}},
            nullptr);
        converted = pixels && scaler.scaler().convertRows(*pixels, first, *output) == 0;
        if (!converted) break;
    }
    // Replies still on their way are not waited for.
    for (int rest = index + 1; rest < asked; ++rest) xcb_discard_reply(connection, cookies[size_t(rest)].sequence);
    // Sent now: the server must not stay grabbed until the next frame.
    if (!state_->connectionLost.load()) {
        xcb_ungrab_server(connection);
        xcb_flush(connection);
    }
    if (error || !converted) return nullptr;
    return output;
}

}  // namespace corvessa::platform
