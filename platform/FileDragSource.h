#pragma once
// A local drag of files that this program starts, beside SDL: on X an XDND source with its own
// connection and window, owning XdndSelection with the files as "text/uri-list", copy only.
// begin returns at once; the drag runs on a thread of its own and ended reports, on that thread
// (callers hop to their own queue), whether a target took the files (copy) or not.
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

// A local drag of one promised item (XDS, XdndDirectSave0 on X): the name is offered at once,
// and when a target takes the drop and names where the item should go, write is asked to put
// it there; its answer (true for written) becomes the target's "S" or "E". The protocol names
// one item: a caller with several proposes the first and puts the others beside it. A promise
// has no deadline of its own: the drag's thread waits for the answer as long as the write takes.
class FilePromiseDragSource {
public:
    using Answer = std::function<void(bool written)>;
    using Write = std::function<void(const std::string& path, Answer answer)>;
    using Ended = std::function<void(bool written)>;
    virtual ~FilePromiseDragSource() = default;
    // Starts dragging the promise with the primary button held; false when no drag could start.
    virtual bool begin(const std::string& name, Write write, Ended ended) = 0;
};

std::shared_ptr<FilePromiseDragSource> makeX11FilePromiseDragSource();

}  // namespace corvessa::platform
