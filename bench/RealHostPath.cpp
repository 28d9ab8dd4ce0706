#include "RealHostPath.h"

#include <algorithm>

#include "host/media/ZVScreenEncoder.h"
#include "peerlink/ZVSecureDatagramTransport.h"
#include "peerlink/ZVVideoFragment.h"

using namespace corvessa;

RealHostPath::RealHostPath(std::shared_ptr<ZVSecureDatagramTransport> transport, double roundTripMs) {
    std::weak_ptr<ZVSecureDatagramTransport> weak = transport;
    sender_ = std::make_shared<ZVMediaSender>(
        [weak, sent = sent_, largest = largest_](uint8_t type, ZVByteView payload) {
            if (auto link = weak.lock()) link->sendDatagram(type, payload, ZVSendPathMode::preferred, 0, true);
            if (type != kVideoFragmentType) return;
            auto header = parseVideoFragmentHeader(payload);
            if (!header || header->index + 1 != header->count) return;
            sent->fetch_add(1);
            if (header->frameSize > largest->load()) largest->store(header->frameSize);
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
    out.sent = sent_->load();
    out.largestFrameBytes = largest_->load();
    return out;
}
