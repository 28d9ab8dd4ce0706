#include "client/panel/ZVMacFilePanelServices.h"

#include <atomic>

#include "files/clipboard/ZVMacRemoteFilePromiseDelegate.h"
#include "files/transfer/ZVMacFileBridge.h"

namespace corvessa {

namespace {

class BridgePeer : public ZVMacFilePanelPeer {
public:
    explicit BridgePeer(std::shared_ptr<ZVMacFileBridge> bridge) : bridge_(std::move(bridge)) {}
    bool sendRootsRequest(const ZVBytes& requestID) override { return bridge_->sendRootsRequest(requestID); }
    bool sendListRequest(const std::string& path, int64_t pageSize, const ZVBytes& requestID) override {
        return bridge_->sendListRequest(path, pageSize, requestID);
    }
    bool sendMkdirRequest(const std::string& path) override { return bridge_->sendMkdirRequest(path); }
    ZVMacPanelOffer offerLocalItems(const std::vector<std::string>& paths, const std::string& destination,
                                    bool move, std::function<void(bool reached)> settled) override {
        ZVMacPanelOffer offer;
        offer.started = bridge_->startOutgoingTransfer(paths, destination, move, &offer.leftOut, &offer.error,
                                                       std::move(settled))
                            .has_value();
        return offer;
    }
    bool requestRemoteItem(const std::vector<std::string>& paths, const std::string& destination,
                           bool move) override {
        return bridge_->requestRemoteItem(paths, destination, move, nullptr).has_value();
    }
    std::shared_ptr<ZVMacRemoteFileFetching> remoteFetcher() override { return makeBridgeRemoteFileFetcher(bridge_); }

private:
    std::shared_ptr<ZVMacFileBridge> bridge_;
};

class FlagItem : public ZVMacPanelDelayedItem {
public:
    void cancel() override { cancelled = true; }
    std::atomic<bool> cancelled{false};
};

class DispatchPanelQueue : public ZVMacFilePanelQueue {
public:
    explicit DispatchPanelQueue(std::shared_ptr<platform::DispatchQueue> queue) : queue_(std::move(queue)) {}
    void async(std::function<void()> work) override { queue_->async(std::move(work)); }
    std::shared_ptr<ZVMacPanelDelayedItem> after(std::chrono::milliseconds delay,
                                                 std::function<void()> work) override {
        auto item = std::make_shared<FlagItem>();
        queue_->asyncAfter(delay, [weak = std::weak_ptr<FlagItem>(item), work = std::move(work)] {
            auto held = weak.lock();
            if (held && !held->cancelled) work();
        });
        return item;
    }

private:
    std::shared_ptr<platform::DispatchQueue> queue_;
};

}  // namespace

std::shared_ptr<ZVMacFilePanelPeer> ZVMacFilePanelPeer::forBridge(std::shared_ptr<ZVMacFileBridge> bridge) {
    return std::make_shared<BridgePeer>(std::move(bridge));
}

std::shared_ptr<ZVMacFilePanelQueue> ZVMacFilePanelQueue::onDispatchQueue(
    std::shared_ptr<platform::DispatchQueue> queue) {
    return std::make_shared<DispatchPanelQueue>(std::move(queue));
}

}  // namespace corvessa
