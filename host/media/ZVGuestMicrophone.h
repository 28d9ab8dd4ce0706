#pragma once
// The host's side of the guest's microphone: takes the guest's blocks (numbered packets and
// text blocks), plays them through the bridge into the virtual cable, looks for the cable when
// it is missing (on the first block, on the guest's request, on connect and when the device list
// changes), switches the default input through the default-microphone lease, and tells the
// guest and the parent how it goes. The host application owns one and calls it from its receive
// loop, its 250 ms default-microphone timer and its guest session's start and end.
//
// Lock order: the probe lock, then the bridge's lock, then the sink's lock; the default-
// microphone session controller's lock before its lease's. The status and block locks are taken
// alone. Nothing is sent and no event written while a lock of this object is held.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "session/ZVMicrophoneBridgeStatus.h"
#include "session/ZVMicrophonePacket.h"
#include "common/Bytes.h"
#include "host/media/ZVDefaultMicrophoneSessionController.h"
#include "host/media/ZVMicrophoneBridge.h"
#include "host/media/ZVMicrophoneHostPolicies.h"
#include "peerlink/ZVAudioReorderWindow.h"
#include "platform/AudioDeviceWatch.h"
#include "platform/DispatchQueue.h"

namespace corvessa {

using ZVAudioDeviceListWatch = platform::AudioDeviceWatch;

class ZVGuestMicrophone : public std::enable_shared_from_this<ZVGuestMicrophone> {
public:
    static constexpr uint32_t kStatusKind = 39;
    static constexpr uint64_t kPlayoutReportMilliseconds = 5000;
    static constexpr uint64_t kReorderWaitMilliseconds = 20;
    static constexpr size_t kReorderHeldPackets = 16;
    // Longer losses are filled this far only; the playout trims what it would not need.
    static constexpr uint32_t kConcealedBlocksAtMost = 4;

    // What the host application gives it.
    struct Environment {
        std::function<uint64_t()> now;                // monotonic uptime, ms
        std::function<bool()> running;                // the host has not begun to shut down
        std::function<bool()> microphoneAllowed;      // the session's features grant the microphone
        std::function<bool()> guestConnected;
        // A control message to the guest (kind 39 is dropped without the microphone feature).
        std::function<void(uint32_t kind, const std::string& text)> sendGuestMessage;
        // One datagram of the given type to the guest; send errors are the sender's to drop.
        std::function<void(uint8_t type, ZVByteView payload)> sendDatagram;
        std::function<void(const std::string& json)> emitEvent;
        // The queue of the default-microphone timer; device-list changes are noted there.
        std::shared_ptr<platform::DispatchQueue> queue;
        // Built on first use: the lease over the system's input devices and its journal.
        std::function<std::shared_ptr<ZVDefaultMicrophoneLease>()> makeDefaultMicrophoneLease;
    };

    static std::shared_ptr<ZVGuestMicrophone> create(std::unique_ptr<ZVMicrophoneBridge> bridge, Environment environment);

    // --- receive queue ---
    // A datagram of type 37: played in sequence order once it decodes. A packet that overtook
    // another waits for it up to kReorderWaitMilliseconds; one whose place was played is dropped;
    // a lost one is concealed.
    void takeMicrophonePacket(ZVByteView payload);
    // Control message kind 34: one block as Base64 text; a bad text is reported.
    void takeMicrophoneTextBlock(const std::string& text);
    // Control message kind 39 from the guest: "probe" is answered with the bridge's status.
    void answerStatusRequest(const std::string& text);
    void probeMicrophoneOnConnect();
    // A guest left: the default input goes back, the bridge stops, the probe starts over.
    void guestLeft();

    // --- host start and the 250 ms timer ---
    void recoverDefaultMicrophone();
    void defaultMicrophoneTick();

    // --- the operations behind them ---
    // Only while the session allows the microphone and a guest is connected.
    void playGuestMicrophoneBlock(const ZVMicrophoneBlock& block);
    ZVMicrophoneBridgeStatus microphoneBridgeStatus(const std::optional<std::string>& defaultInputStatus);
    bool probeMicrophoneBridge(ZVMicrophoneProbePolicy::Trigger trigger, const std::string& name);
    void noteAudioDevicesChanged();
    void sendMicrophoneBridgeStatusDatagram(const std::optional<std::string>& defaultInputStatus);
    void sendMicrophoneBridgeStatusIfDue();
    void updateDefaultMicrophone(bool wanted);
    void reportDefaultMicrophoneStatus(ZVDefaultMicrophoneStatus status);
    std::shared_ptr<ZVDefaultMicrophoneSessionController> defaultMicrophoneSession();

    ZVMicrophoneBridge& bridge() { return *bridge_; }
    std::optional<std::string> defaultMicrophonePublicStatus() const;
    ZVMicrophoneProbePolicy probePolicy() const;

private:
    ZVGuestMicrophone(std::unique_ptr<ZVMicrophoneBridge> bridge, Environment environment);
    // Under probeLock_; the event line is given back for the caller to write.
    std::string startMicrophoneDeviceWatchLocked();
    void sendStatusMessage();
    void emit(const std::string& json) const;

    const std::unique_ptr<ZVMicrophoneBridge> bridge_;
    const Environment env_;

    mutable std::mutex probeLock_;
    ZVMicrophoneProbePolicy probe_;
    std::string missingReason_ = "no-virtual-sink";
    std::unique_ptr<ZVAudioDeviceListWatch> deviceWatch_;

    mutable std::mutex statusLock_;
    std::optional<std::string> publicStatus_;
    uint64_t lastStatusAt_ = 0;

    std::mutex blockLock_;
    ZVMicrophoneBridgeStatusPolicy statusPolicy_;
    ZVMicrophoneBridgeSignalWindow signalWindow_;
    uint64_t playoutReportedAt_ = 0;
    uint64_t arrivedAt_ = 0;
    uint64_t arrivalGap_ = 0;
    ZVAudioReorderWindow reorder_{kReorderWaitMilliseconds, kReorderHeldPackets, true};
    ZVMicrophoneBlock lastPacketBlock_;

    std::mutex sessionLock_;
    std::shared_ptr<ZVDefaultMicrophoneLease> lease_;
    std::shared_ptr<ZVDefaultMicrophoneSessionController> session_;
};

}  // namespace corvessa
