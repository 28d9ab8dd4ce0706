#include "files/transfer/ZVFileChannelHooks.h"

#include "peerlink/ZVReliableDataWire.h"

namespace corvessa {

ZVFileChannelHooks makeFileChannelHooks(std::function<std::shared_ptr<ZVReliableDataChannel>()> channel) {
    ZVFileChannelHooks hooks;
    hooks.send = [channel](const ZVBytes& message, ZVReliablePriority priority) {
        auto target = channel ? channel() : nullptr;
        if (!target) return false;
        std::vector<ZVReliableDataChannel::Part> parts;
        parts.push_back({message, priority});
        return target->send(reliabledata::fileTag, std::move(parts));
    };
    hooks.sendBatch = [channel](const std::vector<ZVMacPreparedFileResponse>& messages) {
        auto target = channel ? channel() : nullptr;
        if (!target) return false;
        std::vector<ZVReliableDataChannel::Part> parts;
        parts.reserve(messages.size());
        for (const auto& message : messages) {
            parts.push_back({message.wire, message.priority == 0 ? ZVReliablePriority::control : ZVReliablePriority::bulk});
        }
        return target->send(reliabledata::fileTag, std::move(parts));
    };
    return hooks;
}

}  // namespace corvessa
