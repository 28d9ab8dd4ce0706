#include "RealHostPath.h"

#include <algorithm>
#include <cstdlib>
#include <span>

#include "PrivateXvfb.h"
#include "host/media/ZVScreenEncoder.h"
#include "peerlink/ZVSecureDatagramTransport.h"
#include "peerlink/ZVVideoFragment.h"
#include "platform/Clock.h"

using namespace corvessa;

RealHostPath::RealHostPath(std::shared_ptr<ZVSecureDatagramTransport> transport, double roundTripMs) {
    std::weak_ptr<ZVSecureDatagramTransport> weak = transport;
    // Notes each frame whose last fragment is among the datagrams that left.
    auto note = [sent = sent_](uint8_t type, std::span<const ZVByteView> payloads, size_t count) {
        if (type != kVideoFragmentType) return;
        for (size_t i = 0; i < std::min(count, payloads.size()); ++i) {
            auto header = parseVideoFragmentHeader(payloads[i]);
            if (!header || header->index + 1 != header->count) continue;
            const uint64_t now = platform::uptimeNanoseconds(), stamp = header->timestamp100ns * 100;
            std::lock_guard<std::mutex> guard(sent->lock);
            sent->sentAfterMs.push_back(now > stamp ? double(now - stamp) / 1e6 : 0);
            sent->frames += 1;
            sent->largest = std::max<uint64_t>(sent->largest, header->frameSize);
            if (header->keyFrame) sent->keyFrameBytes.push_back(header->frameSize);
        }
    };
    // The two sends the host application gives its media sender.
    sender_ = std::make_shared<ZVMediaSender>(
        [weak, note](uint8_t type, ZVByteView payload) {
            if (auto link = weak.lock()) link->sendDatagram(type, payload, ZVSendPathMode::preferred, 0, true);
            note(type, std::span<const ZVByteView>(&payload, 1), 1);
        },
        [weak, note](uint8_t type, std::span<const ZVByteView> payloads) {
            ZVBatchSendOutcome outcome{payloads.size(), std::nullopt};
            if (auto link = weak.lock()) outcome = link->sendApplicationDatagrams(type, payloads);
            note(type, payloads, outcome.sent);
            return outcome;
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
    std::lock_guard<std::mutex> guard(sent_->lock);
    out.sent = sent_->frames;
    out.largestFrameBytes = sent_->largest;
    out.keyFrameBytes = sent_->keyFrameBytes;
    out.sentAfterMs = sent_->sentAfterMs;
    return out;
}

const std::string& hostBenchDisplay() {
    static const std::string name = [] {
        const std::string& display = PrivateXvfb::shared().display();
        if (!display.empty()) ::setenv("DISPLAY", display.c_str(), 1);
        ::setenv("PULSE_SERVER", "unix:/nonexistent/corvessa-bench", 1);
        return display;
    }();
    return name;
}

std::thread answerKeyframeRequests(ZVSecureDatagramTransport& host, std::atomic<RealHostPath*>& path,
                                   std::atomic<bool>& receiving) {
    return std::thread([&host, &path, &receiving] {
        ZVReceivedDatagram datagram;
        while (receiving) {
            try {
                host.receiveDatagram(datagram);
            } catch (const ZVWireError&) {
                continue;
            }
            if (datagram.type != ZVPacketType::keyframeRequest) continue;
            if (auto* running = path.load()) {
                running->requestKeyframe(datagram.payload.empty() ? std::nullopt
                                                               : std::optional<uint8_t>(datagram.payload[0]));
            }
        }
    });
}
