#pragma once
// The bridge's two send operations over a program's file channel: one message, or a batch of
// answers queued as one send with one part per message, all under the file tag.
#include <functional>
#include <memory>

#include "files/transfer/ZVMacFileBridge.h"
#include "peerlink/ZVReliableDataChannel.h"

namespace corvessa {

struct ZVFileChannelHooks {
    ZVMacFileBridge::Send send;
    ZVMacFileBridge::SendBatch sendBatch;
};

// channel gives the program's file channel, or null once the program is gone (a send then
// fails). Priority 0 of a prepared answer is the channel's control priority.
ZVFileChannelHooks makeFileChannelHooks(std::function<std::shared_ptr<ZVReliableDataChannel>()> channel);

}  // namespace corvessa
