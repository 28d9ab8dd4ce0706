#pragma once
// What lies under a screen point on the X server of $DISPLAY, on a connection of its own: the
// client window there (the one with WM_STATE, else the root's child under the point), or the
// root itself. Window kinds come from _NET_WM_WINDOW_TYPE, titles from _NET_WM_NAME, and file
// managers (and the desktop) from WM_CLASS and the window type. The folder a window stands for
// ("AXURL", "AXDocument") is what it answers to an XDS drop: an XDND drop offering only
// XdndDirectSave0 under the name of the drop's first item, from a connection of its own; the
// URI it writes back names the folder. Items and window content are never known.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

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

    // Starts the look-ups of one drop: the name its first item has (none: windows are not asked
    // for folders).
    void beginDrop(std::string firstItemName);
    // Ends them: a window whose folder received the items is told so ("S"); every other window
    // asked is told the save failed ("E"), which it keeps quiet about.
    void finishDrop(bool placedAtProbedFolder);

    // How long a window may take to name its folder.
    static constexpr std::chrono::milliseconds kProbeLimit{1000};

private:
    explicit X11DropElementProvider(std::unique_ptr<X11Connection> connection);
    std::optional<std::string> windowType(unsigned long window);
    // The folder the window names to an XDS drop at the last point; none when it names none.
    std::optional<std::string> probeFolder(unsigned long window);

    std::mutex lock_;
    std::unique_ptr<X11Connection> connection_;
    unsigned long root_ = 0;

    std::string probeName_;
    float probeX_ = 0, probeY_ = 0;
    struct Probe;
    // The windows asked during this drop, with the drag each one still waits on.
    std::map<unsigned long, std::shared_ptr<Probe>> probes_;
    // The window whose folder was found first.
    std::optional<unsigned long> firstFolderWindow_;
};

}  // namespace corvessa::platform
