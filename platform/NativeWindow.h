#pragma once
// A window of the headless model shown on a real display: an SDL2 window (X11) whose visibility,
// title and frame follow the model, whose size changes, exposures and close button go back to
// it, and whose content is the model's view tree drawn through an SDL2 renderer (pictures as
// streaming YUV textures, which the GPU scales and converts; with SDL's software renderer,
// libswscale scales each picture's planes to the size it is shown at, on several threads, and
// libyuv converts them straight into the window's surface, which the renderer presents as it is). Every SDL call happens on one thread,
// the main queue's.
//
// Two extension points are meant for later layers: event handlers see the keyboard, mouse,
// drop and window events of the window, in order of priority until one claims them (the input
// capture last), and views added to the content view draw themselves above the video in the same
// pass (overlay). The model's widgets come first: a press on a widget, the drag and release that
// follow it, and every event while one of its menus is open are theirs, and no handler sees them.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/DispatchQueue.h"
#include "platform/InputEvent.h"
#include "platform/SdlInputEvents.h"
#include "platform/Text.h"
#include "platform/VideoImage.h"
#include "platform/ViewModel.h"

union SDL_Event;
struct SDL_Window;
struct SDL_Rect;
struct SDL_Renderer;
struct SDL_Texture;
struct SDL_Cursor;
struct SwsContext;
struct _XDisplay;

namespace corvessa::platform {

// Connects to the display through SDL on the calling thread, which must be the main queue's
// (every later SDL call comes from it), and publishes its usable area as the main screen.
// Answers the same until the display is closed: false when no display could be opened.
bool openNativeDisplay();
// Lets the display go at the end of the process, on the same thread; windows are closed first.
// A display whose server has gone is left as it is.
void closeNativeDisplay();
// The server of the display went away; nothing may use the display any more.
bool nativeDisplayLost();
// Detaches the pointer from the mouse and hides it, so that motion arrives as deltas only (true),
// or attaches and shows it again (false). Main queue; nothing without a display.
void setPointerDetached(bool detached);

class NativeWindow : public WindowBacking, public std::enable_shared_from_this<NativeWindow> {
public:
    // Returns true when it consumed the event.
    using EventHandler = std::function<bool(const SDL_Event& event)>;
    // Handlers of a higher priority see events first; equal ones in the order added. The input
    // capture goes after every other handler.
    static constexpr int kDefaultPriority = 0;
    static constexpr int kInputCapturePriority = -100;

    // Shows the model on the display opened by openNativeDisplay, hidden until the model is
    // visible; installs itself as the model's backing. On the main queue; none when SDL cannot
    // make the window or its renderer.
    static std::shared_ptr<NativeWindow> create(std::shared_ptr<Window> model,
                                                std::shared_ptr<DispatchQueue> mainQueue);
    ~NativeWindow() override;

    // Destroys the SDL window; the model stays. On the main queue; later calls do nothing.
    void close();
    void addEventHandler(EventHandler handler, int priority = kDefaultPriority);
    // The window's keyboard and mouse events, and the pointer entering and leaving it, as view
    // events (platform/SdlInputEvents.h), handed to `deliver` (true: consumed).
    void addInputEventHandler(SdlInputEvents::KeyCodeForUsage keyCodeForUsage,
                              std::function<bool(const InputEvent&)> deliver,
                              int priority = kInputCapturePriority);

    // Draws the content view tree and shows it at once. On the main queue.
    void display();
    // Takes the display's pending events, hands every window its own (platform/SdlEventPump.h)
    // and follows the model; the windows' pump does this every 10 ms by itself. On the main queue.
    void pumpEvents();

    // Called once, on the main queue, when the display's server has gone away. The window has
    // then let go of everything it had on the display and does nothing more.
    void setOnDisplayLost(std::function<void()> handler) { onDisplayLost_ = std::move(handler); }

    uint32_t windowID() const { return windowID_; }
    // The window's id on the X server; 0 when it has none.
    unsigned long x11Window() const { return x11Window_; }
    // The connection SDL made the window on; null when it has none.
    _XDisplay* x11Display() const { return xDisplay_; }
    const std::string& rendererName() const { return rendererName_; }

    // WindowBacking.
    void setNeedsDisplay() override;
    void setCursor(SystemCursor cursor) override;
    std::optional<Point> mouseLocation() override;
    void setMouseConfinementRect(Rect rect) override;
    double backingScaleFactor() override { return scale_; }
    void setCursorOverride(std::optional<SystemCursor> cursor) override;
    void setRelativeMouseMode(bool relative) override;
    void warpMouse(Point point) override;

private:
    class SdlCanvas;
    struct TextTexture {
        SDL_Texture* texture = nullptr;
        int width = 0;
        int height = 0;
    };
    NativeWindow() = default;
    void followModel();
    // One event of this window (or of the whole display), from the process's pump.
    void handleEvent(const SDL_Event& event);
    // The pump delivered a round of events.
    void finishRound();
    void handleWindowEvent(const SDL_Event& event);
    // The model's widgets take the event (true: no handler sees it).
    bool offerToWidgets(const SDL_Event& event);
    void showCursor(SystemCursor cursor);
    const TextTexture* textTexture(const std::string& text, const Font& font, Color color);
    void dropTextTextures();
    // The content view's size in points for the window's size in pixels.
    void layoutContent(int width, int height);
    // The main screen's height in pixels.
    double screenHeight() const;
    // The model's frame (points, y up) on the screen (pixels, y down), and back.
    SDL_Rect placement(Rect frame) const;
    Rect frameOfPlacement(int x, int y, int width, int height) const;
    // Takes the window's place and size from SDL into the model, and lays the content out again.
    void followPlacement();
    void setFullScreen(bool fullScreen);
    void applyConfinement();
    // Reads the desktop's resolution again; tells the model when the scale changed.
    void refreshBackingScale();
    // The display's server is gone: every SDL object is abandoned, nothing is called any more.
    void abandonDisplay();

    std::weak_ptr<Window> model_;
    std::shared_ptr<DispatchQueue> mainQueue_;
    SDL_Window* window_ = nullptr;
    SDL_Renderer* renderer_ = nullptr;
    uint32_t windowID_ = 0;
    unsigned long x11Window_ = 0;
    std::string rendererName_;
    std::vector<std::pair<int, EventHandler>> handlers_;
    std::map<SystemCursor, SDL_Cursor*> cursors_;
    SystemCursor requestedCursor_ = SystemCursor::arrow;
    std::optional<SystemCursor> cursorOverride_;
    bool fullScreen_ = false;
    // Full screen made by the window itself (no window manager), and where it was before.
    bool ownFullScreen_ = false;
    struct {
        int x = 0, y = 0, width = 0, height = 0;
    } windowedPlacement_;
    // Points to pixels.
    double scale_ = 1;
    _XDisplay* xDisplay_ = nullptr;
    bool focused_ = false;
    // The confinement asked for (window points; all zero: none). It is given to SDL again when
    // the window gains the focus or moves, as the display places the barriers in screen pixels.
    Rect confinement_;
    std::function<void()> onDisplayLost_;
    // Rendered lines of text, kept while they are drawn.
    std::map<std::string, TextTexture> textTextures_;
    bool shown_ = false;
    std::string appliedTitle_;
    Rect appliedFrame_;
    Size appliedMinSize_;
    bool displayScheduled_ = false;

    // The texture of the last picture drawn, and what it was made for.
    SDL_Texture* texture_ = nullptr;
    struct TextureShape {
        PixelFormat format = PixelFormat::i420;
        int width = 0;
        int height = 0;
        bool operator==(const TextureShape&) const = default;
    } textureShape_;
    std::shared_ptr<const VideoImage> uploaded_;

    // Software renderer: the picture's planes scaled to its shown size (kept for redraws of the
    // same picture), converted into the window's surface, or into `rgbTexture_` when the surface
    // cannot take it (another pixel layout, a picture partly outside the window or its clip).
    bool acceleratedRenderer_ = false;
    std::vector<uint8_t> scaledPlanes_;
    SwsContext* planeScaler_ = nullptr;
    std::shared_ptr<const VideoImage> scaledFrom_;
    int scaledWidth_ = 0;
    int scaledHeight_ = 0;
    SDL_Texture* rgbTexture_ = nullptr;
    int rgbWidth_ = 0;
    int rgbHeight_ = 0;
};

}  // namespace corvessa::platform
