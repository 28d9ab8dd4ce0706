#include "host/media/ZVGuestMicrophone.h"

#include <algorithm>

#include "common/EventLine.h"
#include "common/LittleEndian.h"
#include "peerlink/ZVDatagramFormat.h"

namespace corvessa {

namespace {

using Trigger = ZVMicrophoneProbePolicy::Trigger;
using ProbeState = ZVMicrophoneProbePolicy::State;

std::string withoutBars(std::string text) {
    for (char& c : text) {
        if (c == '|') c = ' ';
    }
    return text;
}

uint64_t since(uint64_t now, uint64_t then) { return now >= then ? now - then : 0; }

}  // namespace

std::shared_ptr<ZVGuestMicrophone> ZVGuestMicrophone::create(std::unique_ptr<ZVMicrophoneBridge> bridge,
                                                             Environment environment) {
    return std::shared_ptr<ZVGuestMicrophone>(new ZVGuestMicrophone(std::move(bridge), std::move(environment)));
}

ZVGuestMicrophone::ZVGuestMicrophone(std::unique_ptr<ZVMicrophoneBridge> bridge, Environment environment)
    : bridge_(std::move(bridge)), env_(std::move(environment)) {}

void ZVGuestMicrophone::emit(const std::string& json) const {
    if (env_.emitEvent) env_.emitEvent(json);
}

// --- the guest's blocks ------------------------------------------------------------------------

void ZVGuestMicrophone::takeMicrophonePacket(ZVByteView payload) {
    auto packet = decodeMicrophonePacket(payload);
    if (!packet) return;
    // The blocks due now, lost ones filled in, chosen under the lock and played after it.
    std::vector<ZVMicrophoneBlock> due;
    {
        std::lock_guard<std::mutex> guard(blockLock_);
        for (auto& released : reorder_.take(packet->sequence, payload, env_.now())) {
            for (uint32_t i = 0; i < std::min(released.missingBefore, kConcealedBlocksAtMost); ++i) {
                due.push_back(concealedMicrophoneBlock(lastPacketBlock_, i));
            }
            lastPacketBlock_ = decodeMicrophonePacket(released.payload)->samples;
            due.push_back(lastPacketBlock_);
        }
    }
    for (const auto& block : due) playGuestMicrophoneBlock(block);
}

void ZVGuestMicrophone::takeMicrophoneTextBlock(const std::string& text) {
    auto block = decodeMicrophoneTextBlock(text);
    if (!block) {
        emit(R"({"type":"host-diagnostic","error":"microphone_packet_invalid"})");
        return;
    }
    playGuestMicrophoneBlock(*block);
}

void ZVGuestMicrophone::playGuestMicrophoneBlock(const ZVMicrophoneBlock& block) {
    if (!env_.microphoneAllowed()) return;
    // A block still on its way when the guest's session ended must not start the bridge again
    // or take the default input back to the cable.
    if (!env_.guestConnected()) return;
    const uint64_t now = env_.now();
    {
        std::lock_guard<std::mutex> guard(blockLock_);
        if (arrivedAt_ != 0) arrivalGap_ = std::max(arrivalGap_, since(now, arrivedAt_));
        arrivedAt_ = now;
    }
    if (!bridge_->ready()) probeMicrophoneBridge(Trigger::audio, "audio");
    if (bridge_->ready()) {
        if (bridge_->push(block)) {
            {
                std::lock_guard<std::mutex> guard(blockLock_);
                signalWindow_.record(block);
            }
            reportDefaultMicrophoneStatus(defaultMicrophoneSession()->noteMicrophoneActivity(now, true));
        } else {
            emit(R"({"type":"microphone-bridge","status":"overrun","backend":"coreaudio-vb-cable"})");
        }
    }

    std::optional<ZVMicrophoneBridgeSignalWindow> window;
    {
        std::lock_guard<std::mutex> guard(blockLock_);
        if (statusPolicy_.takeDue(now)) {
            window = signalWindow_;
            signalWindow_ = {};
        }
    }
    if (window) {
        auto status = microphoneBridgeStatus(defaultMicrophonePublicStatus());
        if (env_.sendGuestMessage) env_.sendGuestMessage(kStatusKind, ZVMicrophoneBridgeStatus::reportKey(status));
        emit("{\"type\":\"microphone-bridge\",\"status\":\"" + std::string(status.ready ? "ready" : "unavailable") +
             "\",\"backend\":" + jsonStringLiteral(status.backend) +
             ",\"device\":" + jsonStringLiteral(withoutBars(status.device)) +
             ",\"reason\":" + jsonStringLiteral(status.missingReason.value_or("")) +
             ",\"blocks\":" + std::to_string(window->blocks) + ",\"peakPCM16\":" + std::to_string(window->peakPCM16) +
             "}");
    }

    if (!bridge_->ready()) return;
    std::optional<uint64_t> gap;
    {
        std::lock_guard<std::mutex> guard(blockLock_);
        if (since(now, playoutReportedAt_) >= kPlayoutReportMilliseconds) {
            gap = arrivalGap_;
        }
    }
    if (!gap) return;
    auto stats = bridge_->playoutStats();
    if (!stats) return;
    {
        std::lock_guard<std::mutex> guard(blockLock_);
        playoutReportedAt_ = now;
        arrivalGap_ = 0;
    }
    emit("{\"type\":\"microphone-playout\",\"queuedMs\":" + std::to_string(stats->queuedSamples / 48) +
         ",\"targetMs\":" + std::to_string(stats->targetSamples / 48) +
         ",\"underruns\":" + std::to_string(stats->underruns) +
         ",\"trimmedMs\":" + std::to_string(stats->trimmedSamples / 48) +
         ",\"overflowMs\":" + std::to_string(stats->overflowSamples / 48) + ",\"arrivalGapMs\":" + std::to_string(*gap) +
         "}");
}

// --- the bridge's status -------------------------------------------------------------------------

ZVMicrophoneBridgeStatus ZVGuestMicrophone::microphoneBridgeStatus(const std::optional<std::string>& defaultInputStatus) {
    auto state = bridge_->state();
    ZVMicrophoneBridgeStatus status;
    status.ready = state.ready;
    status.backend = state.backend;
    status.device = state.device;
    status.defaultInputStatus = defaultInputStatus;
    if (!state.ready) {
        std::lock_guard<std::mutex> guard(probeLock_);
        if (probe_.state == ProbeState::missing) status.missingReason = missingReason_;
    }
    return status;
}

void ZVGuestMicrophone::sendStatusMessage() {
    if (!env_.sendGuestMessage) return;
    env_.sendGuestMessage(kStatusKind,
                          ZVMicrophoneBridgeStatus::reportKey(microphoneBridgeStatus(defaultMicrophonePublicStatus())));
}

void ZVGuestMicrophone::answerStatusRequest(const std::string& text) {
    if (text != "probe" || !env_.microphoneAllowed()) return;
    if (!bridge_->ready()) probeMicrophoneBridge(Trigger::request, "request");
    sendStatusMessage();
}

void ZVGuestMicrophone::sendMicrophoneBridgeStatusDatagram(const std::optional<std::string>& defaultInputStatus) {
    std::string text = ZVMicrophoneBridgeStatus::reportKey(microphoneBridgeStatus(defaultInputStatus));
    const size_t length = text.size() + 1;  // with its zero byte
    if (length >= 65536 || !env_.sendDatagram) return;
    ZVBytes payload;
    appendLE32(payload, kStatusKind);
    appendLE16(payload, uint16_t(length));
    payload.insert(payload.end(), text.begin(), text.end());
    payload.push_back(0);
    env_.sendDatagram(ZVPacketType::hostUserDataText, payload);
}

void ZVGuestMicrophone::sendMicrophoneBridgeStatusIfDue() {
    std::optional<std::string> text;
    {
        std::lock_guard<std::mutex> guard(statusLock_);
        const uint64_t now = env_.now();
        if (publicStatus_ && since(now, lastStatusAt_) > 999) {
            lastStatusAt_ = now;
            text = publicStatus_;
        }
    }
    if (text && env_.microphoneAllowed()) sendMicrophoneBridgeStatusDatagram(text);
}

std::optional<std::string> ZVGuestMicrophone::defaultMicrophonePublicStatus() const {
    std::lock_guard<std::mutex> guard(statusLock_);
    return publicStatus_;
}

// --- looking for the cable -----------------------------------------------------------------------

ZVMicrophoneProbePolicy ZVGuestMicrophone::probePolicy() const {
    std::lock_guard<std::mutex> guard(probeLock_);
    return probe_;
}

bool ZVGuestMicrophone::probeMicrophoneBridge(Trigger trigger, const std::string& name) {
    std::string watchEvent;
    std::string reason;
    bool ready;
    {
        // Held across the bridge's stop and start and the watch's creation: probes never overlap.
        std::lock_guard<std::mutex> guard(probeLock_);
        const uint64_t now = env_.now();
        if (!ZVMicrophoneProbePolicy::shouldProbe(probe_, trigger, now)) return false;
        bridge_->stop();
        ready = bridge_->start().ready;
        probe_.state = ready ? ProbeState::ready : ProbeState::missing;
        probe_.lastProbeAt = now;
        probe_.probed = true;
        probe_.devicesChanged = false;
        if (!ready) {
            missingReason_ = bridge_->missingReason();
            watchEvent = startMicrophoneDeviceWatchLocked();
            reason = missingReason_;
        }
    }
    if (!watchEvent.empty()) emit(watchEvent);
    emit("{\"type\":\"microphone-probe\",\"trigger\":" + jsonStringLiteral(name) + ",\"status\":\"" +
         (ready ? "ready" : "missing") + "\",\"reason\":" + jsonStringLiteral(reason) + "}");
    return true;
}

void ZVGuestMicrophone::probeMicrophoneOnConnect() {
    if (!env_.microphoneAllowed()) return;
    std::string watchEvent;
    std::optional<bool> found;
    bool missing;
    {
        std::lock_guard<std::mutex> guard(probeLock_);
        const uint64_t now = env_.now();
        bool guarded = probe_.probed && since(now, probe_.lastProbeAt) < ZVMicrophoneProbePolicy::kGuardMilliseconds;
        if (probe_.state == ProbeState::unknown && !guarded) {
            // Only looked for: the sink starts with the first block.
            found = findVirtualCableDevice(bridge_->listDevices()).has_value();
            if (!*found) {
                missingReason_ = "no-virtual-sink";
                probe_.state = ProbeState::missing;
                probe_.lastProbeAt = now;
                probe_.probed = true;
                probe_.devicesChanged = false;
                watchEvent = startMicrophoneDeviceWatchLocked();
            }
        }
        missing = probe_.state == ProbeState::missing;
    }
    if (!watchEvent.empty()) emit(watchEvent);
    if (found) {
        emit(std::string(R"({"type":"microphone-probe","trigger":"connect","status":")") +
             (*found ? "found" : "missing") + "\"}");
    }
    if (missing) sendStatusMessage();
}

std::string ZVGuestMicrophone::startMicrophoneDeviceWatchLocked() {
    if (deviceWatch_) return "";
    std::weak_ptr<ZVGuestMicrophone> weak = weak_from_this();
    deviceWatch_ = ZVAudioDeviceListWatch::start(env_.queue, [weak] {
        if (auto self = weak.lock()) self->noteAudioDevicesChanged();
    });
    probe_.watchingDevices = deviceWatch_ != nullptr;
    return std::string(R"({"type":"microphone-device-watch","status":")") +
           (deviceWatch_ ? "watching" : "unavailable") + "\"}";
}

void ZVGuestMicrophone::noteAudioDevicesChanged() {
    std::lock_guard<std::mutex> guard(probeLock_);
    probe_.devicesChanged = true;
}

// --- the timer ---------------------------------------------------------------------------------

void ZVGuestMicrophone::defaultMicrophoneTick() {
    if (env_.running && !env_.running()) return;
    if (env_.microphoneAllowed()) {
        bool changed;
        {
            std::lock_guard<std::mutex> guard(probeLock_);
            changed = probe_.devicesChanged;
        }
        bool probed = probeMicrophoneBridge(Trigger::tick, changed ? "device-change" : "backoff");
        if (probed && bridge_->ready() && env_.guestConnected()) sendStatusMessage();
    }
    if (defaultMicrophoneSession()->lifecycle().active) updateDefaultMicrophone(true);
    sendMicrophoneBridgeStatusIfDue();
}

// --- the default input -------------------------------------------------------------------------

std::shared_ptr<ZVDefaultMicrophoneSessionController> ZVGuestMicrophone::defaultMicrophoneSession() {
    std::lock_guard<std::mutex> guard(sessionLock_);
    if (!session_) {
        lease_ = env_.makeDefaultMicrophoneLease();
        session_ = std::make_shared<ZVDefaultMicrophoneSessionController>(lease_);
    }
    return session_;
}

void ZVGuestMicrophone::recoverDefaultMicrophone() {
    auto session = defaultMicrophoneSession();
    std::shared_ptr<ZVDefaultMicrophoneLease> lease;
    {
        std::lock_guard<std::mutex> guard(sessionLock_);
        lease = lease_;
    }
    auto status = lease->recover();
    // A lease that cannot be given back now is held by the lifecycle: a later release does.
    if (status == ZVDefaultMicrophoneStatus::failed && lease->hasOutstandingLease()) {
        session->adoptOutstandingLease(true);
    }
    reportDefaultMicrophoneStatus(status);
}

void ZVGuestMicrophone::updateDefaultMicrophone(bool wanted) {
    bool asked = wanted && env_.guestConnected();
    auto status = defaultMicrophoneSession()->update(env_.now(), asked, bridge_->ready());
    reportDefaultMicrophoneStatus(status);
}

void ZVGuestMicrophone::reportDefaultMicrophoneStatus(ZVDefaultMicrophoneStatus status) {
    auto text = defaultMicrophonePublicText(status);
    if (!text) return;
    {
        std::lock_guard<std::mutex> guard(statusLock_);
        publicStatus_ = text;
        lastStatusAt_ = env_.now();
    }
    // The guest sees the new status at once.
    if (env_.microphoneAllowed()) sendMicrophoneBridgeStatusDatagram(text);
    emit("{\"type\":\"microphone-default\",\"status\":\"" + *text + "\"}");
}

// --- the guest's end -----------------------------------------------------------------------------

void ZVGuestMicrophone::guestLeft() {
    updateDefaultMicrophone(false);
    defaultMicrophoneSession()->clearIfIdle();
    bridge_->stop();
    {
        std::lock_guard<std::mutex> guard(probeLock_);
        bool watching = probe_.watchingDevices;  // the watch stays for the life of the process
        probe_ = ZVMicrophoneProbePolicy{};
        probe_.watchingDevices = watching;
        missingReason_ = "no-virtual-sink";
    }
    std::lock_guard<std::mutex> guard(blockLock_);
    statusPolicy_.lastSentMilliseconds.reset();
    signalWindow_ = {};
    reorder_.reset();
    lastPacketBlock_.clear();
    arrivedAt_ = 0;
    arrivalGap_ = 0;
}

}  // namespace corvessa
