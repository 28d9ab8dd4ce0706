#pragma once
// The controller program's one long-lived object: it owns the peer link and its channels, the
// media objects, the session window, the queues and timers and the session state; it starts the
// session, takes the parent's command lines and ends through its one disconnect routine.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/app/ZVClientLaunchArguments.h"
#include "client/app/ZVClientMicrophoneControls.h"
#include "client/app/ZVClientWindowDelegate.h"
#include "client/app/ZVConnectingCardView.h"
#include "client/app/ZVDeferredResource.h"
#include "client/app/ZVMediaLinkWatchdog.h"
#include "client/app/ZVOverlayNotice.h"
#include "client/app/ZVOverlayToolbar.h"
#include "client/app/ZVSessionRootView.h"
#include "client/app/ZVParentCommands.h"
#include "client/app/ZVPumpHelpers.h"
#include "client/app/ZVRequestRepeatTable.h"
#include "client/media/ZVKeyframeRequestGate.h"
#include "client/media/ZVAudioPlayer.h"
#include "session/ZVDesktopSessionFeatureGate.h"
#include "client/media/ZVInputCapture.h"
#include "client/media/ZVMicrophoneBlockSender.h"
#include "client/media/ZVMicrophoneCapture.h"
#include "session/ZVRemoteHostTelemetryState.h"
#include "client/media/ZVStreamPolicy.h"
#include "client/media/ZVVideoDecoder.h"
#include "client/media/ZVVideoPresenter.h"
#include "client/media/ZVVideoSurfaceView.h"
#include "client/panel/ZVMacFilePanel.h"
#include "client/panel/ZVMacFilePanelWindow.h"
#include "files/clipboard/ZVClipboardExchange.h"
#include "files/clipboard/ZVMacRemoteSessionDragSource.h"
#include "files/clipboard/ZVMacClipboardSync.h"
#include "files/transfer/ZVFileChannelHooks.h"
#include "files/transfer/ZVMacFileBridge.h"
#include "files/transfer/ZVMacFileRequestDispatcher.h"
#include "peerlink/ZVAcknowledgementBatch.h"
#include "peerlink/ZVMediaPressureEndpoint.h"
#include "peerlink/ZVMediaReceiver.h"
#include "session/ZVVideoRepairReport.h"
#include "peerlink/ZVReliableInputSender.h"
#include "peerlink/ZVReliableDataChannel.h"
#include "peerlink/ZVSecureDatagramTransport.h"
#include "peerlink/ZVUserDataChannel.h"
#include "platform/DispatchQueue.h"
#include "platform/NativeWindow.h"
#include "platform/SignalSource.h"
#include "platform/XdndDropTarget.h"
#include "platform/ViewModel.h"

namespace corvessa {

class ZVParentCommandReader;

class ZVClientApplication : public std::enable_shared_from_this<ZVClientApplication> {
public:
    static constexpr uint64_t kNegotiationTimeoutNs = 25'000'000'000ull;
    static constexpr uint64_t kStartupSilenceTimeoutNs = 5'000'000'000ull;
    static constexpr uint64_t kHelloIntervalNs = 250'000'000ull;
    // The pasteboard is examined at most four times a second.
    static constexpr uint64_t kClipboardPollIntervalNs = 250'000'000ull;
    // Teardown waits this long for file work before the process ends anyway.
    static constexpr uint64_t kFileWorkWaitMs = 5000;

    // Builds the whole controller from the launch list, or throws ZVWireError (invalidArgument
    // for a refused argument, or the transport's own error).
    static std::shared_ptr<ZVClientApplication> create(const std::vector<std::string>& arguments);
    ~ZVClientApplication();
    ZVClientApplication(const ZVClientApplication&) = delete;
    ZVClientApplication& operator=(const ZVClientApplication&) = delete;

    // Starts the session: signals, file and clipboard wiring, reader, receive loop, timers,
    // audio player, first hello and "negotiating". Main queue.
    void finishLaunching();
    // Blocks the calling thread until teardown has answered the termination request, then stops
    // the queues. The program's main thread sits here while the session runs.
    void runUntilTerminated();

    // Ends the session; safe from any thread, any number of times: only the first call acts.
    void disconnect(const std::string& reason);
    void sendHello();
    // What the platform's terminate request does: teardown once, the answer follows later.
    void requestTermination();

    // One trimmed line from the parent (the reader calls it on the control queue).
    void handleParentCommand(const std::string& line);

    const std::shared_ptr<ZVSecureDatagramTransport>& transport() const { return transport_; }
    platform::Window& window() { return *window_; }
    bool running() const;

    // The session window (main queue): what the window delegate and the overlay ask for.
    void updatePointerCapture();
    void updateWindowTitle();
    void collapseOverlayPanelAsync();
    void releaseCapturedInput();
    // The window is now on a screen of this many dots per inch.
    void applyLocalDpi(int64_t dpi);
    // The host's pointer mode and, when it leaves relative mode, where its pointer is.
    void applyHostPointer(bool relative, std::optional<std::pair<int64_t, int64_t>> position);
    // Shows or hides the reconnecting notice of the link-status pill.
    void setReconnectingIndicator(bool visible);

    // --- the microphone controls (main queue), for the overlay's microphone menu ---
    // What the menu and its status line show now.
    ZVMicrophoneControlsView microphoneControls() const;
    // The menu's action: the row at this position was chosen.
    void selectMicrophoneFromOverlay(size_t position);
    // Called with the new view whenever the menu is rebuilt or the controls change.
    void setMicrophoneControlsObserver(std::function<void(const ZVMicrophoneControlsView&)> observer);
    // Starts or stops capture for the chosen device, the permission and the host's bridge.
    void applyMicrophoneSelection();
    void rebuildMicrophoneMenu();
    void updateMicrophoneControls();

private:
    ZVClientApplication() = default;
    void construct(const std::vector<std::string>& arguments);

    // Start-up steps.
    void installTerminationSignalHandlers();
    void startLoop(const std::shared_ptr<platform::DispatchQueue>& queue, void (ZVClientApplication::*body)());
    void startPumpTimer();
    void startStreamTimer();
    void readParentCommands();
    void receiveLoop();
    std::shared_ptr<ZVMacFileBridge> fileBridge();
    std::shared_ptr<ZVMacFileRequestDispatcher> fileRequestDispatcher();
    std::shared_ptr<ZVReliableDataChannel> fileChannel();
    // The session's grant, which file messages obey both ways.
    ZVFileGrant fileGrant();
    // One completely received message of the file channel: whether it is delivered.
    bool deliverReliableMessage(uint32_t tag, ZVByteView message);
    std::shared_ptr<ZVMediaPressureEndpoint> mediaPressure();
    std::shared_ptr<ZVMacFilePanel> filePanel();
    // Drags out of the session window (ZVClientApplicationDrags.cpp), main queue only.
    std::shared_ptr<ZVMacRemoteSessionDragSource> remoteSessionDrag();
    void installRemoteSessionDrag();
    void pointerLeftSurface(platform::Point screenPoint);
    // The bridge's drop: a received drag export, staged; any thread.
    bool startLocalDragFromRemote(int32_t x, int32_t y, const std::vector<std::string>& paths);

    // Periodic work.
    void pumpTick();
    void pumpWhileAccepted(uint64_t now, bool hasDecodedFrame);
    void sendPing();
    ZVMetricsSample collectMetricsSample(double networkMs);
    void reportMediaHealth(uint64_t now);
    void sampleStream(uint64_t now);
    // Once a second: announces that this controller understands video parity and reports the
    // fragment loss it measured, from which the host sizes the parity.
    void sendVideoRepairReport(const ZVMediaReceiverCounters& counters);
    void applyStreamSample(const ZVStreamSample& sample, int64_t nowMs);
    void streamTick();
    void applyStreamSettings();
    void applyGuardVerdicts(const std::vector<ZVStreamGuardVerdict>& verdicts);
    void recordStartupStepDown();
    void checkStartupGate();
    // Gives true when the link was given up (the pump tick then ends).
    bool checkMediaLink(uint64_t now);

    // Receive side (receive queue; handleControlMessage runs with receiveStateLock_ held).
    void startLinkGenerationLocked();
    void reportPathAndContactLocked(const ZVReceivedDatagram& datagram);
    void handleControlMessage(const ZVReceivedDatagram& datagram);
    // A "peer-reconfigured" end from the host while this controller is reconnecting.
    bool reconfiguredForThisReconnect(ZVByteView reason);
    // Once the loop has handled every datagram read ahead: sends the reliable data
    // acknowledgements it kept and refills the file channel when acknowledgements came in.
    void finishReadRunLocked();
    ZVAcknowledgementBatch& receiveAcknowledgementsLocked();
    void handleAcceptance();
    void handleDeliveryAcknowledgement(ZVByteView payload);
    void handlePong(ZVByteView payload);
    void handleVideoFragment(const ZVReceivedDatagram& datagram);
    void handleHostMessage(uint8_t kind, const std::string& text);
    void handleStreamSettingsAnswer(const std::string& text);
    void handleHostStatusLine(const std::string& text);
    void handlePointerStatus(const std::string& text);
    void requestKeyframe(const std::string& reason);
    // Main queue: the host's answers to stream requests.
    void handleResolutionStatus(const std::string& text);
    void completeMediaRecovery(uint32_t reconnectMs, uint32_t generation);

    // Video and audio (decoder, presenter and player callbacks, session presentation).
    void showSessionWindow();
    void decoderSessionCreated(ZVVideoCodec codec, bool hardware);
    void decodedFrame(int width, int height);
    void framePresented();
    void scopedFramePresented(const std::optional<ZVVideoFrameScope>& scope);
    void presentSession(const std::optional<std::string>& startupMode);
    void reportStreamPresented(const std::optional<std::string>& requestID, uint32_t sendEpoch, uint64_t presented);
    std::shared_ptr<ZVAudioPlayer> makeAudioPlayer() const;

    // Control requests repeated until answered (any thread).
    void queueRequest(uint32_t kind, const std::string& text, uint64_t version, bool bump);
    void pumpRequestRepeats();

    // Commands.
    void applyLanguageCommand(const std::string& locale);
    void applyConnectingCommand(const ZVConnectingCardMetadata& metadata);
    void applyHotkeysCommand(const std::string& token);
    void handleProbeCommand(const std::string& line);
    void handlePeerObservationCommand(const std::string& line);
    void handlePunchPlanCommand(const std::string& line);
    void handlePunchCommand(const std::string& line);
    void handlePunchPauseCommand(const std::string& line);
    void applyReconnect(const std::string& line);
    void quiesceFileServicesForReconnect();
    void applySettingsCommand(const ZVClientSessionSettings& settings);
    // Under stateLock_: the network command belongs to this session.
    bool ownsNetworkCommandLocked(const std::string& requestID, uint16_t localPort, bool requireNotAccepted) const;

    // Microphone (ZVClientApplicationMicrophone.cpp).
    void buildMicrophone(const ZVMicrophoneDeviceCatalog& catalog);
    static void reportMicrophoneState(ZVMicrophoneCaptureState state, const std::weak_ptr<ZVClientApplication>& weak);
    void applyMicrophoneCaptureState(ZVMicrophoneCaptureState state);
    void handleMicrophoneBridgeStatus(const std::string& text);
    void applyDefaultMicrophoneStatus(const std::string& text);
    std::shared_ptr<ZVMicrophoneBlockSender> microphoneSender();
    bool sendMicrophoneBlock(const ZVMicrophoneBlock& block);
    void reportMicrophoneCapture();
    void stopMicrophone();

    // Teardown.
    void finishDisconnect(const std::string& reason, bool userReason);
    void finishSessionSettings(bool userReason);
    void tearDown();
    void answerTermination();

    // The session window and its overlay (main queue).
    void buildSessionWindow(double sourceWidth, double sourceHeight);
    void configureOverlayControls();
    void updateStreamControls(bool force);
    void setGuestSectionVisible(bool visible);
    void toggleOverlayPanel();
    void updateConnectingCard();
    void applyLocalizedTexts();
    void toggleFullscreen();
    void disconnectFromOverlay();
    void toggleFullscreenFromOverlay();
    void toggleAudioFromOverlay();
    void showFilePanelFromOverlay();
    void selectRemoteDisplayFromOverlay();
    void selectLocalDisplayFromOverlay();
    void selectResolutionFromOverlay();
    void selectRefreshFromOverlay();
    void selectCodecFromOverlay();
    void selectBitrateFromOverlay();
    void kickGuestFromOverlay();
    void applyGuestList(std::vector<std::pair<uint32_t, std::string>> guests);
    // The host's display list (kind 36 text) in the remote display menu and the stream policy.
    void applyDisplayList(const std::string& text);
    // The selected remote display's title takes the mode the host reports (main queue).
    void updateRemoteDisplayTitle(int64_t width, int64_t height, int64_t rate);
    struct ZVLocalScreenMode {
        int64_t width = 1920;
        int64_t height = 1080;
        int64_t refreshRate = 0;
        int64_t dpi = 96;
    };
    ZVLocalScreenMode localScreenMode() const;

    // Where the overlay meets the stream policy and the session-settings report.
    ZVStreamControlsView streamControlsView() const;
    void policySelectResolution(const ZVResolutionPreference& choice, const ZVLocalScreenMode& mode, int64_t now);
    void policySelectRefreshRate(int64_t rate, int64_t now);
    void policySelectCodec(ZVCodecChoice codec, int64_t now);
    void policySelectBitrate(bool automatic, int64_t bitrate, int64_t now);
    void policySetLocalDpi(int64_t dpi, int64_t now);
    void emitSessionSettings(bool persist);
    // Shows the microphone controls' view in the overlay's microphone menu and caption.
    void showMicrophoneControls(const ZVMicrophoneControlsView& view);

    // Input capture (main queue).
    void installInputCallbacks();
    // Proxies the session window's drops to the surface's drop target. Main queue.
    void installSessionDropTarget();
    void removeSessionDropTarget();
    void installFilePanelDropTarget();
    void removeFilePanelDropTarget();
    bool captureClick(platform::Point windowPoint);

    // Set once during construction.
    ZVClientLaunchConfiguration launch_;
    std::shared_ptr<ZVSecureDatagramTransport> transport_;
    std::unique_ptr<ZVUserDataChannel> userData_;
    std::unique_ptr<ZVReliableInputSender> reliableInput_;
    ZVDesktopSessionFeatureGate featureGate_;
    std::shared_ptr<ZVDeferredResource<ZVAudioPlayer>> audioPlayer_;
    std::shared_ptr<ZVInputCapture> inputCapture_;
    std::shared_ptr<ZVVideoSurfaceView> surface_;
    std::shared_ptr<ZVSessionRootView> rootView_;
    std::shared_ptr<ZVClientWindowDelegate> windowDelegate_;
    std::unique_ptr<ZVOverlayToolbar> overlay_;
    std::shared_ptr<ZVConnectingCardView> connectingView_;
    std::shared_ptr<ZVOverlayNotice> captureNotice_;
    std::shared_ptr<ZVOverlayNotice> streamNotice_;
    std::shared_ptr<ZVVideoPresenter> presenter_;
    std::shared_ptr<ZVVideoDecoder> decoder_;
    std::shared_ptr<ZVStreamPolicy> streamPolicy_;
    std::shared_ptr<platform::Window> window_;
    std::shared_ptr<platform::DispatchQueue> receiveQueue_;
    std::shared_ptr<platform::DispatchQueue> pumpQueue_;
    std::shared_ptr<platform::DispatchQueue> controlQueue_;
    std::shared_ptr<platform::DispatchQueue> mainQueue_;
    std::vector<std::string> microphoneDisplayNames_;
    std::shared_ptr<ZVMicrophoneCapture> microphoneCapture_;
    // The next microphone packet's number: the sender's queue and the teardown.
    std::atomic<uint32_t> microphoneSequence_{1};
    std::shared_ptr<ZVMacClipboardSync> clipboardSync_;
    // Set once at launch, before the receive loop and the pump run.
    uint64_t clipboardConfiguration_ = 0;
    // Clipboard polls and the sync's activation run here, never on the pump.
    std::shared_ptr<platform::DispatchQueue> clipboardQueue_;
    std::shared_ptr<ZVClipboardExchange> clipboardExchange_;

    // Built on first use, under lazyLock_.
    std::mutex lazyLock_;
    std::shared_ptr<ZVMacFileBridge> fileBridge_;
    std::shared_ptr<ZVMacFileRequestDispatcher> fileRequestDispatcher_;
    std::shared_ptr<ZVReliableDataChannel> fileChannel_;
    std::shared_ptr<ZVMediaPressureEndpoint> mediaPressure_;
    std::shared_ptr<ZVMacFilePanel> filePanel_;
    std::shared_ptr<ZVMacRemoteSessionDragSource> remoteSessionDrag_;
    std::shared_ptr<ZVMicrophoneBlockSender> microphoneSender_;

    // Receive state under receiveStateLock_ (the receive loop holds it around each datagram).
    std::mutex receiveStateLock_;
    std::unique_ptr<ZVMediaReceiver> mediaReceiver_;
    uint64_t sessionEpoch_ = 0;  // link generation; a reconnect moves it on
    uint64_t servedSessionEpoch_ = 0;
    bool hostContactReported_ = false;
    uint64_t reportedPathRevision_ = 0;
    int reportedPathFamily_ = 0;
    uint16_t receiveBoundPort_ = 0;
    std::atomic<ZVVideoCodec> currentVideoCodec_{ZVVideoCodec::h264};  // the pump's metrics read it too
    std::optional<uint32_t> appliedCursorGeneration_;
    std::optional<ZVVideoFrameScope> receiveFrameScope_;
    // When a key-frame request goes out; the pump's repeat takes receiveStateLock_ to ask it too.
    ZVKeyframeRequestGate keyframeRequests_;
    // The reason byte of key-frame requests; the pump's repeat reads it too.
    std::atomic<uint8_t> keyframeRecoveryReason_{1};

    // Receive queue only.
    ZVFallbackRungRecord linuxFallbackRungs_;
    std::unique_ptr<ZVAcknowledgementBatch> receiveAcknowledgements_;
    bool reliablePumpDue_ = false;  // acknowledgements came in since the channel was last refilled

    // Control requests under requestLock_ (never held together with stateLock_).
    std::mutex requestLock_;
    ZVRequestRepeatTable requests_;

    // Session state under stateLock_.
    mutable std::mutex stateLock_;
    bool running_ = true;
    bool terminationPending_ = false;
    bool accepted_ = false;
    bool everAccepted_ = false;  // never cleared: the clipboard sync activates when it first turns true
    bool candidateCommandsFinished_ = false;
    bool firstFrame_ = false;
    bool connectionPathObservationPending_ = true;
    bool hasDecodedFrame_ = false;
    std::optional<std::string> adminSessionBinding_;
    std::optional<std::string> connectingRequestID_;
    uint32_t connectingSendEpoch_ = 0;
    uint64_t connectingPresentedFrames_ = 0;
    uint64_t connectingFrameBaseline_ = 0;
    bool connectingNeedsPresentation_ = false;
    ZVConnectingCardDisplay connectingDisplay_;
    std::optional<std::string> candidateRequestID_;
    uint64_t candidateStartedAtMs_ = 0;
    int64_t candidateAttemptedPackets_ = 0;
    std::optional<double> remoteEncodeMetric_;
    bool remoteEncodeMetricDirect_ = false;
    uint64_t negotiationStartedAt_ = 0;  // uptime ns
    uint64_t lastHello_ = 0;
    uint64_t lastAuthenticatedPacket_ = 0;
    uint64_t lastStreamSample_ = 0;
    ZVPingTimingWindow pingTimings_;
    double lastMeasuredRTTMilliseconds_ = 0;
    double measuredNetworkMs_ = 0;
    bool ipv4Punched_ = false;
    ZVStreamPolicy::View streamSnapshot_;
    int64_t snapshotRefreshRate_ = 0;  // the host's actual rate when known, else the requested one
    ZVStartupGateCap startupGateCap_;
    ZVMediaLinkWatchdog mediaLink_;

    // Pump queue only.
    uint64_t lastPing_ = 0;
    uint64_t lastMetricsSample_ = 0;
    uint64_t lastMetricFrames_ = 0;
    uint64_t lastMetricTime_ = 0;
    double lastNetworkMs_ = 0;
    ZVRemoteHostTelemetryState remoteHostTelemetry_;
    uint64_t lastMediaPressureSample_ = 0;
    uint64_t lastClipboardPoll_ = 0;
    ZVStreamSampler streamSampler_;
    // The video repair report's (pump only).
    std::optional<ZVMediaReceiverCounters> repairReportCounters_ = ZVMediaReceiverCounters{};
    ZVVideoLossEstimate videoLoss_;
    uint64_t streamSampleFrames_ = 0;

    // Main queue only.
    std::shared_ptr<platform::NativeWindow> nativeWindow_;
    // Local files dropped on the session window; its thread asks the main queue, which sets
    // `sessionDropsClosing_` before letting it go so no question waits on a queue that is busy.
    std::unique_ptr<platform::XdndDropTarget> sessionDrops_;
    std::shared_ptr<std::atomic<bool>> sessionDropsClosing_ = std::make_shared<std::atomic<bool>>(false);
    // The file panel's window on the display, made on its first showing.
    std::shared_ptr<platform::NativeWindow> filePanelNativeWindow_;
    // Files dropped on the panel's window from other applications, asked like the session's.
    std::unique_ptr<platform::XdndDropTarget> filePanelDrops_;
    std::shared_ptr<std::atomic<bool>> filePanelDropsClosing_ = std::make_shared<std::atomic<bool>>(false);
    std::optional<std::string> windowStatus_;
    bool immersiveCaptureReleased_ = false;
    bool hostRelativeMouse_ = false;
    std::vector<std::pair<uint32_t, std::string>> otherGuests_;
    std::vector<int64_t> remoteDisplayIndices_;
    std::optional<std::string> remoteDisplayPayload_;
    std::atomic<bool> audioMuted_{false};  // set on the main queue, read with every audio packet
    bool streamPersistDeferred_ = false;
    int64_t fpsSampleAt_ = 0;
    uint64_t fpsSampleDecodedFrames_ = 0;
    int64_t microphoneSelection_ = 0;
    std::unique_ptr<ZVClientMicrophoneControls> microphoneControls_;
    std::function<void(const ZVMicrophoneControlsView&)> microphoneControlsObserver_;
    ZVStreamSettings savedSettings_;
    std::optional<ZVStreamSettings> goodSavedSettings_;
    int64_t sentResolutionRevision_ = 0;
    int64_t sentStreamRevision_ = 0;
    int64_t seenStartupStepDowns_ = 0;
    uint64_t lastStableSentAt_ = 0;  // uptime ms, 0 = never
    bool streamFailureReported_ = false;
    std::optional<ZVStreamPolicy::View> lastLiveView_;

    // Lifecycle.
    std::vector<std::unique_ptr<platform::SignalSource>> terminationSources_;
    std::unique_ptr<platform::DispatchTimer> helloTimer_;
    std::unique_ptr<platform::DispatchTimer> streamTimer_;
    std::shared_ptr<ZVParentCommandReader> reader_;
    std::mutex terminationLock_;
    std::condition_variable terminationAnswered_;
    bool terminateNow_ = false;
};

}  // namespace corvessa
