// The controller application's microphone: capture for the chosen device while the session's
// features and the host's bridge allow it, the hand-off of captured blocks to the sender and the
// link, the host's answers about its bridge and default input, and the menu's controls.
#include "client/app/ZVClientApplication.h"

#include "client/app/ZVI18n.h"
#include "client/app/ZVControlMessageKinds.h"
#include "client/media/ZVAudioQueueMicrophoneBackend.h"
#include "common/EventLine.h"
#include "peerlink/ZVDatagramFormat.h"
#include "platform/Workspace.h"

namespace corvessa {

namespace {

constexpr size_t kMicrophoneSenderCapacity = 12;

std::string localize(std::string_view key) { return ZVI18n::localizedText(key); }

std::string captureEvent(std::string_view status) {
    return "{\"type\":\"microphone-capture\",\"status\":\"" + std::string(status) + "\",\"backend\":\"coreaudio\"}";
}

}  // namespace

void ZVClientApplication::buildMicrophone(const ZVMicrophoneDeviceCatalog& catalog) {
    microphoneDisplayNames_ = catalog.displayNames();
    microphoneCapture_ = ZVMicrophoneCapture::create(catalog, std::make_shared<ZVAudioQueueMicrophoneBackend>());
    std::weak_ptr<ZVClientApplication> weak = weak_from_this();
    microphoneCapture_->onBlock = [weak](const ZVMicrophoneBlock& block) {
        if (auto self = weak.lock()) self->microphoneSender()->enqueue(block);
    };
    microphoneCapture_->onState = [weak](ZVMicrophoneCaptureState state) { reportMicrophoneState(state, weak); };
    microphoneSequence_ = 1;
    microphoneControls_ = std::make_unique<ZVClientMicrophoneControls>(microphoneDisplayNames_, launch_.peerIsLinux);
}

std::shared_ptr<ZVMicrophoneBlockSender> ZVClientApplication::microphoneSender() {
    std::lock_guard<std::mutex> guard(lazyLock_);
    if (!microphoneSender_) {
        std::weak_ptr<ZVClientApplication> weak = weak_from_this();
        microphoneSender_ = ZVMicrophoneBlockSender::create(kMicrophoneSenderCapacity, [weak](const ZVMicrophoneBlock& block) {
            auto self = weak.lock();
            return self && self->sendMicrophoneBlock(block);
        });
    }
    return microphoneSender_;
}

bool ZVClientApplication::sendMicrophoneBlock(const ZVMicrophoneBlock& block) {
    // Lock order: the feature gate's lock, inside it stateLock_.
    std::lock_guard<std::recursive_mutex> gate(featureGate_.lock());
    if (!featureGate_.features().allows(ZVDesktopSessionFeatures::microphone)) return false;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        if (!accepted_) return false;
    }
    uint32_t sequence = microphoneSequence_.load();
    microphoneSequence_ = nextMicrophoneSequence(sequence);
    auto packet = buildMicrophonePacket(sequence, block);
    if (!packet) return false;
    try {
        transport_->sendDatagram(ZVPacketType::microphonePacket, *packet, ZVSendPathMode::preferred, 0, true);
    } catch (const ZVWireError&) {
        return false;
    }
    return true;
}

void ZVClientApplication::applyMicrophoneSelection() {
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        if (!accepted_ || !running_) return;
    }
    auto& controls = *microphoneControls_;
    if (!featureGate_.allows(ZVDesktopSessionFeatures::microphone)) {
        microphoneCapture_->stop(true);
        controls.probePending = false;
        return;
    }
    const int64_t selection = microphoneSelection_;
    if (selection != 0) {
        if (controls.hostMissing) {
            microphoneCapture_->stop(true);
            controls.probePending = false;
            controls.bridgeMissing = true;
            controls.statusKey = "overlay.microphoneBridgeMissing";
            rebuildMicrophoneMenu();
            emitEventLine(captureEvent("host-missing"));
            return;
        }
        controls.statusKey = "overlay.microphoneConnecting";
    }
    controls.probePending = selection != 0;
    controls.bridgeMissing = false;

    std::weak_ptr<ZVClientApplication> weak = weak_from_this();
    microphoneCapture_->stop(false);
    microphoneCapture_->selection = selection;
    microphoneCapture_->onBlock = [weak](const ZVMicrophoneBlock& block) {
        if (auto self = weak.lock()) self->microphoneSender()->enqueue(block);
    };
    microphoneCapture_->onState = [weak](ZVMicrophoneCaptureState state) { reportMicrophoneState(state, weak); };

    if (selection == 0) {
        reportMicrophoneState(ZVMicrophoneCaptureState::disabled, weak);
        return;
    }
    switch (microphoneCapture_->authorizationStatus()) {
        case ZVMicrophoneAuthorization::authorized:
            microphoneCapture_->start(selection);
            return;
        case ZVMicrophoneAuthorization::notDetermined: {
            reportMicrophoneState(ZVMicrophoneCaptureState::requesting, weak);
            auto mainQueue = mainQueue_;
            microphoneCapture_->requestAuthorization([weak, selection, mainQueue](bool granted) {
                // The answer may come on any thread; the capture is driven from the main queue.
                mainQueue->async([weak, selection, granted] {
                    auto self = weak.lock();
                    if (!self || self->microphoneCapture_->selection != selection) return;
                    if (granted) {
                        self->microphoneCapture_->start(selection);
                    } else {
                        reportMicrophoneState(ZVMicrophoneCaptureState::denied, weak);
                    }
                });
            });
            return;
        }
        default:
            reportMicrophoneState(ZVMicrophoneCaptureState::denied, weak);
            return;
    }
}

void ZVClientApplication::reportMicrophoneState(ZVMicrophoneCaptureState state,
                                                const std::weak_ptr<ZVClientApplication>& weak) {
    auto self = weak.lock();
    if (!self) return;
    self->mainQueue_->async([weak, state] {
        if (auto application = weak.lock()) application->applyMicrophoneCaptureState(state);
    });
}

void ZVClientApplication::applyMicrophoneCaptureState(ZVMicrophoneCaptureState state) {
    microphoneControls_->applyCaptureState(state, microphoneSelection_);
    updateMicrophoneControls();
    emitEventLine(captureEvent(microphoneCaptureStateName(state)));
}

void ZVClientApplication::handleMicrophoneBridgeStatus(const std::string& text) {
    if (!featureGate_.allows(ZVDesktopSessionFeatures::microphone)) return;
    auto outcome =
        microphoneControls_->applyBridgeStatus(text, microphoneCapture_->counters().active, microphoneSelection_);
    if (outcome.stopCapture) microphoneCapture_->stop(true);
    if (outcome.applySelection) applyMicrophoneSelection();
    rebuildMicrophoneMenu();
    if (outcome.event) emitEventLine(*outcome.event);
    if (outcome.defaultInputStatus) applyDefaultMicrophoneStatus(*outcome.defaultInputStatus);
}

void ZVClientApplication::applyDefaultMicrophoneStatus(const std::string& text) {
    std::string event = microphoneControls_->applyDefaultStatus(text);
    updateMicrophoneControls();
    emitEventLine(event);
}

ZVMicrophoneControlsView ZVClientApplication::microphoneControls() const {
    return microphoneControls_->view(featureGate_.features(), microphoneSelection_, localize);
}

void ZVClientApplication::setMicrophoneControlsObserver(std::function<void(const ZVMicrophoneControlsView&)> observer) {
    microphoneControlsObserver_ = std::move(observer);
    updateMicrophoneControls();
}

void ZVClientApplication::rebuildMicrophoneMenu() { updateMicrophoneControls(); }

void ZVClientApplication::updateMicrophoneControls() {
    if (microphoneControlsObserver_) microphoneControlsObserver_(microphoneControls());
}

void ZVClientApplication::selectMicrophoneFromOverlay(size_t position) {
    if (!featureGate_.allows(ZVDesktopSessionFeatures::microphone)) return;
    auto choice = microphoneControls_->choose(position, localize);
    if (choice.openAddress) platform::openWebAddress(*choice.openAddress);
    if (choice.requestProbe) {
        {
            std::lock_guard<std::recursive_mutex> gate(featureGate_.lock());
            if (featureGate_.features().allows(ZVDesktopSessionFeatures::microphone)) {
                userData_->sendText(kMicrophoneStatusKind, "probe");
            }
        }
        emitEventLine(R"({"type":"microphone-bridge","status":"probe-requested"})");
    }
    if (choice.selection) {
        microphoneSelection_ = *choice.selection;
        applyMicrophoneSelection();
        updateMicrophoneControls();
        // The parent keeps the chosen microphone with the rest of the stream settings.
        emitSessionSettings(true);
        return;
    }
    if (choice.applySelection) applyMicrophoneSelection();
    rebuildMicrophoneMenu();
}

void ZVClientApplication::reportMicrophoneCapture() {
    auto counters = microphoneCapture_->counters();
    if (!counters.active) return;
    auto sender = microphoneSender()->counters();
    emitEventLine("{\"type\":\"microphone-capture\",\"status\":\"capturing\",\"backend\":\"coreaudio\",\"blocks\":" +
                  std::to_string(counters.blocks) + ",\"sent\":" + std::to_string(sender.sent) +
                  ",\"queued\":" + std::to_string(sender.pending) + ",\"dropped\":" + std::to_string(sender.dropped) +
                  ",\"failed\":" + std::to_string(sender.failed) +
                  ",\"formatFailures\":" + std::to_string(counters.formatFailures) + "}");
}

void ZVClientApplication::stopMicrophone() {
    // Teardown runs on the main queue: the report is applied here, so that it is written before
    // "disconnected", the session's last line.
    microphoneCapture_->stop(false);
    applyMicrophoneCaptureState(ZVMicrophoneCaptureState::disabled);
    std::shared_ptr<ZVMicrophoneBlockSender> sender;
    {
        std::lock_guard<std::mutex> guard(lazyLock_);
        sender = microphoneSender_;
    }
    if (sender) sender->stop();
    microphoneSequence_ = 1;
}

}  // namespace corvessa
