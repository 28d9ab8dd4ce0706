#pragma once
// Turns a drag that leaves the session window into a local drag: the application records where
// the pointer left the view with the button held and asks the host for its dragged items; once
// they have arrived in staging, this source moves them into a cache folder of their own and
// starts a local drag of those copies at that point.
//
// A drop target copies what it gets only after the drag has ended, so a drag that ended in a
// drop keeps its cache folder until the next drag-out, the file panel opening or teardown; a
// drag that ended without a drop clears it at once. Main thread only.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvessa {

class ZVMacRemoteSessionDragSource {
public:
    // Starts the local drag of the cached items at a screen point; false when it could not.
    using Begin = std::function<bool(const std::vector<std::string>& items, double x, double y)>;

    // cacheRoot: the folder the drags' cache folders go in (created when needed).
    ZVMacRemoteSessionDragSource(std::string cacheRoot, Begin begin);

    // The user's cache folder + "Corvessa/session-drags"; empty when unknown.
    static std::string defaultCacheRoot();

    // Where the pointer left the view with the button held, rounded half away from zero; none
    // while a drag-out is active or for a point that is not finite or beyond the Int32 range.
    std::optional<std::pair<int32_t, int32_t>> recordBoundaryPoint(double x, double y);
    // The request for the host's selection could not be sent: the point is forgotten unless a
    // drag-out is active.
    void forgetBoundaryPoint();
    // The host's items, staged, for the point recorded: moved into a new cache folder and
    // dragged from there. False (and nothing left behind) when refused or failed.
    bool beginDrag(const std::vector<std::string>& paths, int32_t x, int32_t y);
    // The local drag ended, with a drop (copy) or without one.
    void dragEnded(bool dropped);
    // Removes every cache folder of this source and forgets the drag.
    void clearCache();

    const std::string& cacheRoot() const { return cacheRoot_; }
    bool active() const { return active_; }
    const std::optional<std::pair<double, double>>& boundaryPoint() const { return boundaryPoint_; }
    const std::optional<std::string>& activeRoot() const { return activeRoot_; }

private:
    void removeCacheRootWhenEmpty();

    const std::string cacheRoot_;
    const Begin begin_;
    std::optional<std::pair<double, double>> boundaryPoint_;
    std::optional<std::string> activeRoot_;
    // The folder of the last drag that ended in a drop, while the target may still copy it.
    std::optional<std::string> droppedRoot_;
    bool active_ = false;
};

}  // namespace corvessa
