#include "platform/NativeWindow.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <dlfcn.h>
#include <mutex>

#include <SDL2/SDL.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include "platform/FontEngine.h"
#include "platform/NativeWindowCanvas.h"
#include "platform/SdlEventPump.h"
#include "platform/X11Desktop.h"
#include "platform/X11Errors.h"

namespace corvessa::platform {

namespace {

using namespace std::chrono_literals;

std::mutex displayLock;
bool displayOpen = false;
bool displayTried = false;
// Set by Xlib, on whichever thread meets the dead connection first.
std::atomic<bool> displayLost{false};
// Points to pixels on the desktop as it was when the display opened.
double desktopScale = 1;

// Every display, in points, y flipped against the main one's height.
void publishScreens(double scale) {
    SDL_Rect main{};
    if (SDL_GetDisplayBounds(0, &main) != 0) return;
    auto points = [&](const SDL_Rect& rect) {
        return Rect{rect.x / scale, (main.h - (rect.y + rect.h)) / scale, rect.w / scale, rect.h / scale};
    };
    std::vector<ScreenInfo> list;
    int count = std::max(SDL_GetNumVideoDisplays(), 1);
    for (int index = 0; index < count; ++index) {
        SDL_Rect full{};
        SDL_Rect usable{};
        if (SDL_GetDisplayBounds(index, &full) != 0) continue;
        if (SDL_GetDisplayUsableBounds(index, &usable) != 0) usable = full;
        SDL_DisplayMode mode{};
        int rate = SDL_GetDesktopDisplayMode(index, &mode) == 0 ? mode.refresh_rate : 0;
        list.push_back(ScreenInfo{points(usable), points(full), rate, scale});
    }
    setScreens(std::move(list));
}

// The view, or one of its direct subviews, is opaque and fills it.
bool coversItself(const View& view) {
    if (view.opaque()) return true;
    Rect area = view.bounds();
    for (const auto& subview : view.subviews()) {
        Rect frame = subview->frame();
        if (!subview->hidden() && subview->opaque() && frame.x <= area.x && frame.y <= area.y &&
            frame.maxX() >= area.maxX() && frame.maxY() >= area.maxY()) {
            return true;
        }
    }
    return false;
}

SDL_SystemCursor sdlCursor(SystemCursor cursor) {
    switch (cursor) {
        case SystemCursor::iBeam:
            return SDL_SYSTEM_CURSOR_IBEAM;
        case SystemCursor::pointingHand:
            return SDL_SYSTEM_CURSOR_HAND;
        case SystemCursor::crosshair:
            return SDL_SYSTEM_CURSOR_CROSSHAIR;
        case SystemCursor::resizeLeftRight:
            return SDL_SYSTEM_CURSOR_SIZEWE;
        case SystemCursor::resizeUpDown:
            return SDL_SYSTEM_CURSOR_SIZENS;
        case SystemCursor::operationNotAllowed:
            return SDL_SYSTEM_CURSOR_NO;
        case SystemCursor::openHand:
            // SDL has no open hand; the four-way arrow says "this moves" as well.
            return SDL_SYSTEM_CURSOR_SIZEALL;
        case SystemCursor::arrow:
            break;
    }
    return SDL_SYSTEM_CURSOR_ARROW;
}

KeyEvent::Key widgetKey(SDL_Keycode key) {
    switch (key) {
        case SDLK_UP:
            return KeyEvent::Key::up;
        case SDLK_DOWN:
            return KeyEvent::Key::down;
        case SDLK_LEFT:
            return KeyEvent::Key::left;
        case SDLK_RIGHT:
            return KeyEvent::Key::right;
        case SDLK_HOME:
            return KeyEvent::Key::home;
        case SDLK_END:
            return KeyEvent::Key::end;
        case SDLK_BACKSPACE:
            return KeyEvent::Key::backspace;
        case SDLK_DELETE:
            return KeyEvent::Key::deleteForward;
        case SDLK_TAB:
            return KeyEvent::Key::tab;
        case SDLK_PAGEUP:
            return KeyEvent::Key::pageUp;
        case SDLK_PAGEDOWN:
            return KeyEvent::Key::pageDown;
        case SDLK_RETURN:
        case SDLK_KP_ENTER:
            return KeyEvent::Key::enter;
        case SDLK_ESCAPE:
            return KeyEvent::Key::escape;
        case SDLK_SPACE:
            return KeyEvent::Key::space;
        default:
            return KeyEvent::Key::other;
    }
}

unsigned modifierFlags(Uint16 mod) {
    unsigned flags = 0;
    if (mod & KMOD_SHIFT) flags |= modifierShift;
    if (mod & KMOD_CTRL) flags |= modifierControl;
    if (mod & KMOD_ALT) flags |= modifierAlt;
    return flags;
}

constexpr size_t kTextTextureLimit = 512;

}  // namespace

bool openNativeDisplay() {
    std::lock_guard<std::mutex> guard(displayLock);
    if (displayTried) return displayOpen;
    displayTried = true;
    [] {
        // Without a display to connect to there is nothing to try (and nothing to print).
        auto set = [](const char* name) {
            const char* value = std::getenv(name);
            return value && *value;
        };
        if (!set("DISPLAY") && !set("WAYLAND_DISPLAY") && !set("SDL_VIDEODRIVER")) return;
        // SDL loads the D-Bus library itself and unloads it when it quits; kept loaded, what it
        // left behind is still known by its library's name at the end of the process.
        dlopen("libdbus-1.so.3", RTLD_NOW | RTLD_NODELETE);
        // The programs install their own signal handling; SDL must not turn signals into events.
        SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
        SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "linear");
        // A click that arrives as the window takes the focus still counts (SDL drops it otherwise).
        SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
        // A lost server must not end the process from inside Xlib: the session ends in order.
        installX11ErrorHandlers();
        if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return;
        SDL_Rect main{};
        if (SDL_GetDisplayBounds(0, &main) != 0) {
            SDL_QuitSubSystem(SDL_INIT_VIDEO);
            return;
        }
        // The root window's property changes come through as system events (a changed Xft.dpi).
        SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE);
        // Drops are ours (XdndDropTarget): SDL would answer every one as done and keep it. With
        // its drop events off it marks none of its windows XdndAware.
        for (Uint32 type : {SDL_DROPFILE, SDL_DROPTEXT, SDL_DROPBEGIN, SDL_DROPCOMPLETE})
            SDL_EventState(type, SDL_DISABLE);
        desktopScale = backingScaleForDpi(currentDesktopDpi());
        publishScreens(desktopScale);
        displayOpen = true;
    }();
    return displayOpen;
}

void setPointerDetached(bool detached) {
    {
        std::lock_guard<std::mutex> guard(displayLock);
        if (!displayOpen || displayLost.load()) return;
    }
    SDL_SetRelativeMouseMode(detached ? SDL_TRUE : SDL_FALSE);
}

void closeNativeDisplay() {
    std::lock_guard<std::mutex> guard(displayLock);
    // Quitting would wait for a server that is gone: SDL's state stays with the process, but
    // this thread's own part of it is freed, as the thread ends before the process does.
    if (displayOpen && !displayLost.load()) {
        SDL_Quit();
    } else if (displayOpen) {
        SDL_TLSCleanup();
    }
    displayOpen = false;
    displayTried = false;
}

bool nativeDisplayLost() { return displayLost.load(); }

std::shared_ptr<NativeWindow> NativeWindow::create(std::shared_ptr<Window> model,
                                                   std::shared_ptr<DispatchQueue> mainQueue) {
    if (!model || !openNativeDisplay()) return nullptr;
    std::shared_ptr<NativeWindow> native(new NativeWindow());
    native->model_ = model;
    native->mainQueue_ = std::move(mainQueue);
    Rect frame = model->frame();
    native->appliedTitle_ = model->title();
    native->scale_ = desktopScale;
    SDL_Rect placed = native->placement(frame);
    native->window_ = SDL_CreateWindow(native->appliedTitle_.c_str(), placed.x, placed.y, std::max(placed.w, 1),
                                       std::max(placed.h, 1), SDL_WINDOW_HIDDEN | SDL_WINDOW_RESIZABLE);
    if (!native->window_) return nullptr;
    native->renderer_ = SDL_CreateRenderer(native->window_, -1, SDL_RENDERER_ACCELERATED);
    if (!native->renderer_) native->renderer_ = SDL_CreateRenderer(native->window_, -1, SDL_RENDERER_SOFTWARE);
    if (!native->renderer_) {
        native->close();
        return nullptr;
    }
    SDL_RendererInfo info{};
    if (SDL_GetRendererInfo(native->renderer_, &info) == 0) {
        if (info.name) native->rendererName_ = info.name;
        native->acceleratedRenderer_ = (info.flags & SDL_RENDERER_ACCELERATED) != 0;
    }
    native->windowID_ = SDL_GetWindowID(native->window_);
    native->xDisplay_ = x11DisplayOf(native->window_);
    native->x11Window_ = x11WindowOf(native->window_);
    keepProcessOnLostConnection(native->xDisplay_, &displayLost);
    watchDesktopResources(native->xDisplay_);
    native->appliedFrame_ = frame;
    native->layoutContent(placed.w, placed.h);
    // The system's arrow until a view asks for another shape.
    native->setCursor(SystemCursor::arrow);
    model->setBacking(native);

    std::weak_ptr<NativeWindow> weak = native;
    SdlEventPump::Target target;
    target.deliver = [weak](const SDL_Event& event) {
        if (auto self = weak.lock()) self->handleEvent(event);
    };
    target.roundFinished = [weak] {
        if (auto self = weak.lock()) self->finishRound();
    };
    SdlEventPump::add(native->windowID_, std::move(target), native->mainQueue_);
    native->followModel();
    return native;
}

NativeWindow::~NativeWindow() {
    // SDL objects belong to the main queue's thread; the owner closes the window there before
    // letting it go. Whatever is left at this point goes with the process.
    if (windowID_ != 0) SdlEventPump::remove(windowID_);
}

void NativeWindow::close() {
    if (windowID_ != 0) SdlEventPump::remove(windowID_);
    if (auto model = model_.lock(); model && model->backing().get() == this) model->setBacking(nullptr);
    dropTextTextures();
    uploaded_.reset();
    if (texture_) SDL_DestroyTexture(texture_);
    texture_ = nullptr;
    if (rgbTexture_) SDL_DestroyTexture(rgbTexture_);
    rgbTexture_ = nullptr;
    scaledFrom_.reset();
    sws_freeContext(planeScaler_);
    planeScaler_ = nullptr;
    for (auto& [kind, cursor] : cursors_) SDL_FreeCursor(cursor);
    cursors_.clear();
    if (renderer_) SDL_DestroyRenderer(renderer_);
    renderer_ = nullptr;
    if (window_) SDL_DestroyWindow(window_);
    window_ = nullptr;
    shown_ = false;
}

void NativeWindow::addEventHandler(EventHandler handler, int priority) {
    auto at = std::find_if(handlers_.begin(), handlers_.end(), [&](const auto& entry) { return entry.first < priority; });
    handlers_.insert(at, std::make_pair(priority, std::move(handler)));
}

void NativeWindow::addInputEventHandler(SdlInputEvents::KeyCodeForUsage keyCodeForUsage,
                                        std::function<bool(const InputEvent&)> deliver, int priority) {
    auto translator = std::make_shared<SdlInputEvents>(std::move(keyCodeForUsage));
    std::weak_ptr<NativeWindow> weak = weak_from_this();
    addEventHandler(
        [weak, translator, deliver = std::move(deliver)](const SDL_Event& event) {
            auto self = weak.lock();
            if (!self || !self->window_) return false;
            // Events name the window with the keyboard or mouse focus; 0 when SDL has none to name.
            uint32_t windowID = 0;
            switch (event.type) {
                case SDL_KEYDOWN:
                case SDL_KEYUP: windowID = event.key.windowID; break;
                case SDL_MOUSEBUTTONDOWN:
                case SDL_MOUSEBUTTONUP: windowID = event.button.windowID; break;
                case SDL_MOUSEMOTION: windowID = event.motion.windowID; break;
                case SDL_MOUSEWHEEL: windowID = event.wheel.windowID; break;
                case SDL_WINDOWEVENT: windowID = event.window.windowID; break;
                default: return false;
            }
            if (windowID != 0 && windowID != self->windowID_) return false;
            int width = 0, height = 0;
            SDL_GetWindowSize(self->window_, &width, &height);
            bool consumed = false;
            for (auto input : translator->translate(event, height)) {
                input.locationInWindow = Point{input.locationInWindow.x / self->scale_,
                                               input.locationInWindow.y / self->scale_};
                consumed = deliver(input) || consumed;
            }
            return consumed;
        },
        priority);
}

double NativeWindow::screenHeight() const {
    SDL_Rect full{};
    if (SDL_GetDisplayBounds(0, &full) != 0) return 0;
    return double(full.h);
}

SDL_Rect NativeWindow::placement(Rect frame) const {
    return toScreenRect(Rect{frame.x * scale_, frame.y * scale_, frame.width * scale_, frame.height * scale_},
                        screenHeight());
}

Rect NativeWindow::frameOfPlacement(int x, int y, int width, int height) const {
    return Rect{x / scale_, (screenHeight() - double(y + height)) / scale_, width / scale_, height / scale_};
}

void NativeWindow::layoutContent(int width, int height) {
    auto model = model_.lock();
    if (!model) return;
    if (auto content = model->contentView()) {
        content->setFrame(Rect{0, 0, width / scale_, height / scale_});
        content->layout();
    }
    // A modal view covers the content, whatever its size.
    if (auto modal = model->modalView()) {
        modal->setFrame(Rect{0, 0, width / scale_, height / scale_});
        modal->layout();
    }
}

void NativeWindow::followPlacement() {
    auto model = model_.lock();
    if (!model || !window_) return;
    int x = 0, y = 0, width = 0, height = 0;
    SDL_GetWindowPosition(window_, &x, &y);
    SDL_GetWindowSize(window_, &width, &height);
    appliedFrame_ = frameOfPlacement(x, y, width, height);
    model->setFrame(appliedFrame_);
    layoutContent(width, height);
}

void NativeWindow::display() {
    displayScheduled_ = false;
    auto model = model_.lock();
    if (!renderer_ || !model || displayLost.load()) return;
    int width = 0;
    int height = 0;
    SDL_GetWindowSize(window_, &width, &height);
    auto content = model->contentView();
    // Clearing the whole window is a large fill for a software renderer: skipped when an opaque
    // view covers the content anyway.
    if (!content || !coversItself(*content)) {
        SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
        SDL_RenderClear(renderer_);
    }
    SdlCanvas canvas(*this, width, height, scale_);
    drawWindowContent(*model, canvas);
    SDL_RenderSetClipRect(renderer_, nullptr);
    SDL_RenderPresent(renderer_);
}

void NativeWindow::setNeedsDisplay() {
    if (displayScheduled_ || !window_) return;
    displayScheduled_ = true;
    std::weak_ptr<NativeWindow> weak = weak_from_this();
    mainQueue_->async([weak] {
        if (auto self = weak.lock()) self->display();
    });
}

void NativeWindow::pumpEvents() {
    if (displayLost.load() && window_) abandonDisplay();
    if (!window_) return;
    SdlEventPump::pump();
}

void NativeWindow::handleEvent(const SDL_Event& event) {
    if (!window_ || displayLost.load()) return;
    if (isDesktopResourceChange(event) || event.type == SDL_DISPLAYEVENT) {
        refreshBackingScale();
        return;
    }
    // The screens' visible frames follow the work area (one window publishes for all).
    if (isWorkAreaChange(event)) {
        if (windowID_ == SdlEventPump::oldestWindow()) publishScreens(scale_);
        return;
    }
    if (event.type == SDL_SYSWMEVENT) return;
    if (event.type == SDL_WINDOWEVENT) {
        handleWindowEvent(event);
        if (!window_) return;
    }
    if (event.type == SDL_QUIT) return;  // closing goes through the window's own close event
    if (offerToWidgets(event)) return;
    // A handler may add another while it runs.
    auto handlers = handlers_;
    for (const auto& [priority, handler] : handlers) {
        if (handler(event)) break;
    }
}

void NativeWindow::finishRound() {
    if (displayLost.load()) {
        if (window_) abandonDisplay();
        return;
    }
    followModel();
}

void NativeWindow::abandonDisplay() {
    SdlEventPump::remove(windowID_);
    // Nothing SDL made can be destroyed without the server (SDL would wait for the server's
    // answers for ever); SDL keeps all of it until the process ends.
    textTextures_.clear();
    cursors_.clear();
    uploaded_.reset();
    scaledFrom_.reset();
    texture_ = nullptr;
    rgbTexture_ = nullptr;
    renderer_ = nullptr;
    window_ = nullptr;
    shown_ = false;
    focused_ = false;
    auto handler = std::move(onDisplayLost_);
    onDisplayLost_ = nullptr;
    if (handler) handler();
}

void NativeWindow::refreshBackingScale() {
    if (!window_) return;
    double scale = backingScaleForDpi(xDisplay_ ? desktopDpi(xDisplay_) : 96);
    if (scale == scale_) return;
    scale_ = scale;
    desktopScale = scale;
    publishScreens(scale);
    dropTextTextures();
    followPlacement();
    applyConfinement();
    if (auto model = model_.lock()) model->backingPropertiesChanged();
    setNeedsDisplay();
}

void NativeWindow::handleWindowEvent(const SDL_Event& event) {
    auto model = model_.lock();
    if (!model) return;
    switch (event.window.event) {
        case SDL_WINDOWEVENT_SIZE_CHANGED:
        case SDL_WINDOWEVENT_MOVED:
            followPlacement();
            // The display keeps the pointer in by barriers at screen positions: they move too.
            applyConfinement();
            if (event.window.event == SDL_WINDOWEVENT_SIZE_CHANGED) display();
            break;
        case SDL_WINDOWEVENT_EXPOSED:
        case SDL_WINDOWEVENT_SHOWN:
            display();
            break;
        case SDL_WINDOWEVENT_FOCUS_GAINED:
            // The window is key exactly while the display gives it the keyboard.
            focused_ = true;
            model->setKey(true);
            applyConfinement();
            break;
        case SDL_WINDOWEVENT_FOCUS_LOST:
            focused_ = false;
            model->setKey(false);
            break;
        case SDL_WINDOWEVENT_ENTER:
            applyConfinement();
            break;
        case SDL_WINDOWEVENT_LEAVE:
            model->mouseExitedWindow();
            setNeedsDisplay();
            break;
        case SDL_WINDOWEVENT_CLOSE:
            // The model's delegate decides; the session closes it through its own teardown.
            model->performClose();
            break;
        default:
            break;
    }
}

void NativeWindow::followModel() {
    auto model = model_.lock();
    if (!model || !window_) return;
    std::string title = model->title();
    if (title != appliedTitle_) {
        appliedTitle_ = title;
        SDL_SetWindowTitle(window_, title.c_str());
    }
    Rect frame = model->frame();
    if (!(frame == appliedFrame_)) {
        appliedFrame_ = frame;
        SDL_Rect placed = placement(frame);
        SDL_SetWindowPosition(window_, placed.x, placed.y);
        SDL_SetWindowSize(window_, std::max(placed.w, 1), std::max(placed.h, 1));
        layoutContent(std::max(placed.w, 1), std::max(placed.h, 1));
        setNeedsDisplay();
    }
    Size minSize = model->minSize();
    if (!(minSize == appliedMinSize_)) {
        appliedMinSize_ = minSize;
        SDL_SetWindowMinimumSize(window_, int(std::lround(minSize.width * scale_)),
                                 int(std::lround(minSize.height * scale_)));
    }
    bool fullScreen = model->isFullScreen();
    if (fullScreen != fullScreen_) {
        fullScreen_ = fullScreen;
        setFullScreen(fullScreen);
    }
    bool visible = model->isVisible() && !model->isClosed();
    if (visible != shown_) {
        shown_ = visible;
        if (visible) {
            SDL_ShowWindow(window_);
            SDL_RaiseWindow(window_);
            // Without a window manager nobody hands out the keyboard: a new window takes it, as
            // it would under one.
            if (!hasWindowManager(xDisplay_)) SDL_SetWindowInputFocus(window_);
            display();
        } else {
            SDL_HideWindow(window_);
        }
    }
}

void NativeWindow::setFullScreen(bool fullScreen) {
    if (fullScreen && hasWindowManager(xDisplay_)) {
        ownFullScreen_ = false;
        SDL_SetWindowFullscreen(window_, SDL_WINDOW_FULLSCREEN_DESKTOP);
        return;
    }
    if (fullScreen) {
        // No window manager makes the window cover the screen: it does so itself, so that what
        // SDL, the layout and the pointer mapping take for its size is what the screen shows.
        int index = std::max(SDL_GetWindowDisplayIndex(window_), 0);
        SDL_Rect screen{};
        if (SDL_GetDisplayBounds(index, &screen) != 0) return;
        SDL_GetWindowPosition(window_, &windowedPlacement_.x, &windowedPlacement_.y);
        SDL_GetWindowSize(window_, &windowedPlacement_.width, &windowedPlacement_.height);
        ownFullScreen_ = true;
        SDL_SetWindowPosition(window_, screen.x, screen.y);
        SDL_SetWindowSize(window_, screen.w, screen.h);
        SDL_RaiseWindow(window_);
    } else if (ownFullScreen_) {
        ownFullScreen_ = false;
        SDL_SetWindowPosition(window_, windowedPlacement_.x, windowedPlacement_.y);
        SDL_SetWindowSize(window_, std::max(windowedPlacement_.width, 1), std::max(windowedPlacement_.height, 1));
    } else {
        SDL_SetWindowFullscreen(window_, 0);
        return;
    }
    followPlacement();
    applyConfinement();
    setNeedsDisplay();
}

void NativeWindow::setCursor(SystemCursor cursor) {
    requestedCursor_ = cursor;
    if (!cursorOverride_) showCursor(cursor);
}

void NativeWindow::setCursorOverride(std::optional<SystemCursor> cursor) {
    if (cursorOverride_ == cursor) return;
    cursorOverride_ = cursor;
    showCursor(cursor.value_or(requestedCursor_));
}

void NativeWindow::setRelativeMouseMode(bool relative) {
    if (!window_) return;
    SDL_SetRelativeMouseMode(relative ? SDL_TRUE : SDL_FALSE);
}

void NativeWindow::warpMouse(Point point) {
    if (!window_) return;
    int width = 0, height = 0;
    SDL_GetWindowSize(window_, &width, &height);
    SDL_WarpMouseInWindow(window_, int(std::lround(point.x * scale_)), int(std::lround(height - point.y * scale_)));
}

bool NativeWindow::offerToWidgets(const SDL_Event& event) {
    auto model = model_.lock();
    if (!model) return false;
    int width = 0, height = 0;
    SDL_GetWindowSize(window_, &width, &height);
    auto at = [&](int x, int y) { return Point{x / scale_, (height - y) / scale_}; };
    bool claimed = false;
    switch (event.type) {
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP: {
            if (event.button.windowID != windowID_) return false;
            Point point = at(event.button.x, event.button.y);
            if (event.button.button != SDL_BUTTON_LEFT) {
                // Other buttons over a widget go nowhere: they are not the remote screen's.
                return model->widgetAt(point);
            }
            MouseEvent mouse{event.type == SDL_MOUSEBUTTONDOWN ? MouseEvent::Type::down : MouseEvent::Type::up, point,
                             event.button.clicks};
            mouse.modifiers = modifierFlags(SDL_GetModState());
            claimed = model->dispatchMouseEvent(mouse);
            break;
        }
        case SDL_MOUSEMOTION: {
            if (event.motion.windowID != windowID_) return false;
            bool held = (event.motion.state & SDL_BUTTON_LMASK) != 0;
            MouseEvent mouse{held ? MouseEvent::Type::dragged : MouseEvent::Type::moved,
                             at(event.motion.x, event.motion.y)};
            // Widgets whose hover state changes ask for their own redraw.
            claimed = model->dispatchMouseEvent(mouse);
            break;
        }
        case SDL_MOUSEWHEEL: {
            if (event.wheel.windowID != windowID_) return false;
            int x = 0, y = 0;
            SDL_GetMouseState(&x, &y);
            MouseEvent mouse{MouseEvent::Type::wheel, at(x, y)};
            mouse.wheelLines = event.wheel.preciseY;
            mouse.wheelColumns = event.wheel.preciseX;
            mouse.modifiers = modifierFlags(SDL_GetModState());
            claimed = model->dispatchMouseEvent(mouse);
            break;
        }
        case SDL_KEYDOWN:
        case SDL_KEYUP:
        case SDL_TEXTINPUT:
        case SDL_TEXTEDITING:
            // Keys are the widgets' only while a menu is open, a view has the focus or a modal
            // view is up; otherwise they belong to the window's handlers (the input capture).
            if (!model->takesKeyboard()) return false;
            if (event.type == SDL_KEYDOWN) {
                SDL_Keycode sym = event.key.keysym.sym;
                char letter = sym >= SDLK_a && sym <= SDLK_z ? char('a' + (sym - SDLK_a)) : 0;
                model->dispatchKeyEvent(KeyEvent{widgetKey(sym), modifierFlags(event.key.keysym.mod), letter});
            } else if (event.type == SDL_TEXTINPUT) {
                model->dispatchTextInput(event.text.text);
            }
            claimed = true;
            break;
        default:
            return false;
    }
    if (claimed) setNeedsDisplay();
    return claimed;
}

const NativeWindow::TextTexture* NativeWindow::textTexture(const std::string& text, const Font& font, Color color) {
    auto engine = FontEngine::shared();
    if (!engine || !renderer_) return nullptr;
    char style[96];
    std::snprintf(style, sizeof(style), "%d/%.2f/%d/%02x%02x%02x%02x|", int(font.family), font.size, int(font.weight),
                  component(color.red), component(color.green), component(color.blue), component(color.alpha));
    std::string key = std::string(style) + text;
    if (auto found = textTextures_.find(key); found != textTextures_.end()) return &found->second;
    // Texts change (the status line every second): the cache starts over rather than growing.
    if (textTextures_.size() >= kTextTextureLimit) dropTextTextures();
    SDL_Surface* surface = engine->render(text, font, color);
    if (!surface) return nullptr;
    TextTexture made{SDL_CreateTextureFromSurface(renderer_, surface), surface->w, surface->h};
    SDL_FreeSurface(surface);
    if (!made.texture) return nullptr;
    SDL_SetTextureBlendMode(made.texture, SDL_BLENDMODE_BLEND);
    return &textTextures_.emplace(std::move(key), made).first->second;
}

void NativeWindow::dropTextTextures() {
    for (auto& [key, entry] : textTextures_) SDL_DestroyTexture(entry.texture);
    textTextures_.clear();
}

void NativeWindow::showCursor(SystemCursor cursor) {
    if (!window_) return;
    auto found = cursors_.find(cursor);
    if (found == cursors_.end()) {
        SDL_Cursor* made = SDL_CreateSystemCursor(sdlCursor(cursor));
        if (!made) return;
        found = cursors_.emplace(cursor, made).first;
    }
    SDL_SetCursor(found->second);
}

std::optional<Point> NativeWindow::mouseLocation() {
    if (!window_) return std::nullopt;
    int globalX = 0, globalY = 0, windowX = 0, windowY = 0, width = 0, height = 0;
    SDL_GetGlobalMouseState(&globalX, &globalY);
    SDL_GetWindowPosition(window_, &windowX, &windowY);
    SDL_GetWindowSize(window_, &width, &height);
    return Point{(globalX - windowX) / scale_, (height - (globalY - windowY)) / scale_};
}

void NativeWindow::setMouseConfinementRect(Rect rect) {
    confinement_ = rect;
    applyConfinement();
}

void NativeWindow::applyConfinement() {
    if (!window_) return;
    if (confinement_.isZero()) {
        SDL_SetWindowMouseRect(window_, nullptr);
        return;
    }
    int width = 0, height = 0;
    SDL_GetWindowSize(window_, &width, &height);
    Rect rect = confinement_;
    SDL_Rect confined = toScreenRect(Rect{rect.x * scale_, rect.y * scale_, rect.width * scale_, rect.height * scale_}, height);
    SDL_SetWindowMouseRect(window_, &confined);
}

}  // namespace corvessa::platform
