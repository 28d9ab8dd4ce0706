#include "files/transfer/ZVFileChannelHooks.h"

#include "peerlink/ZVReliableDataWire.h"

namespace corvessa {

namespace {

bool sendAllowed(const ZVFileMessageMasks& masks, const ZVFileGrant& grant, ZVByteView message) {
    auto header = peekFileMessageHeader(message);
    return header && grant.allows && grant.allows(masks.row(header->type, header->flags).send);
}

}  // namespace

ZVFileChannelHooks makeFileChannelHooks(std::function<std::shared_ptr<ZVReliableDataChannel>()> channel,
                                        const ZVFileMessageMasks& masks, ZVFileGrant grant) {
    ZVFileChannelHooks hooks;
    hooks.send = [channel, masks, grant](ZVBytes message, ZVReliablePriority priority) {
        auto held = grant.lock ? grant.lock() : nullptr;
        if (!held) return false;
        std::lock_guard<std::recursive_mutex> guard(*held);
        if (!sendAllowed(masks, grant, message)) return false;
        auto target = channel ? channel() : nullptr;
        if (!target) return false;
        std::vector<ZVReliableDataChannel::Part> parts;
        parts.push_back({std::move(message), priority});
        return target->send(reliabledata::fileTag, std::move(parts));
    };
    hooks.sendBatch = [channel, masks, grant](const std::vector<ZVMacPreparedFileResponse>& messages) {
        auto held = grant.lock ? grant.lock() : nullptr;
        if (!held) return false;
        std::lock_guard<std::recursive_mutex> guard(*held);
        for (const auto& message : messages) {
            if (!sendAllowed(masks, grant, message.wire)) return false;
        }
        auto target = channel ? channel() : nullptr;
        if (!target) return false;
        std::vector<ZVReliableDataChannel::Part> parts;
        parts.reserve(messages.size());
        for (const auto& message : messages) {
            parts.push_back({message.wire, message.priority == 0 ? ZVReliablePriority::control : ZVReliablePriority::bulk});
        }
        return target->send(reliabledata::fileTag, std::move(parts));
    };
    hooks.roomFor = [channel](size_t bytes) {
        auto target = channel ? channel() : nullptr;
        return !target || target->hasRoomFor(bytes, ZVReliablePriority::bulk);
    };
    return hooks;
}

std::optional<ZVFileMessageHeader> admitReceivedFileMessage(const ZVFileMessageMasks& masks, const ZVFileGrant& grant,
                                                            ZVByteView message) {
    auto header = peekFileMessageHeader(message);
    if (!header) return std::nullopt;
    auto held = grant.lock ? grant.lock() : nullptr;
    if (!held || !grant.allows) return std::nullopt;
    bool allowed;
    {
        std::lock_guard<std::recursive_mutex> guard(*held);
        allowed = grant.allows(masks.row(header->type, header->flags).receive);
    }
    if (!allowed) return std::nullopt;
    return header;
}

}  // namespace corvessa
