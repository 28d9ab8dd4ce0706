#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xfixes.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/CursorImages.h"
#include "platform/Display.h"
#include "platform/X11DisplayWatch.h"
#include "platform/X11Errors.h"

namespace corvessa::platform {

namespace {

unsigned fontShape(StandardCursor cursor) {
    switch (cursor) {
        case StandardCursor::arrow: return XC_left_ptr;
        case StandardCursor::iBeam: return XC_xterm;
        case StandardCursor::pointingHand: return XC_hand2;
        case StandardCursor::crosshair: return XC_crosshair;
        case StandardCursor::resizeLeftRight: return XC_sb_h_double_arrow;
        case StandardCursor::resizeUpDown: return XC_sb_v_double_arrow;
    }
    return XC_left_ptr;
}

class X11CursorService : public CursorService {
public:
    static std::shared_ptr<X11CursorService> open() {
        std::shared_ptr<X11CursorService> service(new X11CursorService());
        if (!service->openLocked()) return nullptr;
        return service;
    }

    std::optional<CursorImage> currentCursor() override {
        std::lock_guard<std::mutex> guard(lock_);
        if (!connectedLocked()) return std::nullopt;
        XFixesCursorImage* image = XFixesGetCursorImage(display_);
        bool named = named_;
        if (!image && plain_ && !plainConnection_->lost()) {
            // The server may fail to give the name of a cursor whose client has gone; the picture
            // alone still comes over a connection that never asks for names.
            image = XFixesGetCursorImage(plain_);
            named = false;
        }
        if (!image) return std::nullopt;
        CursorImage cursor;
        cursor.width = image->width;
        cursor.height = image->height;
        cursor.hotX = image->xhot;
        cursor.hotY = image->yhot;
        cursor.argb.resize(size_t(image->width) * image->height);
        // Xlib hands the 32-bit pixels over in longs.
        for (size_t i = 0; i < cursor.argb.size(); ++i) cursor.argb[i] = uint32_t(image->pixels[i]);
        if (named && image->name) cursor.name = image->name;
        XFree(image);
        return cursor;
    }

    std::optional<CursorImage> standardCursor(StandardCursor kind) override {
        std::lock_guard<std::mutex> guard(lock_);
        if (!connectedLocked()) return std::nullopt;
        return glyphCursor(fontShape(kind));
    }

    std::optional<ScreenPoint> pointerLocation() override {
        std::lock_guard<std::mutex> guard(lock_);
        if (!connectedLocked()) return std::nullopt;
        return connection_->pointerLocation();
    }

private:
    X11CursorService() = default;

    bool openLocked() {
        epoch_ = X11DisplayWatch::shared().epoch();
        auto connection = X11Connection::open();
        if (!connection) return false;
        Display* display = connection->get();
        int eventBase = 0, errorBase = 0;
        if (!XFixesQueryExtension(display, &eventBase, &errorBase)) return false;
        // The version this client speaks goes in; the server's comes back.
        int major = XFIXES_MAJOR, minor = XFIXES_MINOR;
        XFixesQueryVersion(display, &major, &minor);
        std::unique_ptr<X11Connection> plain;
        if (major >= 2) {
            plain = X11Connection::open();
            int plainMajor = 1, plainMinor = 0;
            if (plain) XFixesQueryVersion(plain->get(), &plainMajor, &plainMinor);
        }
        connection_ = std::move(connection);
        plainConnection_ = std::move(plain);
        display_ = connection_->get();
        plain_ = plainConnection_ ? plainConnection_->get() : nullptr;
        named_ = major >= 2;
        return true;
    }

    // The connections are usable: when their server went away and a server is back on the
    // display, new ones replace them.
    bool connectedLocked() {
        auto& watch = X11DisplayWatch::shared();
        uint64_t epoch = watch.epoch();
        if (!connection_->lost() && epoch == epoch_) return true;
        if (!watch.connected()) return false;
        if (!connection_->lost() && connection_->probe()) {
            epoch_ = epoch;
            return true;
        }
        return openLocked();
    }

    // The cursor the server makes for XCreateFontCursor(shape): the mask glyph (shape + 1) gives
    // the size, hot spot and opaque pixels, the source glyph the black ones, the rest is white.
    std::optional<CursorImage> glyphCursor(unsigned shape) {
        XFontStruct* font = XLoadQueryFont(display_, "cursor");
        if (!font) return std::nullopt;
        std::optional<CursorImage> cursor;
        auto metrics = [&](unsigned character) -> const XCharStruct* {
            if (!font->per_char || character < font->min_char_or_byte2 || character > font->max_char_or_byte2) {
                return nullptr;
            }
            return &font->per_char[character - font->min_char_or_byte2];
        };
        const XCharStruct* mask = metrics(shape + 1);
        if (mask) {
            const int width = mask->rbearing - mask->lbearing;
            const int height = mask->ascent + mask->descent;
            if (width > 0 && height > 0) {
                auto maskBits = drawGlyph(font, shape + 1, width, height, -mask->lbearing, mask->ascent);
                auto sourceBits = drawGlyph(font, shape, width, height, -mask->lbearing, mask->ascent);
                if (!maskBits.empty() && !sourceBits.empty()) {
                    CursorImage image;
                    image.width = width;
                    image.height = height;
                    image.hotX = -mask->lbearing;
                    image.hotY = mask->ascent;
                    image.argb.resize(size_t(width) * height);
                    for (size_t i = 0; i < image.argb.size(); ++i) {
                        if (!maskBits[i]) continue;
                        image.argb[i] = sourceBits[i] ? 0xFF000000u : 0xFFFFFFFFu;
                    }
                    cursor = std::move(image);
                }
            }
        }
        XFreeFont(display_, font);
        return cursor;
    }

    std::vector<bool> drawGlyph(XFontStruct* font, unsigned character, int width, int height, int x, int y) {
        ::Window root = DefaultRootWindow(display_);
        Pixmap pixmap = XCreatePixmap(display_, root, unsigned(width), unsigned(height), 1);
        GC gc = XCreateGC(display_, pixmap, 0, nullptr);
        XSetFont(display_, gc, font->fid);
        XSetForeground(display_, gc, 0);
        XFillRectangle(display_, pixmap, gc, 0, 0, unsigned(width), unsigned(height));
        XSetForeground(display_, gc, 1);
        char glyph = char(character);
        XDrawString(display_, pixmap, gc, x, y, &glyph, 1);
        std::vector<bool> bits;
        XImage* image = XGetImage(display_, pixmap, 0, 0, unsigned(width), unsigned(height), 1, XYPixmap);
        if (image) {
            bits.resize(size_t(width) * height);
            for (int row = 0; row < height; ++row) {
                for (int column = 0; column < width; ++column) bits[size_t(row) * width + column] = XGetPixel(image, column, row) != 0;
            }
            XDestroyImage(image);
        }
        XFreeGC(display_, gc);
        XFreePixmap(display_, pixmap);
        return bits;
    }

    std::mutex lock_;
    std::unique_ptr<X11Connection> connection_;
    std::unique_ptr<X11Connection> plainConnection_;
    Display* display_ = nullptr;
    Display* plain_ = nullptr;
    bool named_ = false;
    uint64_t epoch_ = 0;
};

}  // namespace

std::shared_ptr<CursorService> systemCursorService() {
    if (inMemoryDesktop()) return std::make_shared<MemoryCursorService>();
    return X11CursorService::open();
}

}  // namespace corvessa::platform
