#pragma once
// The bridge's two send operations over a program's file channel: one message, or a batch of
// answers queued as one send with one part per message, all under the file tag, each checked
// against the session's grant with the program's send masks. And the receive gate that checks a
// message from the peer against the program's receive masks before anything acts on it.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "files/transfer/ZVFileMessageMasks.h"
#include "files/transfer/ZVMacFileBridge.h"
#include "peerlink/ZVReliableDataChannel.h"

namespace corvessa {

// The session's grant as the file channel sees it.
struct ZVFileGrant {
    // The lock that holds the grant still, keeping its owner alive; null once the program is gone.
    std::function<std::shared_ptr<std::recursive_mutex>()> lock;
    // Whether the grant allows the mask; asked while the lock is held.
    std::function<bool(uint32_t mask)> allows;
};

// The grant of a gate that owner keeps (anything with lock() and allows(mask)); gateOf gives
// the owner's gate.
template <class Owner, class GateOf>
ZVFileGrant makeFileGrant(std::weak_ptr<Owner> owner, GateOf gateOf) {
    ZVFileGrant grant;
    grant.lock = [owner, gateOf]() -> std::shared_ptr<std::recursive_mutex> {
        auto self = owner.lock();
        if (!self) return nullptr;
        return std::shared_ptr<std::recursive_mutex>(self, &gateOf(*self).lock());
    };
    grant.allows = [owner, gateOf](uint32_t mask) {
        auto self = owner.lock();
        return self && gateOf(*self).allows(mask);
    };
    return grant;
}

struct ZVFileChannelHooks {
    ZVMacFileBridge::Send send;
    ZVMacFileBridge::SendBatch sendBatch;
    ZVMacFileBridge::RoomFor roomFor;
};

// channel gives the program's file channel, or null once the program is gone (a send then
// fails). A message leaves only when its header decodes and the grant allows its send mask; a
// batch leaves whole or, at its first refusal, not at all. The grant's lock is held until the
// message or batch is queued, so a change of grant never meets a half-checked batch. Priority
// 0 of a prepared answer is the channel's control priority. roomFor asks the channel only,
// for bulk data (without a channel it answers yes, and the send then fails).
ZVFileChannelHooks makeFileChannelHooks(std::function<std::shared_ptr<ZVReliableDataChannel>()> channel,
                                        const ZVFileMessageMasks& masks, ZVFileGrant grant);

// The header of a message from the peer when the grant allows its receive mask; none when it
// does not decode or is not allowed: it is then dropped (and counts as delivered), so nothing
// acts on it and nothing answers it.
std::optional<ZVFileMessageHeader> admitReceivedFileMessage(const ZVFileMessageMasks& masks, const ZVFileGrant& grant,
                                                            ZVByteView message);

}  // namespace corvessa
