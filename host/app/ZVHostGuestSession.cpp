// The guest's life on the host: the receive loop, the dispatch of each datagram, admission on
// hello, the liveness watch, round trip, reliable input and the one routine that ends a session.
#include <algorithm>
#include <cmath>
#include <thread>

#include "common/EventLine.h"
#include "common/LittleEndian.h"
#include "session/ZVReliableSendOperation.h"
#include "host/app/ZVHostApplication.h"
#include "peerlink/ZVDatagramFormat.h"
#include "platform/Clock.h"
#include "platform/Display.h"

namespace corvessa {

namespace {

constexpr uint64_t kGuestSilenceLimitNanoseconds = 3'500'000'000;
constexpr uint64_t kPressureSampleNanoseconds = 100'000'000;
// The disconnect datagram goes out this many times so one lost datagram does not leave the
// controller holding a frozen picture until its own time-out.
constexpr int kDisconnectCopies = 3;

void sendQuietly(ZVSecureDatagramTransport& transport, uint8_t type, ZVByteView payload) {
    try {
        transport.sendApplicationDatagram(type, payload);
    } catch (const ZVWireError&) {
    }
}

}  // namespace

void ZVHostApplication::startReceiveLoop() {
    std::weak_ptr<ZVHostApplication> weak = weak_from_this();
    receiveQueue_->async([weak] {
        if (auto self = weak.lock()) self->runReceiveLoop();
    });
}

void ZVHostApplication::runReceiveLoop() {
    ZVReceivedDatagram datagram;
    auto sendOperation = makeReliableBatchSendOperation(transport_, featureGate_);
    ZVAcknowledgementBatch acknowledgements(sendOperation);
    while (true) {
        // Nothing is kept while the loop may wait for the next datagram.
        if (!transport_->readAheadPending()) acknowledgements.flush();
        bool configured;
        uint64_t configuration;
        {
            std::lock_guard<std::mutex> guard(stateLock_);
            if (!running_) return;
            configured = peerConfigured_;
            configuration = peerConfiguration_;
        }
        if (!configured) {
            std::this_thread::sleep_for(std::chrono::microseconds(5000));
            continue;
        }
        bool received = false;
        try {
            // The transport's punching step: native path proofs that are due go out first, so
            // an IPv6 peer or a sibling path can be proven while the loop waits for datagrams.
            transport_->sendDueProofPackets();
            transport_->receiveDatagram(datagram);
            received = true;
        } catch (const ZVWireError& error) {
            if (error.kind() == ZVWireError::Kind::socketFailure) {
                std::lock_guard<std::mutex> guard(stateLock_);
                if (running_) std::this_thread::sleep_for(std::chrono::microseconds(2000));
            }
        }
        if (received) {
            bool current;
            {
                std::lock_guard<std::mutex> guard(stateLock_);
                current = peerConfigured_ && peerConfiguration_ == configuration;
                if (current) receivedPeerConfiguration_ = configuration;
            }
            if (!current) continue;  // taken under a configuration that is gone
            reportMediaListener();
            noteAuthenticatedPacket();
            handleDatagram(datagram, acknowledgements);
        }
        files_.fileBridge()->tick();
        // The answers to a run of datagrams read together leave together, and the channel is
        // refilled once for the acknowledgements among them.
        if (!transport_->readAheadPending()) {
            acknowledgements.flush();
            fileChannel()->pump(sendOperation);
        }
        punchTick();

        uint64_t now = platform::uptimeNanoseconds();
        bool connected, sampleDue = false;
        {
            std::lock_guard<std::mutex> guard(stateLock_);
            connected = guestConnected_;
            if (connected && now - lastMediaPressureSample_ >= kPressureSampleNanoseconds) {
                lastMediaPressureSample_ = now;
                sampleDue = true;
            }
        }
        if (connected) {
            sendGuestPing();
            if (sampleDue) sampleMediaPressure(now);
        }
        checkGuestLiveness();
    }
}

void ZVHostApplication::noteAuthenticatedPacket() {
    uint64_t now = platform::uptimeNanoseconds();
    std::lock_guard<std::mutex> guard(stateLock_);
    if (!guestConnected_) return;
    if (lastAuthenticatedPacket_ && now >= *lastAuthenticatedPacket_) lastAuthenticatedPacket_ = now;
    lastPressureAuthenticatedPacket_ = now;
}

void ZVHostApplication::handleDatagram(const ZVReceivedDatagram& datagram, ZVAcknowledgementBatch& acknowledgements) {
    ZVByteView payload(datagram.payload.data(), datagram.payload.size());
    switch (datagram.type) {
        case ZVPacketType::hello:
            return handleHello(datagram);
        case ZVPacketType::disconnect:
            return endGuestSession("remote", false);
        case ZVPacketType::inputRecord: {
            bool connected;
            {
                std::lock_guard<std::mutex> guard(stateLock_);
                connected = guestConnected_;
            }
            if (connected) handleGuestInputRecord(payload);
            return;
        }
        case ZVPacketType::controllerUserDataText:
        case ZVPacketType::userDataFragment:
            if (auto message = userData_->receive(datagram)) handleGuestMessage(message->dataID, message->text);
            return;
        case ZVPacketType::reliableInput:
            return handleReliableInput(payload);
        case ZVPacketType::keyframeRequest: {
            std::shared_ptr<ZVScreenEncoder> encoder;
            {
                std::lock_guard<std::mutex> guard(stateLock_);
                if (guestConnected_) encoder = encoder_;
            }
            if (encoder) {
                encoder->requestKeyframe(payload.empty() ? std::nullopt : std::optional<uint8_t>(payload[0]));
            }
            return;
        }
        case ZVPacketType::reliableDataFragment: {
            fileChannel()->receiveFragment(
                payload,
                [this](uint32_t tag, ZVByteView message) { return files_.deliverReliableMessage(tag, message); },
                acknowledgements.operation());
            return;
        }
        case ZVPacketType::reliableDataAcknowledgement:
            fileChannel()->receiveAcknowledgement(payload);
            return;
        case ZVPacketType::ping:
            transport_->answerPing(datagram);
            return;
        case ZVPacketType::pong:
            return handlePong(payload);
        case ZVPacketType::microphonePacket:
            return microphone_->takeMicrophonePacket(payload);
        default:
            return;  // not for the host
    }
}

// --- admission -------------------------------------------------------------------------------

void ZVHostApplication::handleHello(const ZVReceivedDatagram& datagram) {
    auto scheduler = files_.requestScheduler();
    bool admitted = false, isNew = false;
    {
        std::unique_lock<std::mutex> lease(scheduler->deliveryLease());
        {
            std::lock_guard<std::mutex> guard(stateLock_);
            if (peerConfigured_ && receivedPeerConfiguration_ == peerConfiguration_) {
                admitted = true;
                isNew = !guestConnected_;
                guestConnected_ = true;
                uint64_t now = platform::uptimeNanoseconds();
                if (isNew) {
                    mediaSender_->video().setParityLoss(0);
                    guestGeneration_ = guestGeneration_ == UINT64_MAX ? 1 : guestGeneration_ + 1;
                    lastAuthenticatedPacket_ = now;
                    lastPressureAuthenticatedPacket_ = now;
                    inputSession_ = guestGeneration_;
                    // The first pressure sample comes with the next loop iteration.
                    lastMediaPressureSample_ = now - std::min<uint64_t>(now, 1'000'000'000);
                    guestRTT_.reset();
                    lastMeasuredRTTMilliseconds_ = 0;
                    videoPaused_ = false;
                    videoPauseSequence_ = 0;
                    guestAnnouncedRepair_ = false;
                    settingsRestartPending_ = false;
                } else if (lastAuthenticatedPacket_ && now >= *lastAuthenticatedPacket_) {
                    lastAuthenticatedPacket_ = now;
                }
            }
        }
        if (admitted) {
            // File work comes back with the transfers the journal holds for this peer.
            auto bridge = files_.fileBridge();
            bridge->transferExecutor()->activate(bridge->resumeAfterReconnectWork());
            scheduler->activate(lease);
        }
    }
    if (admitted && isNew) {
        uint64_t session;
        {
            std::lock_guard<std::mutex> guard(stateLock_);
            session = inputSession_;
        }
        // Nothing an earlier guest held stays down for the new one.
        {
            std::lock_guard<std::mutex> guard(input_->lock());
            input_->releaseAllLocked();
            input_->setSessionLocked(session);
        }
        if (auto bridge = files_.existingFileBridge()) bridge->endDragGesture(true);
        uint64_t clipboardConfiguration = 0;
        {
            std::lock_guard<std::mutex> guard(stateLock_);
            if (guestConnected_ && inputSession_ == session) clipboardConfiguration = clipboardConfiguration_;
        }
        if (clipboardConfiguration != 0) clipboardExchange_->activateLater(clipboardConfiguration);
        userData_->reset();
        userData_->clearLastCompleted();
        audioSequence_->restart();
    }
    if (admitted) {
        uint8_t accept[4];
        storeLE32(accept, 1);
        sendQuietly(*transport_, ZVPacketType::accept, ZVByteView(accept, 4));
    }
    if (admitted && isNew) {
        trustMonitor_->refresh();
        emitEventLine(std::string(R"({"type":"guest-state","state":"waiting","guestId":1,"desktopLocked":)") +
                      (platform::desktopLocked() ? "true" : "false") + "}");
        mediaSender_->video().setPaused(false);
        startGuestEncoder(false, 0, nullptr, std::nullopt);
        microphone_->probeMicrophoneOnConnect();
    }
    reportHelloOutcome(datagram.source, admitted ? "accepted" : "pending");
}

// --- round trip and reliable input -----------------------------------------------------------

void ZVHostApplication::sendGuestPing() {
    std::optional<uint64_t> counter;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        if (guestConnected_) counter = guestRTT_.nextPing(platform::uptimeNanoseconds());
    }
    if (!counter) return;
    uint8_t payload[8];
    storeLE64(payload, *counter);
    try {
        transport_->sendPathProbes(ZVByteView(payload, 8));
    } catch (const ZVWireError&) {
    }
}

void ZVHostApplication::handlePong(ZVByteView payload) {
    if (payload.size() != 8) return;
    uint64_t counter = loadLE64(payload.data());
    std::lock_guard<std::mutex> guard(stateLock_);
    if (!guestConnected_ || !guestRTT_.acceptEcho(counter, platform::uptimeNanoseconds())) return;
    lastMeasuredRTTMilliseconds_ = guestRTT_.latestMs;
    mediaSender_->video().updateDirectPacing(guestRTT_.smoothedMs);
    if (encoder_) {
        auto positive = [](double value) { return std::isfinite(value) && value > 0 ? value : 0.0; };
        std::lock_guard<std::mutex> encoderGuard(encoder_->lock());
        encoder_->keyframeStateLocked().smoothedRTTMs = positive(guestRTT_.smoothedMs);
        encoder_->keyframeStateLocked().requestRTTMs = positive(std::max(guestRTT_.smoothedMs, guestRTT_.latestMs));
    }
}

void ZVHostApplication::handleReliableInput(ZVByteView payload) {
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        if (!guestConnected_) return;
    }
    if (payload.size() != ZVReliableInputReceiver::kPayloadBytes) return;
    for (const auto& record : reliableInput_->accept(payload)) {
        if (!handleGuestInputRecord(ZVByteView(record.data(), record.size()))) continue;
        if (record[0] == 1) emitEventLine(R"({"type":"input-injected","kind":"keyboard"})");
        if (record[0] == 2) emitEventLine(R"({"type":"input-injected","kind":"mouse-button"})");
    }
}

// --- media pressure and liveness -------------------------------------------------------------

void ZVHostApplication::sampleMediaPressure(uint64_t now) {
    uint64_t silence = 0;
    double rtt;
    std::shared_ptr<ZVScreenEncoder> encoder;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        if (!guestConnected_) return;
        if (now >= lastPressureAuthenticatedPacket_) {
            silence = std::min<uint64_t>((now - lastPressureAuthenticatedPacket_) / 1'000'000, 0xFFFFFFFFu);
        }
        rtt = lastMeasuredRTTMilliseconds_;
        encoder = encoder_;
    }
    ZVMediaPressureSample sample;
    if (encoder) {
        sample.mediaQueue = encoder->hasPendingFrame() ? 1 : 0;
        sample.networkQueue = uint32_t(std::max(encoder->pendingNetworkFrames(), 0));
        emitEventLine(ZVAudioStreamHealth::eventLine(encoder->audioHealth()));
    }
    sample.now = now / 1'000'000;
    sample.mediaActive = true;
    sample.pingRTTMilliseconds = rtt;
    sample.heartbeatAgeMilliseconds = uint32_t(silence);
    auto reading = mediaPressure()->update(sample);
    auto channel = fileChannel();
    auto settings = channel->bulkSettings();
    uint64_t queued = reading.reliableQueueDepth != 0 ? channel->statistics().queuedBytes : 0;
    emitEventLine(ZVReliableDataChannel::qosEventLine(settings.fragmentWindow, settings.mediaActive, settings.paused,
                                                      settings.reason, queued));
}

void ZVHostApplication::checkGuestLiveness() {
    std::optional<uint64_t> inactive;
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        if (!guestConnected_ || !lastAuthenticatedPacket_) return;
        uint64_t now = platform::uptimeNanoseconds();
        if (now < *lastAuthenticatedPacket_ || now - *lastAuthenticatedPacket_ < kGuestSilenceLimitNanoseconds) return;
        inactive = (now - *lastAuthenticatedPacket_) / 1'000'000;
        generation = guestGeneration_;
    }
    endGuestSession("media-network-timeout", true, generation, inactive);
}

// --- the end of a guest session --------------------------------------------------------------

void ZVHostApplication::endGuestSession(std::string_view reason, bool notifyPeer,
                                        std::optional<uint64_t> expectedGeneration,
                                        std::optional<uint64_t> inactiveMilliseconds) {
    auto scheduler = files_.requestScheduler();
    std::unique_lock<std::mutex> lease(scheduler->deliveryLease());
    std::string event;
    bool wasConnected;
    uint64_t clipboardConfiguration;
    uint64_t session;
    std::shared_ptr<ZVScreenEncoder> oldEncoder;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        if (expectedGeneration &&
            !(*expectedGeneration != 0 && lastAuthenticatedPacket_ && guestGeneration_ == *expectedGeneration)) {
            return;  // a newer guest was admitted meanwhile, or this one already ended
        }
        bool timeout = reason == "media-network-timeout";
        if (timeout && !inactiveMilliseconds) return;
        event = R"({"type":"guest-state","state":"disconnected","guestId":1,"reason":)" + jsonStringLiteral(reason);
        if (timeout) event += ",\"inactiveMs\":" + std::to_string(*inactiveMilliseconds);
        event += "}";

        wasConnected = guestConnected_;
        clipboardConfiguration = clipboardConfiguration_;
        session = inputSession_;
        guestConnected_ = false;
        mediaSender_->stopVideoWorker(false);
        // The next controller gets parity only once it announces it understands it.
        mediaSender_->video().setParityLoss(0);
        videoPaused_ = false;
        videoPauseSequence_ = 0;
        guestAnnouncedRepair_ = false;
        settingsRestartPending_ = false;
        guestRTT_.reset();
        lastMeasuredRTTMilliseconds_ = 0;
        lastAuthenticatedPacket_.reset();
        oldEncoder = std::move(encoder_);
        encoder_.reset();
        if (captureRetryWorkItem_) {
            captureRetryWorkItem_->store(true);
            captureRetryWorkItem_.reset();
        }
        startedTelemetry_.reset();
        selectedAutoCodec_.reset();
        if (oldEncoder) {
            // Behind any transition still running, so a start under way is stopped after it.
            mediaTransitionQueue_->async([oldEncoder] { oldEncoder->stop(); });
        }
    }
    scheduler->reset(true, lease);
    // Live transfers are parked in the journal until the next guest is admitted.
    auto fileBridge = files_.fileBridge();
    fileBridge->transferExecutor()->deactivate(fileBridge->disconnectWork());
    mediaPressure()->reset();
    fileChannel()->reset();
    lease.unlock();
    // Deliveries already queued finish before the session's end goes on.
    scheduler->deliveryQueue()->sync([] {});

    // Behind any activation still queued, so the end of the session is the last word.
    clipboardExchange_->deactivateLater(clipboardConfiguration);
    microphone_->guestLeft();

    // Whatever the guest held is let go at every end of its session, whatever ends it.
    releaseGuestInput(session);
    if (!oldEncoder && !wasConnected) return;
    if (notifyPeer) sendDisconnect(reason);
    reliableInput_->reset();
    emitEventLine(event);
}

void ZVHostApplication::sendDisconnect(std::string_view reason) {
    std::string_view cut = reason.substr(0, 64);
    ZVByteView payload(reinterpret_cast<const uint8_t*>(cut.data()), cut.size());
    for (int copy = 0; copy < kDisconnectCopies; ++copy) sendQuietly(*transport_, ZVPacketType::disconnect, payload);
}

}  // namespace corvessa
