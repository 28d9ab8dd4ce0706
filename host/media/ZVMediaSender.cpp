#include "host/media/ZVMediaSender.h"

#include <algorithm>

namespace corvessa {

ZVMediaSender::ZVMediaSender(Send send, size_t frameCapacity)
    : send_(std::move(send)), frameCapacity_(std::clamp<size_t>(frameCapacity, 1, 32)) {}

bool ZVMediaSender::sendPacket(uint8_t type, ZVByteView payload) {
    if (stopped_.load()) return false;
    try {
        send_(type, payload);
        return true;
    } catch (...) {
        return false;
    }
}

void ZVMediaSender::stopVideoWorker(bool permanently) {
    if (permanently) stopped_.store(true);
}

}  // namespace corvessa
