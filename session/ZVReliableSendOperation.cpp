#include "session/ZVReliableSendOperation.h"

#include <mutex>

#include "common/LittleEndian.h"
#include "peerlink/ZVReliableDataWire.h"

namespace corvessa {

bool reliableDatagramAllowed(uint8_t type, ZVByteView payload, const ZVDesktopSessionFeatureGate& gate) {
    if (type == 25) return true;
    if (type != 24 || payload.size() <= 22) return false;
    const uint32_t tag = loadLE32(payload.data() + 8);
    if (tag == reliabledata::clipboardTextTag) return true;
    return tag == reliabledata::fileTag && gate.allows(ZVDesktopSessionFeatures::anyFileFunction);
}

ZVReliableDataChannel::SendOperation makeReliableSendOperation(std::weak_ptr<ZVSecureDatagramTransport> weakTransport,
                                                               const ZVDesktopSessionFeatureGate& gate) {
    return [weakTransport = std::move(weakTransport), &gate](uint8_t type, ZVByteView payload) {
        auto transport = weakTransport.lock();
        if (!transport) return false;
        std::lock_guard<std::recursive_mutex> guard(gate.lock());
        if (!reliableDatagramAllowed(type, payload, gate)) return false;
        try {
            transport->sendDatagram(type, payload, ZVSendPathMode::preferred, 0, true);
            return true;
        } catch (const ZVWireError&) {
            return false;
        }
    };
}

ZVReliableDataChannel::BatchSendOperation makeReliableBatchSendOperation(
    std::weak_ptr<ZVSecureDatagramTransport> weakTransport, const ZVDesktopSessionFeatureGate& gate) {
    return [weakTransport = std::move(weakTransport), &gate](uint8_t type, std::span<const ZVByteView> payloads) -> size_t {
        auto transport = weakTransport.lock();
        if (!transport) return 0;
        std::lock_guard<std::recursive_mutex> guard(gate.lock());
        size_t allowed = 0;
        while (allowed < payloads.size() && reliableDatagramAllowed(type, payloads[allowed], gate)) ++allowed;
        if (allowed == 0) return 0;
        return transport->sendApplicationDatagrams(type, payloads.first(allowed)).sent;
    };
}

}  // namespace corvessa
