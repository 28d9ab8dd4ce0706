#pragma once
// What the file panel needs from outside itself, so it can run against the real file bridge and
// main queue or against stand-ins: the host's file service, and a queue for hops and delayed work.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/Bytes.h"
#include "files/transfer/ZVMacTransferProgress.h"
#include "platform/DispatchQueue.h"

namespace corvessa {

class ZVMacFileBridge;
class ZVMacRemoteFileFetching;

// What became of an offer of local items: whether a transfer started, the error number
// (portable numbering) that refused it, and the items it went on without.
struct ZVMacPanelOffer {
    bool started = false;
    int32_t error = 0;
    std::vector<ZVMacLeftOutItem> leftOut;
};

// The host's side as the panel reaches it; each send answers whether the message went out.
class ZVMacFilePanelPeer {
public:
    virtual ~ZVMacFilePanelPeer() = default;
    virtual bool sendRootsRequest(const ZVBytes& requestID) = 0;
    virtual bool sendListRequest(const std::string& path, int64_t pageSize, const ZVBytes& requestID) = 0;
    virtual bool sendMkdirRequest(const std::string& path) = 0;
    // Walks the items and reads every file whole for its digest, which can take seconds: called
    // off the panel's queue. `settled`, when given (items dropped from another application), hears
    // once whether the offer reached the host; an offer that did not start never calls it.
    virtual ZVMacPanelOffer offerLocalItems(const std::vector<std::string>& paths, const std::string& destination,
                                            bool move, std::function<void(bool reached)> settled) = 0;
    // False when the request could not be made: the destination is not a folder of this side
    // (any more), or the request did not go out.
    virtual bool requestRemoteItem(const std::vector<std::string>& paths, const std::string& destination,
                                   bool move) = 0;
    // What remote rows offered as file promises fetch through; none: they are fetched directly.
    virtual std::shared_ptr<ZVMacRemoteFileFetching> remoteFetcher() { return nullptr; }

    // The controller's file bridge.
    static std::shared_ptr<ZVMacFilePanelPeer> forBridge(std::shared_ptr<ZVMacFileBridge> bridge);
};

// A delayed item that can be called off before it runs.
class ZVMacPanelDelayedItem {
public:
    virtual ~ZVMacPanelDelayedItem() = default;
    virtual void cancel() = 0;
};

// The panel's thread: every handler, timer and reply runs here, one at a time.
class ZVMacFilePanelQueue {
public:
    virtual ~ZVMacFilePanelQueue() = default;
    virtual void async(std::function<void()> work) = 0;
    virtual std::shared_ptr<ZVMacPanelDelayedItem> after(std::chrono::milliseconds delay,
                                                         std::function<void()> work) = 0;
    // A monotonic clock that runs with the delays above.
    virtual std::chrono::milliseconds elapsed() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now().time_since_epoch());
    }

    // A dispatch queue (the application's main queue).
    static std::shared_ptr<ZVMacFilePanelQueue> onDispatchQueue(std::shared_ptr<platform::DispatchQueue> queue);
};

}  // namespace corvessa
