#pragma once
// A local drag of files that this program starts, beside SDL: on X an XDND source with its own
// connection and window, owning XdndSelection with the files as "text/uri-list", copy only.
// begin returns at once; the drag runs on a thread of its own and ended reports, on the main
// queue, whether a target took the files (copy) or not.
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corvessa::platform {

class FileDragSource {
public:
    using Ended = std::function<void(bool copied)>;
    virtual ~FileDragSource() = default;
    // Starts dragging the files from a screen point with the primary button held; false when no
    // drag could start (a button already up ends the drag at once, with no copy).
    virtual bool begin(const std::vector<std::string>& paths, double x, double y, Ended ended) = 0;
};

// The drag source of the display named by $DISPLAY; none when there is no display.
std::shared_ptr<FileDragSource> makeX11FileDragSource();

}  // namespace corvessa::platform
