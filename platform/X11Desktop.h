#pragma once
// What an X11 desktop publishes about itself that a window has to follow: whether a window
// manager runs (it then owns full screen and focus), and the resolution the user asked for, as
// desktops publish it (the Xft.dpi resource, else the screen's physical size through RandR).
#include <atomic>
#include <optional>

struct _XDisplay;
struct SDL_Window;
union SDL_Event;

namespace corvessa::platform {

// A window manager has announced itself on the default screen (_NET_SUPPORTING_WM_CHECK names
// a window that names itself).
bool hasWindowManager(_XDisplay* display);

// The Xft.dpi resource as it is on the root window now (not as it was when the connection
// opened); none when it is not set or not a positive number.
std::optional<double> resourceDpi(_XDisplay* display);

// The horizontal resolution of the primary output (else the first lit one) from its size in
// pixels and millimetres, else of the screen as a whole; none when RandR does not know the
// physical size.
std::optional<double> physicalDpi(_XDisplay* display);

// The resolution the desktop asks windows to draw at: Xft.dpi, else the physical one, else 96.
double desktopDpi(_XDisplay* display);

// Points to pixels for a resolution: 1 at 96 dpi and below, 2 at 192.
double backingScaleForDpi(double dpi);

// The desktop's resolution through a short connection of its own to $DISPLAY; 96 without one.
double currentDesktopDpi();

// The X connection SDL drew the window on; none on another video driver.
_XDisplay* x11DisplayOf(SDL_Window* window);
// The X window of an SDL window; 0 when it has none.
unsigned long x11WindowOf(SDL_Window* window);

// Keeps the process alive when the server goes away under SDL's connection: the quiet
// process-wide handler is installed, and `lost` is set instead of the process ending. Every
// later use of the connection must check `lost` first.
void keepProcessOnLostConnection(_XDisplay* display, std::atomic<bool>* lost);

// Asks for the root window's property changes, which SDL then hands on as system events
// (they must be enabled), so that a changed Xft.dpi is seen at once.
void watchDesktopResources(_XDisplay* display);
// The event is such a change of the resources (RESOURCE_MANAGER on the root window).
bool isDesktopResourceChange(const SDL_Event& event);

}  // namespace corvessa::platform
