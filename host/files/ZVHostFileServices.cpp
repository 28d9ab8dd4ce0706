#include "host/files/ZVHostFileServices.h"

#include "common/EventLine.h"
#include "common/Hex.h"
#include "files/storage/ZVMacFileSystem.h"
#include "files/transfer/ZVFileChannelHooks.h"
#include "host/files/ZVHostDropDelivery.h"
#include "peerlink/ZVReliableDataWire.h"

namespace corvessa {

void ZVHostFileServices::setChannelProvider(ChannelProvider channel) {
    std::lock_guard<std::mutex> guard(lock_);
    channel_ = std::move(channel);
}

void ZVHostFileServices::setGrant(ZVFileGrant grant) {
    std::lock_guard<std::mutex> guard(lock_);
    grant_ = std::move(grant);
}

void ZVHostFileServices::setDrop(ZVMacFileBridge::Drop drop, ZVMacFileBridge::DropCheck check) {
    std::lock_guard<std::mutex> guard(lock_);
    drop_ = std::move(drop);
    dropCheck_ = std::move(check);
}

void ZVHostFileServices::setPeerFileAccessGrant(std::function<bool()> allowed) {
    std::lock_guard<std::mutex> guard(lock_);
    peerFileAccessGrant_ = std::move(allowed);
}

std::shared_ptr<ZVMacFileBridge> ZVHostFileServices::fileBridgeLocked() {
    if (!fileBridge_) {
        auto hooks = makeFileChannelHooks(channel_, hostFileMessageMasks, grant_);
        ZVMacFileBridge::Configuration configuration;
        configuration.role = ZVMacFileRole::host;
        configuration.filesystem = ZVMacFileSystem::makeDefault();
        configuration.send = std::move(hooks.send);
        configuration.sendBatch = std::move(hooks.sendBatch);
        configuration.roomFor = std::move(hooks.roomFor);
        configuration.drop = drop_;
        configuration.dropCheck = dropCheck_;
        configuration.allowsPeerFileAccess = peerFileAccessGrant_;
        fileBridge_ = ZVMacFileBridge::create(std::move(configuration));
        // Written by the bridge once per request it takes up, not per request that arrives.
        fileBridge_->onDragSelectionRequest = [](const ZVBytes& requestID, size_t bytes) {
            emitEventLine("{\"type\":\"drag-selection-request\",\"requestId\":\"" + hexStringFromData(requestID) +
                          "\",\"bytes\":" + std::to_string(bytes) + "}");
        };
        // A drop that failed before the placement was tried says why as a placement does.
        fileBridge_->onIncomingDragFailed = [](int32_t x, int32_t y, size_t items, ZVFileReason reason) {
            ZVHostDropEvent event;
            event.x = x;
            event.y = y;
            event.count = items;
            event.reason = reason;
            emitEventLine(hostDropEventLine(event));
        };
    }
    return fileBridge_;
}

std::shared_ptr<ZVMacFileBridge> ZVHostFileServices::fileBridge() {
    std::lock_guard<std::mutex> guard(lock_);
    return fileBridgeLocked();
}

std::shared_ptr<ZVMacFileRequestDispatcher> ZVHostFileServices::fileRequestDispatcher() {
    std::lock_guard<std::mutex> guard(lock_);
    if (!dispatcher_) {
        auto bridge = fileBridgeLocked();
        // No guest yet: file work waits for the first admitted hello, behind the connection's
        // closing step.
        std::weak_ptr<ZVMacFileBridge> weakBridge = bridge;
        bridge->transferExecutor()->deactivate([weakBridge](const MacFileTransferContext& context) {
            if (auto bridge = weakBridge.lock()) {
                bridge->handleDisconnect();
                // Whatever peer an interrupted commit belonged to, its originals come back first.
                bridge->restoreInterruptedCommitsWork()(context);
            }
            return true;
        });
        dispatcher_ = ZVMacFileRequestDispatcher::create(bridge, ZVMacFileRequestSchedulerSettings::hostDispatcher());
    }
    return dispatcher_;
}

std::shared_ptr<ZVHostFileServices::RequestScheduler> ZVHostFileServices::requestScheduler() {
    return fileRequestDispatcher()->scheduler();
}

std::shared_ptr<ZVMacFileBridge> ZVHostFileServices::existingFileBridge() const {
    std::lock_guard<std::mutex> guard(lock_);
    return fileBridge_;
}

bool ZVHostFileServices::deliverReliableMessage(uint32_t tag, ZVByteView message) {
    if (tag == reliabledata::fileTag) {
        ZVFileGrant grant;
        {
            std::lock_guard<std::mutex> guard(lock_);
            grant = grant_;
        }
        auto header = admitReceivedFileMessage(hostFileMessageMasks, grant, message);
        if (!header) {
            // Part of a transfer dropped ends that transfer rather than leaving it waiting.
            if (auto bridge = existingFileBridge()) bridge->endTransferDroppedByGate(message);
            return true;
        }
        return deliverFileMessage(*fileRequestDispatcher(), message);
    }
    if (tag == reliabledata::clipboardTextTag) return deliverClipboardText(message);
    return false;
}

void ZVHostFileServices::setClipboardTextDelivery(ClipboardTextDelivery delivery) {
    std::lock_guard<std::mutex> guard(lock_);
    clipboardText_ = std::move(delivery);
}

bool ZVHostFileServices::deliverClipboardText(ZVByteView message) {
    ClipboardTextDelivery delivery;
    {
        std::lock_guard<std::mutex> guard(lock_);
        delivery = clipboardText_;
    }
    return delivery && delivery(message);
}

}  // namespace corvessa
