#pragma once
// What lies under a screen point on the X server of $DISPLAY, on a connection of its own: the
// client window there (the one with WM_STATE, else the root's child under the point), or the
// root itself. Window kinds come from _NET_WM_WINDOW_TYPE, titles from _NET_WM_NAME, and file
// managers (and the desktop) from WM_CLASS and the window type. Folders are not read from
// windows here, so items, documents and window content are never known.
#include <memory>
#include <mutex>

#include "platform/DropElementProvider.h"
#include "platform/X11Errors.h"

namespace corvessa::platform {

class X11DropElementProvider : public DropElementProvider {
public:
    // None when the display cannot be opened.
    static std::unique_ptr<X11DropElementProvider> open();

    std::optional<DropElement> elementAtPoint(float x, float y) override;
    DropElementValue attribute(DropElement element, const std::string& name) override;
    bool isFileManagerElement(DropElement element) override;

private:
    explicit X11DropElementProvider(std::unique_ptr<X11Connection> connection);
    std::optional<std::string> windowType(unsigned long window);

    std::mutex lock_;
    std::unique_ptr<X11Connection> connection_;
    unsigned long root_ = 0;
};

}  // namespace corvessa::platform
