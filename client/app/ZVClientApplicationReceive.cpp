// The controller's receiving side while a session runs: one loop on the receive queue takes every
// opened datagram, reports the path and the first contact to the parent, and dispatches by
// packet type; the host's control messages are dispatched by kind.
#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "client/app/ZVClientApplication.h"
#include "client/app/ZVOverlayLists.h"
#include "client/app/ZVHostAnswers.h"
#include "client/app/ZVControlMessageKinds.h"
#include "session/ZVReliableSendOperation.h"
#include "common/EventLine.h"
#include "common/LittleEndian.h"
#include "peerlink/ZVDatagramFormat.h"
#include "platform/Clock.h"

namespace corvessa {

namespace {

using namespace std::chrono_literals;

const char* jsonBool(bool value) { return value ? "true" : "false"; }

}  // namespace

void ZVClientApplication::receiveLoop() {
    std::weak_ptr<ZVClientApplication> weak = weak_from_this();
    auto transport = transport_;
    receiveQueue_->async([weak, transport] {
        {
            auto self = weak.lock();
            if (!self) return;
            std::lock_guard<std::mutex> guard(self->receiveStateLock_);
            self->receiveBoundPort_ = transport->boundPort();
            self->reportedPathRevision_ = 0;
            self->reportedPathFamily_ = 0;
        }
        ZVReceivedDatagram datagram;
        while (true) {
            uint64_t served;
            {
                auto self = weak.lock();
                if (!self || !self->running()) return;
                std::lock_guard<std::mutex> guard(self->receiveStateLock_);
                // Nothing is kept while the loop may wait for the next datagram.
                if (!transport->readAheadPending()) self->finishReadRunLocked();
                if (self->sessionEpoch_ != self->servedSessionEpoch_) self->startLinkGenerationLocked();
                served = self->servedSessionEpoch_;
            }
            try {
                transport->sendDueProofPackets();
                transport->receiveDatagram(datagram);
            } catch (const ZVWireError& error) {
                if (error.kind() == ZVWireError::Kind::socketFailure) {
                    auto self = weak.lock();
                    if (self && self->running()) std::this_thread::sleep_for(2ms);
                }
                continue;
            }
            auto self = weak.lock();
            if (!self || !self->running()) return;
            std::lock_guard<std::mutex> guard(self->receiveStateLock_);
            // A datagram received across a link change belongs to the old link.
            if (self->sessionEpoch_ != served) continue;
            self->reportPathAndContactLocked(datagram);
            self->handleControlMessage(datagram);
        }
    });
}

void ZVClientApplication::startLinkGenerationLocked() {
    servedSessionEpoch_ = sessionEpoch_;
    receiveBoundPort_ = transport_->boundPort();
    mediaReceiver_ = std::make_unique<ZVMediaReceiver>();
    userData_->reset();
    userData_->clearLastCompleted();
    hostContactReported_ = false;
    appliedCursorGeneration_.reset();
    remoteHostTelemetry_.clear();
    keyframeRequests_ = ZVKeyframeRequestGate();
    audioPlayer_->withValue([](ZVAudioPlayer& player) {
        if (player.running()) player.resetSequence();
    });
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        connectionPathObservationPending_ = true;
        pingTimings_ = ZVPingTimingWindow();
    }
    reportedPathRevision_ = 0;
}

void ZVClientApplication::reportPathAndContactLocked(const ZVReceivedDatagram& datagram) {
    bool observing;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        observing = connectionPathObservationPending_;
    }
    int family = transport_->currentPathFamily();
    bool reported = false;
    if (observing && datagram.type != ZVPacketType::hostPunch) {
        transport_->preferredNativeSibling();
        uint64_t revision = transport_->connectionPathRevision();
        if (revision != reportedPathRevision_) {
            reportedPathRevision_ = revision;
            reportedPathFamily_ = family;
            auto info = transport_->connectionPathInfo();
            bool candidateSocket = info && info->localPort != receiveBoundPort_;
            emitEventLine("{\"type\":\"media-path\",\"family\":" + std::to_string(family) +
                          ",\"sendEpoch\":" + std::to_string(info ? info->sendEpoch : 0) +
                          ",\"pathKnown\":" + jsonBool(info.has_value()) +
                          ",\"reflexive\":" + jsonBool(info && info->reflexive) +
                          ",\"candidateSocket\":" + jsonBool(candidateSocket) + "}");
            reported = true;
        }
    }
    if (!reported && family != reportedPathFamily_) {
        reportedPathFamily_ = family;
        emitEventLine("{\"type\":\"media-path\",\"family\":" + std::to_string(family) + "}");
    }
    if (!hostContactReported_) {
        hostContactReported_ = true;
        emitEventLine(std::string("{\"type\":\"host-contact\",\"reflexive\":") + jsonBool(datagram.reflexive) + "}");
    }
    if (datagram.source && datagram.reflexive) {
        std::lock_guard<std::mutex> guard(stateLock_);
        ipv4Punched_ = true;
    }
}

ZVAcknowledgementBatch& ZVClientApplication::receiveAcknowledgementsLocked() {
    if (!receiveAcknowledgements_)
        receiveAcknowledgements_ =
            std::make_unique<ZVAcknowledgementBatch>(makeReliableBatchSendOperation(transport_, featureGate_));
    return *receiveAcknowledgements_;
}

void ZVClientApplication::finishReadRunLocked() {
    if (receiveAcknowledgements_) receiveAcknowledgements_->flush();
    if (!std::exchange(reliablePumpDue_, false)) return;
    // The room the acknowledgements freed is the upload's clock: its sending items are queued
    // now, each with a tick's four chunks, rather than at the next 10 ms pump.
    fileBridge()->tickSending();
    fileChannel()->pump(makeReliableBatchSendOperation(transport_, featureGate_));
}

bool ZVClientApplication::reconfiguredForThisReconnect(ZVByteView reason) {
    // The host tells the peer it leaves when its parent points it elsewhere. While this controller
    // is itself moving to a new link, that is most likely the other half of the same move, which
    // may reach the host first: the session goes on over the new link, or ends by the
    // interruption's own limits.
    constexpr std::string_view reconfigured = "peer-reconfigured";
    if (std::string_view(reinterpret_cast<const char*>(reason.data()), reason.size()) != reconfigured) return false;
    std::lock_guard<std::mutex> guard(stateLock_);
    return mediaLink_.reconnecting;
}

void ZVClientApplication::handleControlMessage(const ZVReceivedDatagram& datagram) {
    // Host punches never count as contact for the silence timers.
    if (datagram.type == ZVPacketType::hostPunch) return;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        lastAuthenticatedPacket_ = platform::uptimeNanoseconds();
    }
    switch (datagram.type) {
        case ZVPacketType::accept:
            handleAcceptance();
            break;
        case ZVPacketType::disconnect:
            if (!reconfiguredForThisReconnect(datagram.payload)) disconnect("remote");
            break;
        case ZVPacketType::hostUserDataText:
        case ZVPacketType::userDataFragment:
            if (auto message = userData_->receive(datagram)) {
                // Kinds are one byte; a larger data ID is no kind this controller knows.
                if (message->dataID <= 0xff) handleHostMessage(uint8_t(message->dataID), message->text);
            }
            break;
        case ZVPacketType::userDataCompletion:
            handleDeliveryAcknowledgement(datagram.payload);
            break;
        case ZVPacketType::reliableInputAcknowledgement:
            reliableInput_->receiveAcknowledgement(datagram.payload);
            break;
        case ZVPacketType::reliableDataFragment:
            fileChannel()->receiveFragment(
                datagram.payload,
                [this](uint32_t tag, ZVByteView message) { return deliverReliableMessage(tag, message); },
                receiveAcknowledgementsLocked().operation());
            break;
        case ZVPacketType::reliableDataAcknowledgement:
            // An acknowledgement frees room in flight: refill it as soon as the datagrams read
            // with it are handled rather than at the next tick, as the host does, so uploads
            // are not paced by the tick.
            fileChannel()->receiveAcknowledgement(datagram.payload);
            reliablePumpDue_ = true;
            break;
        case ZVPacketType::videoFragment:
        case ZVPacketType::videoParity:
            handleVideoFragment(datagram);
            break;
        case ZVPacketType::audioPacket: {
            bool muted = audioMuted_.load();
            // Counted as a use of the player, so a stop waits for the hand-off.
            audioPlayer_->withValue([&](ZVAudioPlayer& player) {
                if (player.running()) player.enqueuePacket(datagram.payload, muted);
            });
            break;
        }
        case ZVPacketType::encodeTimeReport:
            if (auto value = parseEncodeTimeReport(datagram.payload)) {
                std::lock_guard<std::mutex> guard(stateLock_);
                remoteEncodeMetric_ = *value;
                remoteEncodeMetricDirect_ = true;
            }
            break;
        case ZVPacketType::ping:
            transport_->answerPing(datagram);
            break;
        case ZVPacketType::pong:
            handlePong(datagram.payload);
            break;
        default:
            break;
    }
}

void ZVClientApplication::handlePong(ZVByteView payload) {
    if (payload.size() < 8) return;
    uint64_t value = loadLE64(payload.data());
    uint64_t now = platform::uptimeNanoseconds();
    uint64_t elapsed = now > value ? now - value : 0;
    std::lock_guard<std::mutex> guard(stateLock_);
    if (auto roundTrip = pingTimings_.match(value, elapsed)) {
        lastMeasuredRTTMilliseconds_ = double(*roundTrip) / 1'000'000.0;
        measuredNetworkMs_ = double(*roundTrip) / 2'000'000.0;
    }
}

void ZVClientApplication::handleAcceptance() {
    bool completesReconnect, firstAcceptance;
    uint32_t reconnectMs = 0, generation = 0;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        bool wasAccepted = accepted_;
        accepted_ = true;
        firstAcceptance = !everAccepted_;
        everAccepted_ = true;
        completesReconnect = !wasAccepted && mediaLink_.reconnectRequested;
        generation = mediaLink_.linkGeneration;
        if (completesReconnect) reconnectMs = mediaLink_.completeRecovery(platform::uptimeMilliseconds());
        // A repeated acceptance only refreshes the contact time.
        if (wasAccepted) return;
    }
    // Once per run: a reconnect's acceptance finds the exchange running already.
    if (firstAcceptance) clipboardExchange_->activateLater(clipboardConfiguration_);
    if (completesReconnect) return completeMediaRecovery(reconnectMs, generation);
    emitEventLine(R"({"type":"transport-connected"})");
    std::weak_ptr<ZVClientApplication> weak = weak_from_this();
    mainQueue_->async([weak] {
        if (auto self = weak.lock()) {
            self->applyMicrophoneSelection();
            self->applyStreamSettings();
        }
    });
    std::optional<std::string> binding;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        binding = std::move(adminSessionBinding_);
        adminSessionBinding_.reset();
    }
    if (binding) queueRequest(kAdminSessionBindingKind, *binding, 0, true);
}

void ZVClientApplication::handleDeliveryAcknowledgement(ZVByteView payload) {
    if (payload.size() != 5 || payload[4] != ZVUserDataChannel::kControllerChannel) return;
    uint32_t messageID = uint32_t(payload[0]) | uint32_t(payload[1]) << 8 | uint32_t(payload[2]) << 16 |
                         uint32_t(payload[3]) << 24;
    bool bound = false;
    {
        std::lock_guard<std::mutex> guard(requestLock_);
        auto entry = requests_.find(kAdminSessionBindingKind);
        bound = entry && entry->clearIfDelivered(messageID);
    }
    if (bound) emitEventLine(R"({"type":"admin-session-bound"})");
}

void ZVClientApplication::handleVideoFragment(const ZVReceivedDatagram& datagram) {
    if (decoder_->takeDecodeFailurePending()) {
        mediaReceiver_->frameRefused(currentVideoCodec_.load());
        requestKeyframe("decode-failure");
    }
    auto frame = mediaReceiver_->receiveFragment(datagram);
    // What arrived of an overtaken frame is decoded first, its missing slices concealed.
    auto incomplete = mediaReceiver_->takeIncompleteFrame();
    // A frame that completes right after a loss still owes the host its keyframe request.
    if (mediaReceiver_->takeKeyFrameRequest()) requestKeyframe("fragment-loss");
    for (auto* next : {&incomplete, &frame}) {
        if (!*next) continue;
        currentVideoCodec_.store((*next)->codec);
        // A keyframe cut short still owes the request that its loss raised.
        if ((*next)->keyFrame && !(*next)->incomplete) {
            keyframeRequests_.noteKeyframe(platform::uptimeMilliseconds());
            keyframeRecoveryReason_ = 1;
        } else if (containsRecoveryPoint((*next)->codec, (*next)->bytes)) {
            keyframeRequests_.noteRefreshWave(platform::uptimeMilliseconds());
        }
        if (decoder_->enqueue(std::move(**next), receiveFrameScope_)) {
            mediaReceiver_->discardUntilKeyFrame();
            requestKeyframe("decode-backlog");
            return;
        }
    }
}

void ZVClientApplication::requestKeyframe(const std::string& reason) {
    if (reason == "decode-backlog") keyframeRecoveryReason_ = 3;
    if (reason == "decode-failure" || reason == "media-recovered") keyframeRecoveryReason_ = 2;
    // A loss the decoder conceals, on a stream that still has its picture, may be left to the
    // host's refresh; one that left nothing to build on needs the keyframe. HEVC's decoder
    // conceals nothing: its picture stands still until healed, and a keyframe heals it at once
    // where the refresh takes two periods.
    auto need = reason == "fragment-loss" && !mediaReceiver_->waitingForKeyFrame() &&
                        currentVideoCodec_.load() != ZVVideoCodec::hevc
                    ? ZVKeyframeRequestGate::Need::concealedLoss
                    : ZVKeyframeRequestGate::Need::keyframe;
    if (!keyframeRequests_.shouldRequest(need, platform::uptimeMilliseconds())) return;
    uint8_t byte = keyframeRecoveryReason_.load();
    try {
        transport_->sendDatagram(ZVPacketType::keyframeRequest, ZVByteView(&byte, 1), ZVSendPathMode::preferred, 0,
                                 true);
    } catch (const ZVWireError&) {
    }
    emitEventLine(R"({"type":"video-recovery","action":"request-keyframe","reason":)" + escapeJSONString(reason) +
                  "}");
}

void ZVClientApplication::handleHostMessage(uint8_t kind, const std::string& text) {
    std::weak_ptr<ZVClientApplication> weak = weak_from_this();
    auto onMain = [this, weak](auto work) {
        mainQueue_->async([weak, work] {
            if (auto self = weak.lock()) work(*self);
        });
    };
    switch (kind) {
        case kClipboardTextKind:
            clipboardExchange_->applyRemoteClipboardText(text);
            return;
        case kResolutionAnswerKind:
            return onMain([text](ZVClientApplication& self) { self.handleResolutionStatus(text); });
        case kStreamSettingsAnswerKind:
            return handleStreamSettingsAnswer(text);
        case kMicrophoneStatusKind:
        case kDefaultMicrophoneStatusKind:
            return onMain([kind, text](ZVClientApplication& self) {
                if (kind == kMicrophoneStatusKind) {
                    self.handleMicrophoneBridgeStatus(text);
                } else {
                    self.applyDefaultMicrophoneStatus(text);
                }
            });
        case kDisplayListKind: {
            {
                std::lock_guard<std::mutex> guard(requestLock_);
                if (auto entry = requests_.find(kDisplayListRequestKind)) entry->clear(entry->version, true);
            }
            return onMain([text](ZVClientApplication& self) { self.applyDisplayList(text); });
        }
        case kGuestListKind: {
            std::weak_ptr<ZVClientApplication> weak = weak_from_this();
            mainQueue_->async([weak, guests = parseGuestList(text)]() mutable {
                if (auto self = weak.lock()) self->applyGuestList(std::move(guests));
            });
            return;
        }
        case kHostStatusLineKind:
            return handleHostStatusLine(text);
        case kStableKind:
            return onMain([text](ZVClientApplication& self) {
                self.streamPolicy_->acknowledgeStable(text);
                self.applyStreamSettings();
            });
        case kMediaTelemetryKind:
            if (remoteHostTelemetry_.ingestStatusMessage(kind, text) == 1) {
                // The host's encoder refreshes the picture once in a second of its frames.
                if (auto media = remoteHostTelemetry_.mediaTelemetry()) {
                    decoder_->setRefreshPeriodFrames(uint32_t(std::clamp<int64_t>(media->configuredRate, 0, 240)));
                }
            }
            return;
        case kPointerStatusKind:
            return handlePointerStatus(text);
        default:
            // Unknown kinds are ignored; the answers whose handlers belong to the microphone and
            // clipboard features are taken by those.
            return;
    }
}

void ZVClientApplication::handleHostStatusLine(const std::string& text) {
    bool stored = remoteHostTelemetry_.ingestStatusMessage(kHostStatusLineKind, text) == 2;
    if (stored && hostStatusChanged(text, linuxFallbackRungs_)) recordStartupStepDown();
    std::weak_ptr<ZVClientApplication> weak = weak_from_this();
    mainQueue_->async([weak, text] {
        auto self = weak.lock();
        if (!self) return;
        self->streamPolicy_->handleHostSessionStatus(text, int64_t(platform::uptimeMilliseconds()));
        self->applyStreamSettings();
    });
    auto status = stored ? remoteHostTelemetry_.startupStatus() : std::nullopt;
    if (!status) return;
    ZVStartupMode mode = status->mode;
    mainQueue_->async([weak, mode] {
        if (auto self = weak.lock()) self->updateRemoteDisplayTitle(mode.width, mode.height, mode.refreshRate);
    });
}

void ZVClientApplication::handleStreamSettingsAnswer(const std::string& text) {
    {
        std::lock_guard<std::mutex> guard(requestLock_);
        auto entry = requests_.find(kStreamSettingsKind);
        if (entry && entry->text && streamAnswerMatchesRequest(text, *entry->text)) entry->clear(entry->version, true);
    }
    // "invalid|-1" ends the pending request without an event.
    auto answer = parseStreamSettingsAnswer(text);
    if (!answer) return;
    emitEventLine("{\"type\":\"stream-config-changed\",\"h265\":" + std::to_string(answer->key.h265) +
                  ",\"bitrate\":" + std::to_string(answer->key.bitrate) + ",\"fps\":" +
                  std::to_string(answer->key.fps) + ",\"refreshRate\":" + std::to_string(answer->key.refresh) +
                  ",\"status\":" + std::to_string(answer->status) + "}");
}

// ----- control requests repeated until answered -------------------------------------------

void ZVClientApplication::queueRequest(uint32_t kind, const std::string& text, uint64_t version, bool bump) {
    {
        std::lock_guard<std::mutex> guard(requestLock_);
        requests_.queue(kind, text, version, bump);
    }
    pumpRequestRepeats();
}

void ZVClientApplication::pumpRequestRepeats() {
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        if (!accepted_ || !running_ || mediaLink_.reconnecting) return;
    }
    uint64_t now = platform::uptimeMilliseconds();
    std::vector<std::string> events;
    {
        std::lock_guard<std::mutex> guard(requestLock_);
        events = requests_.pump(now, [this](uint32_t kind, const std::string& text) -> std::optional<uint32_t> {
            // The frame rate of a stream-settings request is what the session's grant allows.
            std::lock_guard<std::recursive_mutex> gate(featureGate_.lock());
            if (kind != kStreamSettingsKind) return userData_->sendText(kind, text);
            auto key = parseStreamSettingsKey(text);
            if (!key) return std::nullopt;
            key->fps = featureGate_.features().effectiveFrameRate(key->fps);
            return userData_->sendText(kind, streamSettingsKey(*key));
        });
    }
    for (const auto& event : events) emitEventLine(event);
}

}  // namespace corvessa
