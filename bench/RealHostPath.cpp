#include "RealHostPath.h"

#include <algorithm>

#include "host/media/ZVScreenEncoder.h"
#include "peerlink/ZVSecureDatagramTransport.h"

using namespace corvessa;

RealHostPath::RealHostPath(std::shared_ptr<ZVSecureDatagramTransport> transport, double roundTripMs) {
    std::weak_ptr<ZVSecureDatagramTransport> weak = transport;
    sender_ = std::make_shared<ZVMediaSender>(
        [weak](uint8_t type, ZVByteView payload) {
            if (auto link = weak.lock()) link->sendDatagram(type, payload, ZVSendPathMode::preferred, 0, true);
        },
        32);
    ZVScreenEncoder::Settings settings;
    settings.requestedWidth = 1920;
    settings.requestedHeight = 1080;
    settings.frameRate = 60;
    settings.bitrateMbps = 20;
    encoder_ = ZVScreenEncoder::make(settings, sender_, std::make_shared<ZVHostAudioSequence>());
    encoder_->start();
    sender_->video().updateDirectPacing(roundTripMs);
    direct_ = sender_->video().pacer().direct;
}

RealHostPath::~RealHostPath() {
    stop();
    sender_->stopVideoWorker(true);
}

void RealHostPath::requestKeyframe(std::optional<uint8_t> reason) { encoder_->requestKeyframe(reason); }

void RealHostPath::stop() { encoder_->stop(); }

RealHostPath::Statistics RealHostPath::statistics() {
    Statistics out;
    out.direct = direct_;
    if (auto taken = sender_->video().takeStatistics(1)) {
        out.sent = taken->frames;
        out.keyFrames = taken->keyFrames;
        for (auto size : taken->keyFrameSizes) out.keyFrameMaxBytes = std::max<uint64_t>(out.keyFrameMaxBytes, size);
    }
    return out;
}
