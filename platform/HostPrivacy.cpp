#include "platform/HostPrivacy.h"

#include <memory>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/record.h>

namespace corvessa::platform {

namespace {

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayHandle = std::unique_ptr<Display, DisplayCloser>;

DisplayHandle openDisplay() { return DisplayHandle(XOpenDisplay(nullptr)); }

}  // namespace

bool screenCaptureAvailable() { return openDisplay() != nullptr; }

bool inputInjectionAvailable() {
    auto display = openDisplay();
    if (!display) return false;
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    return XTestQueryExtension(display.get(), &eventBase, &errorBase, &major, &minor);
}

InputListenAccess inputListenAccess() {
    auto display = openDisplay();
    if (!display) return InputListenAccess::unknown;
    int major = 0, minor = 0;
    return XRecordQueryVersion(display.get(), &major, &minor) ? InputListenAccess::granted : InputListenAccess::denied;
}

}  // namespace corvessa::platform
