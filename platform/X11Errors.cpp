#include "platform/X11Errors.h"

#include <mutex>

#include <X11/Xlib.h>

namespace corvessa::platform {

namespace {

thread_local int lastError = 0;

int noteError(Display*, XErrorEvent* event) {
    lastError = event->error_code;
    return 0;
}

int quietIOError(Display*) { return 0; }

}  // namespace

void installX11ErrorHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        XSetErrorHandler(noteError);
        XSetIOErrorHandler(quietIOError);
    });
}

int& x11LastError() { return lastError; }

}  // namespace corvessa::platform
