#pragma once
// Stand-ins for the file panel's surroundings: an English catalogue, a host side that records what
// the panel sends, and a panel queue driven by a hand-moved clock.
#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "client/panel/ZVMacFilePanel.h"

namespace corvessa::testing {

inline std::string englishText(std::string_view key, const std::map<std::string, std::string>& values) {
    static const std::map<std::string, std::string, std::less<>> catalogue{
        {"files.browserError", "Error {error}: {path}"},
        {"files.downloadRefused", "Download refused: {reason}"},
        {"files.localFilesystemBusy", "Local filesystem is busy"},
        {"files.localFilesystemRoots", "local filesystem roots"},
        {"files.localFilesystemTimedOut", "Local filesystem request timed out"},
        {"files.noAccessibleLocalRoots", "No accessible local filesystem roots"},
        {"files.noAccessibleRemoteRoots", "No accessible remote filesystem roots"},
        {"files.operationFailed", "Operation failed: {reason}"},
        {"files.remoteListBusy", "Remote folder {path} is busy"},
        {"files.remoteListError", "Remote folder error {error}: {path}"},
        {"files.remoteListFailed", "Cannot open {path}: {reason}"},
        {"files.remoteListLoading", "Loading remote folder {path}\u2026"},
        {"files.remoteListRetry", "{reason}. Press Refresh to retry."},
        {"files.remoteListRetrying", "{reason}; retrying\u2026"},
        {"files.remoteListTimedOut", "Remote folder {path} did not finish loading"},
        {"files.remoteRootsBusy", "Remote filesystem is busy"},
        {"files.remoteRootsError", "Remote filesystem error {error}"},
        {"files.remoteRootsFailed", "Cannot browse the remote device: {reason}"},
        {"files.remoteRootsLoading", "Loading remote filesystem\u2026"},
        {"files.remoteRootsRetry", "{reason}. Press Refresh to retry."},
        {"files.remoteRootsRetrying", "{reason}; retrying\u2026"},
        {"files.remoteRootsTimedOut", "Remote filesystem request timed out"},
        {"files.transferFailedReason", "Failed: {reason}"},
        {"files.reason.unspecified", "Refused by the remote device"},
        {"files.reason.unspecifiedCode", "Refused by the remote device (error {error})"},
        {"files.reason.accessDenied", "Permission denied"},
        {"files.reason.alreadyExists", "An item with this name already exists"},
        {"files.reason.cancelled", "Cancelled on the remote device"},
        {"files.reason.busy", "The remote device is busy; try again later"},
        {"files.reason.protocol", "The remote device runs an incompatible version of Corvessa; update both devices"},
        {"files.reason.notFound", "The file or folder no longer exists"},
        {"files.reason.diskFull", "Not enough disk space"},
        {"files.notSent", "Not sent: {name}: {reason}"},
        {"files.reason.nameNotSendable", "its name holds a backslash or a line break"},
        {"files.reason.symbolicLink", "it is a symbolic link"},
        {"files.reason.specialFile", "it is not a regular file"},
        {"files.waiting", "Waiting: {reason}"},
        {"files.waitingConflict", "Waiting: {name} exists on the remote device"},
        {"files.waitingPaused", "the copy is paused"},
        {"files.waitingReconnect", "reconnecting to the remote device"},
        {"files.verifying", "Verifying\u2026"},
        {"files.preparing", "Preparing\u2026"},
        {"files.reason.systemError", "System error {error}"},
        {"files.notShown", "Not shown: {name}: {reason}"},
        {"files.reason.notFullPath", "type a full path, beginning with / or ~"},
        {"files.reason.homeUnknown", "the remote device has not named its home folder yet"},
        {"files.windowTitle", "Corvessa - Files"},
        {"files.copy", "Copy"},
        {"files.move", "Move"},
        {"files.newFolder", "New folder"},
        {"files.name", "Name"},
        {"files.cancel", "Cancel"},
    };
    auto found = catalogue.find(key);
    std::string text = found == catalogue.end() ? std::string(key) : found->second;
    for (const auto& [name, value] : values) {
        std::string placeholder = "{" + name + "}";
        for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size())) {
            text.replace(at, placeholder.size(), value);
        }
    }
    return text;
}

struct FakePeer : ZVMacFilePanelPeer {
    struct ListRequest {
        std::string path;
        int64_t pageSize;
        ZVBytes id;
    };
    bool sendRootsRequest(const ZVBytes& id) override {
        rootsRequests.push_back(id);
        return sends;
    }
    bool sendListRequest(const std::string& path, int64_t pageSize, const ZVBytes& id) override {
        listRequests.push_back({path, pageSize, id});
        return sends;
    }
    bool sendMkdirRequest(const std::string& path) override {
        mkdirs.push_back(path);
        return sends;
    }
    ZVMacPanelOffer offerLocalItems(const std::vector<std::string>& paths, const std::string& destination,
                                    bool move, std::function<void(bool reached)>) override {
        if (duringOffer) duringOffer();
        std::lock_guard<std::mutex> guard(offerLock);
        offers.push_back({paths, destination, move});
        ZVMacPanelOffer offer = nextOffer;
        offer.started = sends && offer.started;
        return offer;
    }
    bool requestRemoteItem(const std::vector<std::string>& paths, const std::string& destination, bool move) override {
        fetches.push_back({paths, destination, move});
        return sends;
    }
    struct Handoff {
        std::vector<std::string> paths;
        std::string destination;
        bool move;
        bool operator==(const Handoff&) const = default;
    };
    bool sends = true;
    // What the next offers answer (they run on the panel's preparation thread).
    std::mutex offerLock;
    ZVMacPanelOffer nextOffer{true, 0, {}};
    std::function<void()> duringOffer;  // runs on that thread before the offer is recorded
    std::vector<ZVBytes> rootsRequests;
    std::vector<ListRequest> listRequests;
    std::vector<std::string> mkdirs;
    std::vector<Handoff> offers;
    std::vector<Handoff> fetches;
};

// Delayed items run when the clock passes them; hops from other threads wait for drain().
class FakePanelQueue : public ZVMacFilePanelQueue {
public:
    struct Item : ZVMacPanelDelayedItem {
        void cancel() override { cancelled = true; }
        std::atomic<bool> cancelled{false};
    };

    void async(std::function<void()> work) override {
        std::lock_guard<std::mutex> guard(mutex_);
        hops_.push_back(std::move(work));
    }
    std::shared_ptr<ZVMacPanelDelayedItem> after(std::chrono::milliseconds delay, std::function<void()> work) override {
        auto item = std::make_shared<Item>();
        std::lock_guard<std::mutex> guard(mutex_);
        timers_.push_back({now_ + delay.count(), order_++, item, std::move(work)});
        return item;
    }
    // Runs the hops queued so far (and those they queue).
    size_t drain() {
        size_t ran = 0;
        for (;;) {
            std::function<void()> work;
            {
                std::lock_guard<std::mutex> guard(mutex_);
                if (hops_.empty()) return ran;
                work = std::move(hops_.front());
                hops_.pop_front();
            }
            work();
            ++ran;
        }
    }
    // Moves the clock on, running every timer that falls due on the way, in order.
    void advance(int64_t milliseconds) {
        int64_t target = now_ + milliseconds;
        for (;;) {
            drain();
            Timer next;
            {
                std::lock_guard<std::mutex> guard(mutex_);
                auto due = std::min_element(timers_.begin(), timers_.end(), [](const Timer& a, const Timer& b) {
                    return a.due != b.due ? a.due < b.due : a.order < b.order;
                });
                if (due == timers_.end() || due->due > target) break;
                next = std::move(*due);
                timers_.erase(due);
                now_ = next.due;
            }
            if (!next.item->cancelled) next.work();
        }
        now_ = target;
    }
    int64_t now() const { return now_; }
    std::chrono::milliseconds elapsed() const override { return std::chrono::milliseconds(now_); }
    size_t pendingTimers() {
        std::lock_guard<std::mutex> guard(mutex_);
        return size_t(std::count_if(timers_.begin(), timers_.end(), [](const Timer& t) { return !t.item->cancelled; }));
    }

private:
    struct Timer {
        int64_t due = 0;
        uint64_t order = 0;
        std::shared_ptr<Item> item;
        std::function<void()> work;
    };
    std::mutex mutex_;
    std::deque<std::function<void()>> hops_;
    std::vector<Timer> timers_;
    int64_t now_ = 0;
    uint64_t order_ = 0;
};

}  // namespace corvessa::testing
