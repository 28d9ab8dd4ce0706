#pragma once
// The host's file services, each built once on first use from whichever queue asks first: the
// file bridge (host role) over the host's file channel, and the file request dispatcher with its
// scheduler, which is inactive until a guest is admitted. Also the host's consumer of completely
// received reliable messages.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "files/storage/ZVMacFileRequestScheduler.h"
#include "files/storage/ZVMacPreparedFileResponse.h"
#include "files/transfer/ZVFileChannelHooks.h"
#include "files/transfer/ZVMacFileBridge.h"
#include "files/transfer/ZVMacFileRequestDispatcher.h"
#include "peerlink/ZVReliableDataChannel.h"

namespace corvessa {

class ZVHostFileServices {
public:
    using RequestScheduler = ZVMacFileRequestDispatcher::Scheduler;
    // The host's file channel, or null once the application is gone.
    using ChannelProvider = std::function<std::shared_ptr<ZVReliableDataChannel>()>;

    // Set once, before anything is built.
    void setChannelProvider(ChannelProvider channel);
    // The session's grant, which file messages obey both ways. Set once, before anything is built.
    void setGrant(ZVFileGrant grant);
    // Where completely received drags from the controller go, and what is asked of them before
    // their data; set before the bridge is built.
    void setDrop(ZVMacFileBridge::Drop drop, ZVMacFileBridge::DropCheck check);
    // Whether the controller may name host paths to export (it may browse them); set before the
    // bridge is built.
    void setPeerFileAccessGrant(std::function<bool()> allowed);

    std::shared_ptr<ZVMacFileBridge> fileBridge();
    std::shared_ptr<ZVMacFileRequestDispatcher> fileRequestDispatcher();
    std::shared_ptr<RequestScheduler> requestScheduler();
    // The bridge only when it was already built (shutdown must not build it for nothing).
    std::shared_ptr<ZVMacFileBridge> existingFileBridge() const;

    // One completely received message of the reliable data channel: whether it is delivered. A
    // file message the grant does not allow is dropped.
    bool deliverReliableMessage(uint32_t tag, ZVByteView message);
    // Where "ZVXT" messages go (set once, before the first delivery); without it they wait.
    using ClipboardTextDelivery = std::function<bool(ZVByteView message)>;
    void setClipboardTextDelivery(ClipboardTextDelivery delivery);

private:
    std::shared_ptr<ZVMacFileBridge> fileBridgeLocked();
    bool deliverClipboardText(ZVByteView message);

    mutable std::mutex lock_;
    ChannelProvider channel_;
    ZVMacFileBridge::Drop drop_;
    ZVMacFileBridge::DropCheck dropCheck_;
    std::function<bool()> peerFileAccessGrant_;
    ClipboardTextDelivery clipboardText_;
    ZVFileGrant grant_;
    std::shared_ptr<ZVMacFileBridge> fileBridge_;
    std::shared_ptr<ZVMacFileRequestDispatcher> dispatcher_;
};

}  // namespace corvessa
