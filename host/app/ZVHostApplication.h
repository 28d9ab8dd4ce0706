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

#include "client/media/ZVDesktopSessionFeatureGate.h"
#include "client/media/ZVHotkeyBinding.h"
#include "files/clipboard/ZVMacClipboardSync.h"
#include "host/app/ZVAccessibilityTrustMonitor.h"
#include "host/app/ZVHostCommandParsers.h"
#include "host/app/ZVHostDiagnostics.h"
#include "host/app/ZVHostLaunchArguments.h"
#include "host/app/ZVHostLocalDisconnectKeyTap.h"
#include "host/app/ZVHostNatPunching.h"
#include "host/app/ZVHostPermissionCommandLine.h"
#include "host/files/ZVHostFileServices.h"
#include "host/media/ZVMediaSender.h"
#include "host/media/ZVMicrophoneBridge.h"
#include "peerlink/ZVMediaPressureEndpoint.h"
#include "peerlink/ZVReliableDataChannel.h"
#include "peerlink/ZVSecureDatagramTransport.h"
#include "peerlink/ZVUserDataChannel.h"
#include "platform/DispatchQueue.h"
#include "platform/SignalSource.h"

namespace corvessa {

class ZVHostApplication : public std::enable_shared_from_this<ZVHostApplication> {
public:
    // Parent command lines longer than this are dropped whole.
    static constexpr size_t commandLineLimit = 65536;
    // How long shutdown waits for pending file work before it stops anyway.
    static constexpr std::chrono::seconds shutdownFileWorkLimit{5};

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
    void endGuestSession(std::string_view reason, bool tellPeer);
    void finishShutdown();

    // Fixed at construction.
    const ZVHostLaunchArguments launch_;
    std::shared_ptr<ZVSecureDatagramTransport> transport_;
    std::unique_ptr<ZVMediaSender> mediaSender_;
    std::unique_ptr<ZVUserDataChannel> userData_;
    ZVDesktopSessionFeatureGate featureGate_;
    std::unique_ptr<ZVAccessibilityTrustMonitor> trustMonitor_;
    std::unique_ptr<ZVHostLocalDisconnectKeyTap> localDisconnectKey_;
    std::unique_ptr<ZVMicrophoneBridge> microphoneBridge_;
    std::shared_ptr<platform::DispatchQueue> receiveQueue_;
    std::shared_ptr<platform::DispatchQueue> controlQueue_;
    std::shared_ptr<platform::DispatchQueue> defaultMicrophoneQueue_;
    std::shared_ptr<platform::DispatchQueue> clipboardQueue_;
    std::unique_ptr<ZVMacClipboardSync> clipboardSync_;
    ZVHostFileServices files_;
    std::vector<std::unique_ptr<platform::SignalSource>> signalSources_;

    // Only the command reader writes it.
    ZVHotkeyBinding localDisconnectBinding_;

    std::mutex lazyLock_;
    std::shared_ptr<ZVReliableDataChannel> fileChannel_;
    std::shared_ptr<ZVMediaPressureEndpoint> mediaPressure_;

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

    std::atomic<bool> stopped_{false};
};

}  // namespace corvessa
