#pragma once
// Watches the host's drag pasteboard for the files a drag in progress carries and publishes each
// new non-empty set once into the file bridge, so the host can export them the moment the
// controller's pointer leaves its view. A refused set is retried on a back-off schedule for 30 s.
// Once the pasteboard changes to offer nothing, the published set is withdrawn: its drag ended.
// A press marks the pasteboard's change count; what is still on offer under that count was
// dragged before the press (toolkits keep the selection after their drag) and is not published.
// The selection is never taken from its owner: the press may have begun a drag that took it
// already, and taking it would end that drag's offer.
//
// Threads: polls come from the main-queue timer; reset comes from the thread that handles the
// guest's input and datagrams, which must never wait on the X server. So the mutex guards the
// fields only, and is never held across read (which may wait up to a second for a slow drag
// source) or publish (bridge lock, a walk of the dragged folders). reset bumps a generation
// under the mutex and returns at once; a read or publish begun before it finds the generation
// changed and gives up, and publish hands the bridge a check of that generation, made after the
// bridge has noted its gesture, so a selection read before the press never counts for the
// gesture the press began.
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace corvessa {

class ZVMacDragSelectionMonitor {
public:
    using Read = std::function<std::pair<int64_t, std::vector<std::string>>()>;
    // The pasteboard's change count now, without waiting for the display.
    using Mark = std::function<int64_t()>;
    using Now = std::function<double()>;
    // True when the selection was taken. stillCurrent answers false once a reset has come
    // since the paths were read; the taker asks it after fixing the gesture it files them under.
    using Publish = std::function<bool(const std::vector<std::string>& paths, const std::function<bool()>& stillCurrent)>;
    // The published selection's drag is over: its source gave the pasteboard up (a drop, a
    // cancel, another owner took it) and nothing is on offer now.
    using Withdraw = std::function<void()>;

    ZVMacDragSelectionMonitor(Read read, Mark mark, Now now, Publish publish, Withdraw withdraw = {});

    // True when this call published a selection.
    bool poll();
    // Forgets what was published; what the pasteboard offers now counts only once its count
    // rises. Never waits on the display.
    void reset();

    // The earliest time of the next attempt of a refused selection (tests).
    double nextRetryAt() const;

private:
    void clearFailureLocked();

    const Read read_;
    const Mark mark_;
    const Now now_;
    const Publish publish_;
    const Withdraw withdraw_;

    mutable std::mutex lock_;
    uint64_t generation_ = 0;
    int64_t lastChangeCount_ = std::numeric_limits<int64_t>::min();
    int64_t markedChangeCount_ = std::numeric_limits<int64_t>::min();  // at the last press
    std::vector<std::string> lastPaths_;
    int64_t failedChangeCount_ = std::numeric_limits<int64_t>::min();
    std::vector<std::string> failedPaths_;
    int failedAttempts_ = 0;
    double failedSince_ = 0;
    double nextRetryAt_ = 0;
};

// A guest input record that presses the primary button: at least 9 bytes, u32 2 (mouse button)
// at 0, u32 1 (button 1) at 4, byte 8 not 0.
bool isPrimaryButtonPress(const uint8_t* record, size_t size);
// The same record with byte 8 zero: the primary button let go.
bool isPrimaryButtonRelease(const uint8_t* record, size_t size);

}  // namespace corvessa
