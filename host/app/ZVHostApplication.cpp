#include "host/app/ZVHostApplication.h"

#include <cerrno>
#include <csignal>
#include <system_error>
#include <unistd.h>

#include "common/CommandParsers.h"
#include "session/ZVReliableSendOperation.h"
#include "common/EventLine.h"
#include "platform/Display.h"
#include "host/media/ZVCoreAudioMicrophoneSink.h"
#include "peerlink/ZVEndpointText.h"
#include "peerlink/ZVLocalIPv6Discovery.h"
#include "platform/Clock.h"
#include "platform/HostPrivacy.h"
#include "platform/MainQueue.h"

namespace corvessa {

namespace {

std::string numberText(int64_t value) { return std::to_string(value); }

ZVHostPermissionAccess liveInputAccess() { return ZVHostPermissionProbe::live().inputMonitoring(); }

}  // namespace

std::shared_ptr<ZVHostApplication> ZVHostApplication::create(const std::vector<std::string>& arguments) {
    auto launch = ZVHostLaunchArguments::parse(arguments);
    if (!launch) throw ZVWireError::invalidArgument();
    std::shared_ptr<ZVHostApplication> application(new ZVHostApplication(*launch));
    std::weak_ptr<ZVHostApplication> weak = application;
    application->files_.setChannelProvider([weak]() -> std::shared_ptr<ZVReliableDataChannel> {
        if (auto self = weak.lock()) return self->fileChannel();
        return nullptr;
    });
    application->files_.setGrant(
        makeFileGrant(weak, [](ZVHostApplication& self) -> ZVDesktopSessionFeatureGate& { return self.featureGate_; }));
    application->files_.setDrop(
        [weak](int32_t x, int32_t y, const std::vector<std::string>& paths) {
            auto self = weak.lock();
            return self ? self->dropIncomingFiles(x, y, paths) : ZVFileReason::cancelled;
        },
        [weak](int32_t x, int32_t y, const std::vector<std::string>& names) {
            auto self = weak.lock();
            return self ? self->checkIncomingDrop(x, y, names) : ZVFileReason::cancelled;
        });
    application->files_.setPeerFileAccessGrant([weak] {
        auto self = weak.lock();
        return self && self->featureGate_.allows(ZVDesktopSessionFeatures::controllerFiles);
    });
    application->buildGuestMicrophone();
    application->buildClipboardExchange();
    return application;
}

ZVHostApplication::ZVHostApplication(const ZVHostLaunchArguments& launch)
    : launch_(launch), localDisconnectBinding_(*ZVHotkeyBinding::parse(std::string_view("F12"))) {
    trustMonitor_ = std::make_unique<ZVAccessibilityTrustMonitor>(
        [] { return platform::systemUptimeSeconds(); }, [] { return platform::inputInjectionAvailable(); });
    localDisconnectKey_ = std::make_unique<ZVHostLocalDisconnectKeyTap>(
        [](const ZVHotkeyBinding& binding) {
            emitEventLine("{\"type\":\"host-local-disconnect\",\"key\":" + jsonStringLiteral(binding.canonical) + "}");
        },
        [] {
            return std::make_pair(platform::inputInjectionAvailable(),
                                  platform::inputListenAccess() == platform::InputListenAccess::granted);
        });
    input_ = makeInputInjector();
    receiveQueue_ = platform::DispatchQueue::serial("com.corvessa.host-receive");
    controlQueue_ = platform::DispatchQueue::serial("com.corvessa.host-control");
    defaultMicrophoneQueue_ = platform::DispatchQueue::serial("com.corvessa.host-default-microphone");
    clipboardQueue_ = platform::DispatchQueue::serial("com.corvessa.host-clipboard");
    clipboardSync_ = std::make_shared<ZVMacClipboardSync>([] { return double(platform::wallClockMilliseconds()) / 1000.0; });

    transport_ = ZVSecureDatagramTransport::create(kHostRole, launch_.configuredListenerPort, 20, launch_.listenerAddress);
    try {
        transport_->startPathMonitor();
    } catch (const std::system_error&) {
        // Without a routing socket the host keeps its addresses until the next peer command.
    }

    std::weak_ptr<ZVSecureDatagramTransport> weakTransport = transport_;
    mediaSender_ = std::make_shared<ZVMediaSender>(
        [weakTransport](uint8_t type, ZVByteView payload) {
            if (auto transport = weakTransport.lock()) {
                transport->sendDatagram(type, payload, ZVSendPathMode::preferred, 0, true);
            }
        },
        [weakTransport](uint8_t type, std::span<const ZVByteView> payloads) {
            if (auto transport = weakTransport.lock()) return transport->sendApplicationDatagrams(type, payloads);
            return ZVBatchSendOutcome{payloads.size(), std::nullopt};
        },
        32);
    userData_ = std::make_unique<ZVUserDataChannel>(*transport_, ZVUserDataChannel::kHostChannel,
                                                    ZVUserDataChannel::kControllerChannel);
    reliableInput_ = std::make_unique<ZVReliableInputReceiver>(
        *transport_, [] { return uint64_t(platform::continuousMilliseconds()); });
    mediaTransitionQueue_ = platform::DispatchQueue::serial("com.corvessa.host-media-transition");
    mediaQueue_ = platform::DispatchQueue::serial("com.corvessa.host-media");

    requestedWidth_ = launch_.requestedWidth;
    requestedHeight_ = launch_.requestedHeight;
    refreshRate_ = launch_.refreshRate;
    encoderFPS_ = launch_.refreshRate;
    bitrateMbps_ = launch_.bitrateMbps;
    codec_ = launch_.codec;
    automaticCodec_ = launch_.automaticCodec;
}

ZVHostApplication::~ZVHostApplication() {
    for (auto& source : signalSources_) source->cancel();
}

std::shared_ptr<ZVReliableDataChannel> ZVHostApplication::fileChannel() {
    std::lock_guard<std::mutex> guard(lazyLock_);
    if (!fileChannel_) {
        fileChannel_ = std::make_shared<ZVReliableDataChannel>(ZVUserDataChannel::kHostChannel, 65536, std::nullopt);
    }
    return fileChannel_;
}

std::shared_ptr<ZVMediaPressureEndpoint> ZVHostApplication::mediaPressure() {
    auto channel = fileChannel();
    std::lock_guard<std::mutex> guard(lazyLock_);
    if (!mediaPressure_) {
        mediaPressure_ = std::make_shared<ZVMediaPressureEndpoint>(ZVMediaPressureEndpoint::Role::host, channel);
    }
    return mediaPressure_;
}

// --- start ---------------------------------------------------------------------------------

void ZVHostApplication::buildGuestMicrophone() {
    std::weak_ptr<ZVHostApplication> weak = weak_from_this();
    ZVGuestMicrophone::Environment environment;
    environment.now = [] { return platform::uptimeMilliseconds(); };
    environment.running = [weak] {
        auto self = weak.lock();
        if (!self) return false;
        std::lock_guard<std::mutex> guard(self->stateLock_);
        return self->running_;
    };
    environment.microphoneAllowed = [weak] {
        auto self = weak.lock();
        return self && self->featureGate_.allows(ZVDesktopSessionFeatures::microphone);
    };
    environment.guestConnected = [weak] {
        auto self = weak.lock();
        if (!self) return false;
        std::lock_guard<std::mutex> guard(self->stateLock_);
        return self->guestConnected_;
    };
    environment.sendGuestMessage = [weak](uint32_t kind, const std::string& text) {
        if (auto self = weak.lock()) self->sendGuestMessage(kind, text);
    };
    environment.sendDatagram = [weak](uint8_t type, ZVByteView payload) {
        auto self = weak.lock();
        if (!self) return;
        try {
            self->transport_->sendApplicationDatagram(type, payload);
        } catch (const ZVWireError&) {
        }
    };
    environment.emitEvent = [](const std::string& json) { emitEventLine(json); };
    environment.queue = defaultMicrophoneQueue_;
    environment.makeDefaultMicrophoneLease = [] {
        return std::make_shared<ZVDefaultMicrophoneLease>(ZVDefaultMicrophoneSystemOps::system(),
                                                          defaultMicrophoneLeaseURL());
    };
    microphone_ = ZVGuestMicrophone::create(
        std::make_unique<ZVMicrophoneBridge>(listOutputAudioDevices, std::make_shared<ZVCoreAudioMicrophoneSink>()),
        std::move(environment));
}

void ZVHostApplication::startDefaultMicrophoneTimer() {
    std::weak_ptr<ZVHostApplication> weak = weak_from_this();
    defaultMicrophoneTimer_ = std::make_unique<platform::DispatchTimer>(
        defaultMicrophoneQueue_, std::chrono::milliseconds(250),
        [weak] {
            if (auto self = weak.lock()) self->microphone_->defaultMicrophoneTick();
        },
        std::chrono::milliseconds(250));
}

void ZVHostApplication::buildClipboardExchange() {
    std::weak_ptr<ZVHostApplication> weak = weak_from_this();
    ZVClipboardExchange::Wiring wiring;
    wiring.sync = clipboardSync_;
    wiring.fileBridge = [weak]() -> std::shared_ptr<ZVMacFileBridge> {
        auto self = weak.lock();
        return self ? self->files_.fileBridge() : nullptr;
    };
    wiring.channel = [weak]() -> std::shared_ptr<ZVReliableDataChannel> {
        auto self = weak.lock();
        return self ? self->fileChannel() : nullptr;
    };
    wiring.featuresAllow = [weak](uint32_t mask) {
        auto self = weak.lock();
        return self && self->featureGate_.allows(mask);
    };
    wiring.configuration = [weak]() -> uint64_t {
        auto self = weak.lock();
        if (!self) return 0;
        std::lock_guard<std::mutex> guard(self->stateLock_);
        return self->clipboardConfiguration_;
    };
    wiring.queue = clipboardQueue_;
    clipboardExchange_ = ZVClipboardExchange::create(ZVClipboardExchangeRoles::host(), std::move(wiring));
    files_.setClipboardTextDelivery([weak](ZVByteView message) {
        auto self = weak.lock();
        return self && self->clipboardExchange_->deliverClipboardMessage(message);
    });
}

void ZVHostApplication::startClipboardTimer() {
    std::weak_ptr<ZVHostApplication> weak = weak_from_this();
    clipboardTimer_ = std::make_unique<platform::DispatchTimer>(
        clipboardQueue_, std::chrono::milliseconds(250),
        [weak] {
            if (auto self = weak.lock()) self->clipboardExchange_->pollClipboard();
        },
        std::chrono::milliseconds(250));
}

void ZVHostApplication::start() {
    // A default input left switched by an earlier run is given back first.
    microphone_->recoverDefaultMicrophone();
    reportHostRuntime();

    auto bridge = files_.fileBridge();
    bridge->onProgress = [](const ZVMacTransferProgress& progress) { emitEventLine(progress.eventJSON()); };
    bridge->onConflict = [](const ZVMacTransferConflict& conflict) { emitEventLine(conflict.eventJSON()); };
    bridge->onCleanupDeferred = [](const ZVMacTransferCleanupDeferral& deferral) {
        emitEventLine(deferral.eventJSON());
    };
    bridge->onClipboardFiles = [weakExchange = std::weak_ptr<ZVClipboardExchange>(clipboardExchange_)](
                                   const std::vector<std::string>& paths,
                                   const ZVMacClipboardFileState::Publication& publication) {
        if (auto exchange = weakExchange.lock()) exchange->onRemoteClipboardFiles(paths, publication);
    };
    bridge->offeredClipboardFiles = offeredClipboardFiles;
    // Built now, not at the first guest: its first step restores what an interrupted commit hid.
    // A message answered "not delivered" while its work was queued is delivered and acknowledged
    // from the worker as soon as that work finished, rather than when the guest repeats it.
    {
        std::weak_ptr<ZVHostApplication> weakSelf = weak_from_this();
        files_.fileRequestDispatcher()->setWorkFinishedListener([weakSelf](ZVByteView message) {
            auto self = weakSelf.lock();
            if (!self) return;
            auto channel = self->fileChannel();
            channel->deliverHeld(
                reliabledata::fileTag, message,
                [&self](uint32_t tag, ZVByteView held) { return self->files_.deliverReliableMessage(tag, held); },
                makeReliableSendOperation(self->transport_, self->featureGate_));
            channel->pumpIfIdle(makeReliableBatchSendOperation(self->transport_, self->featureGate_));
        });
        // What file work queues leaves at once, not at the receive loop's next round.
        std::weak_ptr<ZVReliableDataChannel> weakChannel = fileChannel();
        fileChannel()->setQueuedListener([weakSelf, weakChannel] {
            auto self = weakSelf.lock();
            auto queuedOn = weakChannel.lock();
            if (self && queuedOn) queuedOn->pumpIfIdle(makeReliableBatchSendOperation(self->transport_, self->featureGate_));
        });
        // A transfer the full channel refused goes on as soon as it has room, not at the next tick.
        fileChannel()->setRoomListener([weakBridge = std::weak_ptr<ZVMacFileBridge>(bridge)] {
            if (auto roomFor = weakBridge.lock()) roomFor->channelHasRoom();
        });
    }

    installTerminationSignalHandlers();

    if (platform::waylandSession()) {
        writeStandardError("corvessa-host: this is a Wayland session; the host sees and controls only the X clients "
                           "that run through XWayland, not the whole desktop");
    }
    // Every X connection of the host opens again when its server is back; this says when.
    platform::observeDisplayConnection([](bool connected) {
        emitEventLine(std::string(R"({"type":"host-diagnostic","event":")") +
                      (connected ? "x-display-back" : "x-display-lost") + "\"}");
    });

    std::weak_ptr<ZVHostApplication> weak = weak_from_this();
    transport_->setRejectionObserver([weak](uint8_t type, ZVIPv4Endpoint source, ZVReceiveRejection rejection) {
        if (auto self = weak.lock()) self->forwardReceiveRejection(type, source, rejection);
    });

    startCommandReader();
    startReceiveLoop();
    startCursorShapeTimer();
    startClipboardTimer();
    startDragSelectionTimer();
    startDefaultMicrophoneTimer();

    reportMediaListener();
    std::string session = jsonStringLiteral(prefixCharacters(launch_.sessionID, 16));
    std::string codec;
    int64_t fps, bitrate;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        codec = launch_.codec == ZVVideoCodec::hevc ? "hevc" : "h264";
        fps = launch_.refreshRate;
        bitrate = launch_.bitrateMbps;
    }
    emitEventLine("{\"type\":\"host-ready\",\"name\":\"Corvessa\",\"session\":" + session + ",\"codec\":\"" + codec +
                  "\",\"fps\":" + numberText(fps) + ",\"bitrate\":" + numberText(bitrate) + "}");
}

void ZVHostApplication::reportHostRuntime() {
    bool screenCapture = platform::screenCaptureAvailable();
    bool accessibility = trustMonitor_->refresh();
    ZVHostPermissionAccess input = liveInputAccess();
    // No GPU encoder exists on this platform: encoding is always the software path.
    std::string policy = jsonStringLiteral("software");
    emitEventLine("{\"type\":\"host-runtime\"," + permissionFieldsJSON(screenCapture, accessibility, input) +
                  ",\"video\":\"videotoolbox\",\"audio\":\"screencapturekit-opus\",\"encoderPolicy\":" + policy +
                  ",\"transport\":\"aes-256-gcm\"}");
}

void ZVHostApplication::reportMediaListener() {
    uint16_t port = transport_->boundPort();
    if (port == 0) return;
    bool changed;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        changed = port != announcedMediaPort_;
        announcedMediaPort_ = port;
    }
    if (changed) emitEventLine("{\"type\":\"media-listener\",\"port\":" + numberText(port) + "}");
}

void ZVHostApplication::installTerminationSignalHandlers() {
    std::weak_ptr<ZVHostApplication> weak = weak_from_this();
    for (int signal : {SIGTERM, SIGINT}) {
        auto source = platform::SignalSource::make(signal, platform::mainQueue(), [weak] {
            if (auto self = weak.lock()) self->shutdownOnSignal();
        });
        if (source) signalSources_.push_back(std::move(source));
    }
}

void ZVHostApplication::forwardReceiveRejection(uint8_t type, ZVIPv4Endpoint source, ZVReceiveRejection rejection) {
    if (type != ZVPacketType::hello) return;
    reportHelloOutcome(source,
                       rejection == ZVReceiveRejection::authentication ? "session-mismatch" : "address-mismatch");
}

void ZVHostApplication::reportHelloOutcome(const std::optional<ZVIPv4Endpoint>& source, std::string_view outcome) {
    bool allowed;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        allowed = diagnostics_.allow("hello-" + std::string(outcome), platform::uptimeMilliseconds());
    }
    if (allowed) writeDiagnosticLine(helloOutcomeText(source, outcome));
}

// --- parent command reader -------------------------------------------------------------------

void ZVHostApplication::startCommandReader() {
    std::weak_ptr<ZVHostApplication> weak = weak_from_this();
    controlQueue_->async([weak] {
        if (auto self = weak.lock()) self->runCommandReader();
    });
}

void ZVHostApplication::runCommandReader() {
    std::string pending;
    bool discarding = false;  // inside an over-long line, until its line end
    char buffer[4096];
    auto isRunning = [this] {
        std::lock_guard<std::mutex> guard(stateLock_);
        return running_;
    };
    auto takeLine = [&] {
        if (!pending.empty() && pending.back() == '\r') pending.pop_back();
        if (pending.size() > commandLineLimit) {
            writeDiagnosticLine("parent command line dropped: longer than 65536 bytes");
        } else {
            handleCommandLine(pending);
        }
        pending.clear();
    };
    while (isRunning()) {
        ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) {
            // A last line without its line end is still a line.
            if (!discarding && !pending.empty()) takeLine();
            break;
        }
        if (n < 0) break;
        size_t start = 0;
        for (size_t i = 0; i < size_t(n); ++i) {
            if (buffer[i] != '\n') continue;
            if (!discarding) {
                pending.append(buffer + start, i - start);
                takeLine();
            }
            pending.clear();
            discarding = false;
            start = i + 1;
            if (!isRunning()) break;
        }
        if (!discarding && start < size_t(n)) {
            pending.append(buffer + start, size_t(n) - start);
            if (pending.size() > commandLineLimit + 1) {
                // The line is dropped whole: what is left of it is skipped up to its line end.
                writeDiagnosticLine("parent command line dropped: longer than 65536 bytes");
                pending.clear();
                discarding = true;
            }
        }
    }
    // The end of input only stops the reading; the host keeps serving until a signal.
    localDisconnectKey_->disarm();
}

void ZVHostApplication::handleCommandLine(std::string_view line) {
    ZVCommandWords words = splitOnSpaces(line);
    if (words.empty()) return;
    std::string_view word = words[0];

    if (word == "ZV_MEDIA_ALIGN") return handleMediaAlign(words);
    if (word == "ZV_FILE_CONTROL") {
        files_.fileBridge()->submitFileControlCommand(line);
        return;
    }
    if (word == "ZV_CLIPBOARD_SESSION_END" && words.size() == 2) {
        clipboardSync_->closeSession(std::string(words[1]));
        return;
    }
    if (word == "ZV_NATIVE_PATH" && words.size() == 3) return handleNativePath(words);
    if (word == "ZV_PEER") {
        if (auto command = parsePeerCommand(words)) return handlePeer(*command);
        return;
    }
    if (word == "ZV_PUNCH") return handlePunch(parsePunchCommand(words));
    if (word == "ZV_PUNCH_RANGE" || word == "ZV_PUNCH_DUAL") {
        if (auto command = parseRangePunchCommand(line, words)) handleRangePunch(*command);
        return;
    }
    if (word == "ZV_PERMISSIONS_CHECK") {
        if (isPermissionsCheckLine(line)) reportHostRuntime();
        return;
    }
    if (word == "ZV_LOCAL_DISCONNECT_KEY") {
        if (auto command = parseLocalDisconnectKeyCommand(words)) handleLocalDisconnectKey(*command);
        return;
    }
    if (word == "ZV_PROBE2") {
        if (auto command = parseProbeCommand(words)) handleProbe(*command);
        return;
    }
    if (word == "ZV_KICK_ALL") return handleKickAll();
}

void ZVHostApplication::handleMediaAlign(const ZVCommandWords& words) {
    int status = -1;
    uint16_t port = 0;
    bool peerConfigured;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        peerConfigured = peerConfigured_;
    }
    auto requested = parseMediaAlignPort(words);
    if (requested && launch_.configuredListenerPort == 0 && !peerConfigured) {
        try {
            transport_->rebind(launch_.listenerAddress, *requested);
            status = 0;
            port = transport_->boundPort();
        } catch (const ZVWireError&) {
        }
    }
    emitEventLine("{\"type\":\"media-aligned\",\"status\":" + numberText(status) + ",\"port\":" + numberText(port) + "}");
    if (status == 0) reportMediaListener();
}

void ZVHostApplication::handleNativePath(const ZVCommandWords& words) {
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        if (!peerConfigured_ || !peerRequestID_ || *peerRequestID_ != words[1]) return;
    }
    if (words[2] == "-") {
        transport_->clearNativePaths();
        emitEventLine(R"({"type":"native-path-configured","status":0})");
        return;
    }
    auto configs = parseNativePathArguments(words[2]);
    if (!configs) return;
    const bool proofCanBeSent = transport_->nativeProofBudgetAvailable();
    int status = 0;
    try {
        transport_->configureNativePaths(*configs);
    } catch (const ZVWireError&) {
        status = -1;
    }
    emitEventLine("{\"type\":\"native-path-configured\",\"status\":" + numberText(status) + "}");
    // The path is open but can never be proven: say why it stays silent.
    if (status == 0 && !proofCanBeSent)
        writeDiagnosticLine("native path proof will not be sent reason=punch-budget-closed");
}

bool ZVHostApplication::peerConfigurationIsUsable(const ZVHostPeerCommand& command) const {
    if (!command.host) return true;
    return parseIPv4Endpoint(*command.host, command.port) || parseIPv6Endpoint(*command.host, command.port);
}

void ZVHostApplication::handlePeer(const ZVHostPeerCommand& command) {
    auto refuse = [] { emitEventLine(R"({"type":"peer-configured","status":-1})"); };
    // The link refused the peer (found early or by the link itself): the parent's log says so too.
    auto linkRefused = [&] {
        refuse();
        writeDiagnosticLine("peer configured status=-1");
    };
    if (!featureGate_.canAccept(command.requestID, command.features)) return;
    if (!clipboardSync_->canConfigure(command.requestID, command.clipboardSession)) return refuse();
    // Everything the new configuration needs is checked before the running guest is ended, so a
    // line the link would refuse leaves the current peer and guest as they are.
    if (!peerConfigurationIsUsable(command)) return linkRefused();

    {
        std::lock_guard<std::mutex> guard(stateLock_);
        peerConfigured_ = false;
        ++peerConfiguration_;
    }
    // The old peer still hears that its session ended: the link is not reconfigured yet.
    endGuestSession("peer-reconfigured", true);
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        punchSchedule_.reset();
        peerRequestID_.reset();
        punchIgnoredLogged_ = false;
        diagnostics_.clear();
    }

    auto clipboardConfiguration = clipboardSync_->configure(command.requestID, command.clipboardSession);
    if (!clipboardConfiguration) return refuse();

    bool accepted = featureGate_.accept(command.requestID, command.features,
                                        [&] { return applyPeerConfiguration(command); });
    if (!accepted) return linkRefused();

    std::optional<std::string> clipboardSession;
    {
        std::lock_guard<std::mutex> guard(clipboardSync_->lock());
        const auto& ticket = clipboardSync_->ticketLocked();
        if (ticket && ticket->generation == *clipboardConfiguration) clipboardSession = ticket->session;
    }
    auto bridge = files_.fileBridge();
    if (clipboardSession) {
        bridge->clipboardFilesState().beginSession(*clipboardSession);
        bridge->scheduleClipboardCancellationRetries();
    }
    bridge->setDesiredPeer(command.identity);
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        peerConfigured_ = true;
        clipboardConfiguration_ = *clipboardConfiguration;
        peerRequestID_ = command.requestID;
    }
    emitEventLine("{\"type\":\"peer-configured\",\"status\":0,\"peer\":" + jsonStringLiteral(command.hostToken) +
                  ",\"port\":" + numberText(command.port) + "}");
    writeDiagnosticLine("peer configured status=0");
}

bool ZVHostApplication::applyPeerConfiguration(const ZVHostPeerCommand& command) {
    fileChannel()->reset();
    try {
        transport_->configure(command.host.value_or("-"), command.port, command.key, command.sendEpoch);
    } catch (const ZVWireError&) {
        return false;
    }
    // Announced native paths keep the punch budget alive until they are configured and proven.
    if (command.nativePathPending) transport_->setNativePathPending(true);
    return true;
}

void ZVHostApplication::handlePunch(const std::optional<ZVHostPunchCommand>& command) {
    const uint64_t now = platform::uptimeMilliseconds();
    if (!command) {
        bool allowed;
        {
            std::lock_guard<std::mutex> guard(stateLock_);
            allowed = diagnostics_.allow("punch-invalid", now);
        }
        if (allowed) writeDiagnosticLine("punch ignored reason=invalid");
        return;
    }
    bool armed = false, allowed = false, ignored = false;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        if (peerConfigured_ && peerRequestID_ == command->requestID) {
            punchSchedule_.arm(command->endpoints, now);
            allowed = diagnostics_.allow("punch-targets", now);
            armed = true;
        } else if (!punchIgnoredLogged_) {
            punchIgnoredLogged_ = true;
            ignored = true;
        }
    }
    if (ignored) writeDiagnosticLine("punch ignored reason=other-peer");
    if (!armed) return;
    if (allowed) writeDiagnosticLine("punch targets=" + numberText(command->endpoints.size()));
    punchTick();
}

void ZVHostApplication::punchTick() {
    candidatePunchTick();
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        if (punchSchedule_.targets.empty()) return;
    }
    const bool established = transport_->linkEstablished();
    std::optional<ZVHostPunchSchedule::Burst> burst;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        burst = punchSchedule_.next(platform::uptimeMilliseconds(), established);
    }
    if (!burst) return;
    const uint32_t round = burst->round;
    transport_->sendPunchBurst(ZVBytes{uint8_t(round), uint8_t(round >> 8), uint8_t(round >> 16), uint8_t(round >> 24)},
                               burst->targets);
}

void ZVHostApplication::candidatePunchTick() {
    const uint64_t now = platform::uptimeMilliseconds();
    std::optional<std::string> line;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        if (!running_) return;
        auto batch = candidatePunch_.nextBatch(peerRequestID_, peerConfigured_, transport_->linkEstablished(), now);
        if (batch && transport_->scheduleCandidatePunch(ZVPacketType::hostPunch, batch->payload, batch->targets)) {
            candidatePunch_.pending.reset();
            const auto& started = candidatePunch_.schedule.startedAt;
            uint64_t elapsed = started && now >= *started ? now - *started : 0;
            line = "punch-range mode=" + candidatePunch_.mode + " ports=" + numberText(candidatePunch_.portCount) +
                   " attempted=" + numberText(candidatePunch_.schedule.sent) + " elapsedMs=" + numberText(elapsed);
        }
    }
    if (line) writeDiagnosticLine(*line);
}

void ZVHostApplication::handleRangePunch(const ZVHostNatPunchCommand& command) {
    uint64_t configuration;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        if (!running_ || !peerConfigured_ || peerRequestID_ != command.requestID) return;
        configuration = peerConfiguration_;
    }
    bool prepared = true;
    if (command.dual) {
        int64_t offset = 0;
        if (command.enabled) {
            auto fresh = dualStartOffset(platform::continuousMilliseconds(), command);
            if (!fresh) return;
            offset = *fresh;
        }
        ZVNatPunchPlan plan = buildPunchPlan(command.localHint, command.remoteHint, "host");
        prepared = transport_->prepareCandidateSockets(plan.localSockets, offset, !command.enabled);
    }
    if (command.enabled || !command.allowedAddresses.empty()) {
        if (!transport_->applyPeerScope(ipv4AddressText(command.remote.address), std::nullopt, command.allowedAddresses))
            return;
    }
    const bool announce = !command.allowedAddresses.empty();
    if (!prepared) {
        {
            std::lock_guard<std::mutex> guard(stateLock_);
            candidatePunch_.clearPorts();
        }
        transport_->advanceCandidateGeneration();
        if (announce) emitEventLine(hostPunchReadyJSON(command));
        writeDiagnosticLine("punch-range mode=paused reason=prepare-failed");
        return;
    }
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        if (!running_ || peerConfiguration_ != configuration) return;
        if (!candidatePunch_.configure(command, peerRequestID_, peerConfigured_, platform::uptimeMilliseconds(),
                                       platform::continuousMilliseconds()))
            return;
        if (candidatePunch_.portCount == 0) transport_->advanceCandidateGeneration();
    }
    if (announce) emitEventLine(hostPunchReadyJSON(command));
    candidatePunchTick();
}

void ZVHostApplication::handleLocalDisconnectKey(const ZVLocalDisconnectKeyCommand& command) {
    localDisconnectBinding_ = command.binding;
    bool armed = false;
    int status = 0;
    if (command.arm) {
        // A key that could not be armed is reported as not armed: the parent must not rely on it.
        armed = localDisconnectKey_->arm(command.binding);
        status = armed ? 0 : -1;
    } else {
        localDisconnectKey_->disarm();
    }
    emitEventLine(std::string("{\"type\":\"local-disconnect-key\",\"armed\":") + (armed ? "true" : "false") +
                  ",\"status\":" + numberText(status) + "}");
}

void ZVHostApplication::handleProbe(const ZVHostProbeCommand& command) {
    int status = 0;
    try {
        transport_->sendRawProbe(command.host, command.port, command.payload);
    } catch (const ZVWireError&) {
        status = -1;
    }
    emitEventLine("{\"type\":\"media-probe\",\"status\":" + numberText(status) + "}");
}

void ZVHostApplication::handleKickAll() {
    bool kicked;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        transport_->cancelCandidateWork();
        kicked = guestConnected_;
        punchSchedule_.reset();
        peerRequestID_.reset();
    }
    endGuestSession("local-end-session", true);
    emitEventLine(std::string("{\"type\":\"guest-kick-all\",\"kicked\":") + (kicked ? "1" : "0") + "}");
}

// --- shutdown --------------------------------------------------------------------------------

void ZVHostApplication::shutdownOnSignal() {
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        if (!running_) return;  // a second signal does nothing more
        running_ = false;
        transport_->cancelCandidateWork();
    }
    // Seam: the drag-selection timer is cancelled here.
    if (clipboardTimer_) clipboardTimer_->cancel();
    if (cursorShapeTimer_) cursorShapeTimer_->cancel();
    if (defaultMicrophoneTimer_) defaultMicrophoneTimer_->cancel();
    localDisconnectKey_->disarm();
    endGuestSession("host-shutdown", true);
    files_.requestScheduler()->shutdown();

    std::weak_ptr<ZVHostApplication> weak = weak_from_this();
    auto bridge = files_.fileBridge();
    std::weak_ptr<ZVMacFileBridge> weakBridge = bridge;
    bridge->transferExecutor()->shutdown(
        [weakBridge](const MacFileTransferContext&) {
            auto bridge = weakBridge.lock();
            if (!bridge) return true;
            {
                std::lock_guard<std::recursive_mutex> guard(bridge->lock());
                bridge->suspendForReconnect();
            }
            bridge->failPendingFetches("The connection closed before the item arrived.");
            return true;
        },
        [weak] {
            if (auto self = weak.lock()) self->finishShutdown();
        });
    // File work that never finishes must not keep the host alive: stop anyway after the limit.
    platform::mainQueue()->asyncAfter(shutdownFileWorkLimit, [weak] {
        if (auto self = weak.lock()) self->finishShutdown();
    });
}

void ZVHostApplication::finishShutdown() {
    if (stopped_.exchange(true)) return;
    mediaSender_->stopVideoWorker(true);
    transport_->closeSession();
    emitEventLine(R"({"type":"host-stopped"})");
    // Every line is already written (the writer loops until each is out); leave without running
    // destructors under threads that still work.
    ::_exit(0);
}

}  // namespace corvessa
