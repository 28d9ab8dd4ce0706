#pragma once
// The host program's application object: one per process, built from the launch arguments,
// started once, steered by the parent's command lines and stopped by SIGTERM or SIGINT.
//
// Lock order: the file scheduler's delivery lease, then stateLock_, then the transport's locks;
// the feature gate's lock is held while the transport is configured for a new peer. No event or
// diagnostic line is written and no guest session is ended while stateLock_ is held.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/ZVDesktopSessionFeatureGate.h"
#include "session/ZVHotkeyBinding.h"
#include "session/ZVStreamSettingsKey.h"
#include "files/clipboard/ZVClipboardExchange.h"
#include "files/clipboard/ZVMacClipboardSync.h"
#include "host/app/ZVAccessibilityTrustMonitor.h"
#include "host/app/ZVHostCommandParsers.h"
#include "host/app/ZVHostControlText.h"
#include "host/app/ZVHostDiagnostics.h"
#include "host/app/ZVHostGuestRTT.h"
#include "host/app/ZVHostLaunchArguments.h"
#include "host/input/ZVHostLocalDisconnectKeyTap.h"
#include "host/app/ZVHostNatPunching.h"
#include "host/app/ZVHostPermissionCommandLine.h"
#include "host/app/ZVReliableInputReceiver.h"
#include "host/input/ZVCursorShapeMonitor.h"
#include "host/input/ZVHostPointerReporter.h"
#include "host/input/ZVInputInjector.h"
#include "host/files/ZVHostDropDelivery.h"
#include "host/files/ZVHostFileServices.h"
#include "host/files/ZVMacDragSelectionMonitor.h"
#include "host/files/ZVMacNativeDrop.h"
#include "host/media/ZVMediaSender.h"
#include "host/media/ZVGuestMicrophone.h"
#include "host/media/ZVScreenEncoder.h"
#include "peerlink/ZVAcknowledgementBatch.h"
#include "peerlink/ZVMediaPressureEndpoint.h"
#include "peerlink/ZVReliableDataChannel.h"
#include "peerlink/ZVSecureDatagramTransport.h"
#include "peerlink/ZVUserDataChannel.h"
#include "platform/DispatchQueue.h"
#include "platform/SignalSource.h"

namespace corvessa::platform {
class X11DropElementProvider;
}

namespace corvessa {

class ZVHostApplication : public std::enable_shared_from_this<ZVHostApplication> {
public:
    // Parent command lines longer than this are dropped whole.
    static constexpr size_t commandLineLimit = 65536;
    // How long shutdown waits for pending file work before it stops anyway.
    static constexpr std::chrono::seconds shutdownFileWorkLimit{5};
    // How long the guest's mode and stream-settings requests settle before the encoder restarts.
    static constexpr std::chrono::milliseconds kRestartSettle{100};

    // Throws ZVWireError: invalidArgument without a session identifier, or the socket's error.
    static std::shared_ptr<ZVHostApplication> create(const std::vector<std::string>& arguments);
    ~ZVHostApplication();

    void start();
    void reportHostRuntime();
    void reportMediaListener();
    // One parent command line, without its line end (control queue).
    void handleCommandLine(std::string_view line);
    void shutdownOnSignal();

    std::shared_ptr<ZVReliableDataChannel> fileChannel();
    // One step of "ZV_PUNCH" bursts and candidate-port batches; the receive loop calls it on
    // every pass while a peer is configured.
    void punchTick();
    void candidatePunchTick();
    std::shared_ptr<ZVMediaPressureEndpoint> mediaPressure();

private:
    explicit ZVHostApplication(const ZVHostLaunchArguments& launch);

    void installTerminationSignalHandlers();
    void startCommandReader();
    void runCommandReader();
    void forwardReceiveRejection(uint8_t type, ZVIPv4Endpoint source, ZVReceiveRejection rejection);
    void reportHelloOutcome(const std::optional<ZVIPv4Endpoint>& source, std::string_view outcome);

    void handleMediaAlign(const ZVCommandWords& words);
    void handleNativePath(const ZVCommandWords& words);
    void handlePeer(const ZVHostPeerCommand& command);
    bool applyPeerConfiguration(const ZVHostPeerCommand& command);
    bool peerConfigurationIsUsable(const ZVHostPeerCommand& command) const;
    void handlePunch(const std::optional<ZVHostPunchCommand>& command);
    void handleRangePunch(const ZVHostNatPunchCommand& command);
    void handleLocalDisconnectKey(const ZVLocalDisconnectKeyCommand& command);
    void handleProbe(const ZVHostProbeCommand& command);
    void handleKickAll();
    // --- guest session (receive queue unless noted) ---
    void startReceiveLoop();
    void runReceiveLoop();
    // Acknowledgements of reliable data go into the loop's batch, sent when it has handled what it
    // read ahead.
    void handleDatagram(const ZVReceivedDatagram& datagram, ZVAcknowledgementBatch& acknowledgements);
    void noteAuthenticatedPacket();
    void handleHello(const ZVReceivedDatagram& datagram);
    void handleReliableInput(ZVByteView payload);
    void handlePong(ZVByteView payload);
    void sendGuestPing();
    void sampleMediaPressure(uint64_t nowNanoseconds);
    void checkGuestLiveness();
    // One input record of the guest, injected as the host's own input: whether an event went out.
    bool handleGuestInputRecord(ZVByteView record);
    // Releases what the injector holds for that guest session and hands it the next one.
    void releaseGuestInput(uint64_t endedSession, std::optional<uint64_t> nextSession = std::nullopt);
    std::unique_ptr<ZVInputInjector> makeInputInjector();
    // The 50 ms pointer report to the guest (main queue).
    void startCursorShapeTimer();
    void reportHostPointer();
    // Any thread. With an expected generation the end applies only to that guest.
    void endGuestSession(std::string_view reason, bool notifyPeer, std::optional<uint64_t> expectedGeneration = {},
                         std::optional<uint64_t> inactiveMilliseconds = {});
    void sendDisconnect(std::string_view reason);

    // --- control messages ---
    void handleGuestMessage(uint32_t kind, const std::string& text);
    void handleResolutionRequest(const std::string& text);
    void handleStreamSettingsRequest(const std::string& text);
    void handleDisplayRequest();
    void handleVideoPauseRequest(const std::string& text);
    std::optional<ZVHostDisplayDescriptor> currentDisplayDescriptor();
    int64_t displayLimitedRate(int64_t rate);

    // --- guest encoder ---
    struct EncoderStartNotes {
        bool restart = false;
        int64_t retry = 0;
        int64_t soundRetry = 0;  // above 0 while system sound that stopped is looked for again
        uint64_t generation = 0;
        ZVStreamSettingsKey answer;
    };
    void startGuestEncoder(bool restart, int64_t retry, const std::shared_ptr<ZVScreenEncoder>& expectedEncoder,
                           std::optional<uint64_t> expectedGeneration, int64_t soundRetry = 0);
    void runEncoderTransition(const std::shared_ptr<ZVScreenEncoder>& encoder, const EncoderStartNotes& notes);
    bool encoderIsCurrentLocked(const std::shared_ptr<ZVScreenEncoder>& encoder, uint64_t generation) const;
    bool adoptCaptureRetry(const std::shared_ptr<std::atomic<bool>>& workItem,
                           const std::shared_ptr<ZVScreenEncoder>& failedEncoder, uint64_t generation);
    // Restarts the encoder for the guest's new mode or stream settings once they settled and the
    // keyframe gate lets the new encoder's first keyframe through; only the last of quick
    // requests restarts, with the settings as they are then.
    void scheduleEncoderRestart(uint32_t restartGeneration, std::chrono::milliseconds delay = kRestartSettle,
                                bool gateWaited = false);
    int64_t codecChoiceLocked() const;

public:
    // Control messages to the guest (any thread): kind 32 is re-keyed to the granted frame rate,
    // kinds 34 and 39 go out only with the microphone feature.
    void sendGuestMessage(uint32_t kind, std::string_view text);

private:
    void finishShutdown();
    void buildGuestMicrophone();
    void startDefaultMicrophoneTimer();
    void buildClipboardExchange();
    // The bridge's drop: places a completely received drag at its point and reports it.
    // Places a completed drop's items under the point: none, or why not.
    ZVFileReason dropIncomingFiles(int32_t x, int32_t y, const std::vector<std::string>& paths);
    // Before a drop's data: why items of these names could not be placed under the point, or
    // none when they could or that is only known at the placement.
    ZVFileReason checkIncomingDrop(int32_t x, int32_t y, const std::vector<std::string>& names);
    // The picture the controller's drop points are in, read under the state lock.
    ZVHostDropPicture dropPicture();
    // Built on first use; the caller holds nativeDropLock_.
    ZVMacNativeDrop& nativeDropLocked();
    void startClipboardTimer();
    // The drag-pasteboard watch (ZVHostDragSelection.cpp): a main-queue timer every 50 ms that
    // polls while a guest is connected; the monitor is built on first use.
    void startDragSelectionTimer();
    void pollDragSelection();
    ZVMacDragSelectionMonitor& dragSelectionMonitor();
    bool publishDragSelection(const std::vector<std::string>& paths, const std::function<bool()>& stillCurrent);

    // Fixed at construction.
    const ZVHostLaunchArguments launch_;
    std::shared_ptr<ZVSecureDatagramTransport> transport_;
    std::shared_ptr<ZVMediaSender> mediaSender_;
    // Audio packet numbers go on across guests.
    std::shared_ptr<ZVHostAudioSequence> audioSequence_ = std::make_shared<ZVHostAudioSequence>();
    std::unique_ptr<ZVUserDataChannel> userData_;
    ZVDesktopSessionFeatureGate featureGate_;
    std::unique_ptr<ZVAccessibilityTrustMonitor> trustMonitor_;
    std::unique_ptr<ZVHostLocalDisconnectKeyTap> localDisconnectKey_;
    std::shared_ptr<platform::EventPoster> eventPoster_;
    std::unique_ptr<ZVInputInjector> input_;
    uint32_t mainDisplayID_ = 0;
    // Main queue: the pointer report's timer and state.
    std::unique_ptr<platform::DispatchTimer> cursorShapeTimer_;
    std::shared_ptr<platform::CursorService> cursorService_;
    std::unique_ptr<ZVCursorShapeMonitor> cursorMonitor_;
    ZVHostPointerReporter pointerReporter_;
    // The guest's microphone: bridge, probes and the default-input lease (built in create).
    std::shared_ptr<ZVGuestMicrophone> microphone_;
    std::unique_ptr<platform::DispatchTimer> defaultMicrophoneTimer_;
    std::shared_ptr<platform::DispatchQueue> receiveQueue_;
    std::shared_ptr<platform::DispatchQueue> controlQueue_;
    std::shared_ptr<platform::DispatchQueue> defaultMicrophoneQueue_;
    std::shared_ptr<platform::DispatchQueue> clipboardQueue_;
    std::shared_ptr<ZVMacClipboardSync> clipboardSync_;
    std::shared_ptr<ZVClipboardExchange> clipboardExchange_;
    // Polls the pasteboard every 250 ms on clipboardQueue_ (each tick does nothing while the
    // sync is inactive).
    std::unique_ptr<platform::DispatchTimer> clipboardTimer_;
    ZVHostFileServices files_;
    std::unique_ptr<platform::DispatchTimer> dragSelectionTimer_;
    std::once_flag dragSelectionMonitorOnce_;
    std::unique_ptr<ZVMacDragSelectionMonitor> dragSelectionMonitor_;
    std::vector<std::unique_ptr<platform::SignalSource>> signalSources_;

    // Only the command reader writes it.
    ZVHotkeyBinding localDisconnectBinding_;

    std::mutex lazyLock_;
    std::shared_ptr<ZVReliableDataChannel> fileChannel_;
    std::shared_ptr<ZVMediaPressureEndpoint> mediaPressure_;
    // Built on the first drop; one drop at a time uses it (its diagnostics describe that drop).
    std::mutex nativeDropLock_;
    std::unique_ptr<ZVMacNativeDrop> nativeDrop_;
    // What lies under a drop point, on a connection of its own opened on the first drop; none:
    // no element anywhere.
    std::shared_ptr<platform::X11DropElementProvider> dropElements_;

    mutable std::mutex stateLock_;
    // Guarded by stateLock_.
    bool running_ = true;
    bool peerConfigured_ = false;
    uint64_t peerConfiguration_ = 0;
    uint64_t clipboardConfiguration_ = 0;
    std::optional<std::string> peerRequestID_;
    uint16_t announcedMediaPort_ = 0;
    bool punchIgnoredLogged_ = false;
    ZVHostPunchSchedule punchSchedule_;
    ZVHostNatPunchState candidatePunch_;
    ZVHostDiagnosticLimiter diagnostics_;
    bool guestConnected_ = false;
    uint64_t receivedPeerConfiguration_ = 0;
    uint64_t guestGeneration_ = 0;                       // never 0 once a guest was admitted
    std::optional<uint64_t> lastAuthenticatedPacket_;    // uptime ns
    uint64_t inputSession_ = 0;
    uint64_t lastPressureAuthenticatedPacket_ = 0;       // uptime ns
    uint64_t lastMediaPressureSample_ = 0;               // uptime ns
    ZVHostGuestRTT guestRTT_;
    double lastMeasuredRTTMilliseconds_ = 0;
    bool videoPaused_ = false;
    uint32_t videoPauseSequence_ = 0;
    // The guest's encoder and its start state.
    std::shared_ptr<ZVScreenEncoder> encoder_;
    std::shared_ptr<std::atomic<bool>> captureRetryWorkItem_;  // set: the retry is cancelled
    uint64_t mediaTelemetryGeneration_ = 0;
    std::optional<ZVRemoteMediaTelemetry> startedTelemetry_;
    // Stream settings: from the launch arguments, changed by the guest's requests.
    int64_t requestedWidth_ = 0;
    int64_t requestedHeight_ = 0;
    int64_t refreshRate_ = 60;
    int64_t encoderFPS_ = 60;
    int64_t bitrateMbps_ = 10;
    ZVVideoCodec codec_ = ZVVideoCodec::h264;
    bool automaticCodec_ = false;
    std::optional<ZVVideoCodec> selectedAutoCodec_;
    bool resolutionChangePending_ = false;
    bool settingsRestartPending_ = false;  // the restart to come answers a stream-settings request
    uint32_t resolutionRestartGeneration_ = 0;
    bool guestAnnouncedRepair_ = false;  // the guest sent a repair report

    // Receive queue (and the session end): the numbered input of the guest.
    std::unique_ptr<ZVReliableInputReceiver> reliableInput_;
    // Encoder starts and stops run one after the other here; retries and restarts wait on the
    // media queue, off the receive queue.
    std::shared_ptr<platform::DispatchQueue> mediaTransitionQueue_;
    std::shared_ptr<platform::DispatchQueue> mediaQueue_;

    std::atomic<bool> stopped_{false};
};

}  // namespace corvessa
