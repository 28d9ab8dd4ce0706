#include "client/app/ZVClientApplication.h"
#include "session/ZVVideoRepairReport.h"

#include "session/ZVReliableSendOperation.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <thread>

#include <unistd.h>

#include "client/app/ZVI18n.h"
#include "client/app/ZVParentCommandReader.h"
#include "client/app/ZVReconnectCommand.h"
#include "client/app/ZVSessionRootView.h"
#include "session/ZVMicrophoneDeviceCatalog.h"
#include "common/CommandParsers.h"
#include "common/EventLine.h"
#include "common/LittleEndian.h"
#include "files/storage/ZVMacFileSystem.h"
#include "files/transfer/ZVFileChannelHooks.h"
#include "peerlink/ZVReliableDataWire.h"
#include "peerlink/ZVDatagramFormat.h"
#include "peerlink/ZVEndpointText.h"
#include "peerlink/ZVLocalIPv6Discovery.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"

namespace corvessa {

namespace {

using namespace std::chrono_literals;

constexpr int kReceiveTimeoutMs = 20;
constexpr size_t kDisconnectReasonBytes = 64;
constexpr int kDisconnectCopies = 3;
constexpr uint64_t kNanosecondsPerMillisecond = 1'000'000;

uint64_t nowNs() { return platform::uptimeNanoseconds(); }
int64_t nowMs() { return int64_t(platform::uptimeMilliseconds()); }

bool isUserReason(const std::string& reason) {
    return reason == "window-close" || reason == "shortcut" || reason == "overlay";
}

// The window fits the source size into 88 % of the visible screen (1440 x 900 without a screen).
platform::Rect sessionWindowFrame(double sourceWidth, double sourceHeight) {
    platform::Rect visible{0, 0, 1440, 900};
    if (auto screen = platform::mainScreen()) visible = screen->visibleFrame;
    double cap = std::clamp(sourceWidth, 960.0, 1920.0);
    double width = std::min(0.88 * visible.width, cap);
    double height = std::min(width * std::max(sourceHeight, 1.0) / std::max(sourceWidth, 1.0), 0.88 * visible.height);
    return platform::Rect{visible.midX() - width / 2, visible.midY() - height / 2, width, height};
}

}  // namespace

std::shared_ptr<ZVClientApplication> ZVClientApplication::create(const std::vector<std::string>& arguments) {
    std::shared_ptr<ZVClientApplication> application(new ZVClientApplication());
    application->construct(arguments);
    return application;
}

ZVClientApplication::~ZVClientApplication() {
    helloTimer_.reset();
    streamTimer_.reset();
    if (reader_) reader_->stop();
    for (const auto& queue : {receiveQueue_, pumpQueue_, controlQueue_}) {
        if (queue && !queue->isCurrent()) queue->shutdown();
    }
}

void ZVClientApplication::construct(const std::vector<std::string>& arguments) {
    std::weak_ptr<ZVClientApplication> weak = weak_from_this();
    audioPlayer_ = ZVDeferredResource<ZVAudioPlayer>::make("com.corvessa.client-audio-bootstrap");
    const auto microphoneCatalog = ZVMicrophoneDeviceCatalog::load();
    receiveQueue_ = platform::DispatchQueue::serial("com.corvessa.client-receive");
    pumpQueue_ = platform::DispatchQueue::serial("com.corvessa.client-pump");
    controlQueue_ = platform::DispatchQueue::serial("com.corvessa.client-control");
    mainQueue_ = platform::mainQueue();
    clipboardQueue_ = platform::DispatchQueue::serial("com.corvessa.client-clipboard");
    clipboardSync_ = std::make_shared<ZVMacClipboardSync>([] { return double(platform::wallClockMilliseconds()) / 1000.0; });
    ZVClipboardExchange::Wiring clipboard;
    clipboard.sync = clipboardSync_;
    clipboard.fileBridge = [weak]() -> std::shared_ptr<ZVMacFileBridge> {
        auto self = weak.lock();
        return self ? self->fileBridge() : nullptr;
    };
    clipboard.channel = [weak]() -> std::shared_ptr<ZVReliableDataChannel> {
        auto self = weak.lock();
        return self ? self->fileChannel() : nullptr;
    };
    clipboard.featuresAllow = [weak](uint32_t mask) {
        auto self = weak.lock();
        return self && self->featureGate_.allows(mask);
    };
    clipboard.configuration = [weak]() -> uint64_t {
        auto self = weak.lock();
        return self ? self->clipboardConfiguration_ : 0;
    };
    clipboard.queue = clipboardQueue_;
    clipboardExchange_ = ZVClipboardExchange::create(ZVClipboardExchangeRoles::controller(), std::move(clipboard));

    uint64_t now = nowNs();
    negotiationStartedAt_ = now;
    lastAuthenticatedPacket_ = now;
    // Due at once on the first tick: hello, ping, media health and the key-frame repeat.
    uint64_t oneSecondAgo = now > 1'000'000'000ull ? now - 1'000'000'000ull : 0;
    lastHello_ = oneSecondAgo;
    lastPing_ = oneSecondAgo;
    lastMediaPressureSample_ = oneSecondAgo;
    lastClipboardPoll_ = oneSecondAgo;
    lastStreamSample_ = now;
    lastMetricsSample_ = now;
    lastMetricTime_ = now;

    auto parsed = ZVClientLaunchConfiguration::parse(arguments);
    if (!parsed) throw ZVWireError::invalidArgument();
    launch_ = std::move(*parsed);
    if (!featureGate_.accept(launch_.requestID, launch_.features)) throw ZVWireError::invalidArgument();
    adminSessionBinding_ = launch_.adminSessionBinding;
    connectingRequestID_ = launch_.requestID;
    connectingSendEpoch_ = launch_.sendEpoch;
    microphoneSelection_ = launch_.audio.microphoneSelection;
    buildMicrophone(microphoneCatalog);
    savedSettings_ = launch_.streamSettings;
    mediaLink_ = ZVMediaLinkWatchdog(now / kNanosecondsPerMillisecond);

    // The link: a fixed port that is taken falls back to any port, except for an IPv6 peer,
    // whose native path needs the port the parent announced.
    bool peerIsIPv6 = parseIPv6Endpoint(launch_.peerHost, launch_.peerPort).has_value();
    try {
        transport_ = ZVSecureDatagramTransport::create(kControllerRole, launch_.localPort, kReceiveTimeoutMs,
                                                       launch_.bindAddress);
    } catch (const ZVWireError&) {
        if (peerIsIPv6 || !launch_.fixedControllerPort) throw;
        writeStandardError("controller UDP port could not be reserved; using an available port");
        transport_ = ZVSecureDatagramTransport::create(kControllerRole, 0, kReceiveTimeoutMs, launch_.bindAddress);
    }
    if (peerIsIPv6) {
        bool portKept = launch_.fixedControllerPort && transport_->boundPort() == launch_.localPort;
        if (!portKept || !parseIPv6Endpoint(launch_.bindAddress, launch_.localPort)) throw ZVWireError::invalidArgument();
    }
    transport_->configure(launch_.peerHost, launch_.peerPort, launch_.sessionKey, launch_.sendEpoch,
                          launch_.observedPeer);

    if (launch_.nativePathTokens.size() > 1) throw ZVWireError::invalidArgument();
    if (launch_.nativePathTokens.size() == 1) {
        auto paths = parseNativePathArguments(launch_.nativePathTokens.front());
        if (!paths) throw ZVWireError::invalidArgument();
        for (const auto& path : *paths) {
            if (path.sendEpoch == launch_.sendEpoch) throw ZVWireError::invalidArgument();
        }
        // Native sibling paths need the announced port; on any other port the token is only
        // checked. When they cannot be opened the parent is told that IPv4 carries the session.
        if (transport_->boundPort() == launch_.localPort) {
            try {
                transport_->configureNativePaths(*paths);
            } catch (const ZVWireError&) {
                writeStandardError("native IPv6 path unavailable; IPv4 continues");
            }
        }
    }

    reliableInput_ = std::make_unique<ZVReliableInputSender>(*transport_);
    userData_ = std::make_unique<ZVUserDataChannel>(*transport_, ZVUserDataChannel::kControllerChannel,
                                                    ZVUserDataChannel::kHostChannel);
    mediaReceiver_ = std::make_unique<ZVMediaReceiver>();

    inputCapture_ = std::make_shared<ZVInputCapture>();
    inputCapture_->senderBridge = [weak](const ZVInputRecord& record) {
        if (auto self = weak.lock()) self->reliableInput_->submit(ZVByteView(record.data(), record.size()));
    };
    inputCapture_->installProfile(makeHotkeyProfile(launch_.hotkeysToken));

    // Without a screen the window is sized for a 1920 x 1080 display.
    int64_t localWidth = 1920;
    int64_t localHeight = 1080;
    if (auto screen = platform::mainScreen()) {
        localWidth = int64_t(screen->visibleFrame.width);
        localHeight = int64_t(screen->visibleFrame.height);
    }
    double sourceWidth = double(launch_.requestedWidth >= 1 ? launch_.requestedWidth : localWidth);
    double sourceHeight = double(launch_.requestedHeight >= 1 ? launch_.requestedHeight : localHeight);
    window_ = std::make_shared<platform::Window>(sessionWindowFrame(sourceWidth, sourceHeight));
    window_->setTitle("Corvessa");

    auto screen = localScreenMode();
    int64_t start = nowMs();
    streamPolicy_ = std::make_shared<ZVStreamPolicy>(launch_.streamSettings, screen.width, screen.height,
                                                     screen.refreshRate, screen.dpi, launch_.peerPlatform, start);
    streamSnapshot_ = streamPolicy_->view();
    snapshotRefreshRate_ = streamPolicy_->currentRefresh;
    fpsSampleAt_ = start;

    // The video path: surface view, presenter and decoder of the session window.
    if (launch_.requestID) receiveFrameScope_ = ZVVideoFrameScope{*launch_.requestID, launch_.sendEpoch};
    surface_ = ZVVideoSurfaceView::make(platform::Rect{0, 0, 1280, 720});
    surface_->inputCapture = inputCapture_;
    surface_->setWindow(window_);
    installInputCallbacks();
    surface_->setSourceSize(ZVSize{std::max(sourceWidth, 1.0), sourceHeight});
    surface_->sessionDropTarget.sourceSize = surface_->sourceSize();
    buildSessionWindow(sourceWidth, sourceHeight);
    presenter_ = ZVVideoPresenter::create(surface_, mainQueue_);
    presenter_->onFramePresented = [weak] {
        if (auto self = weak.lock()) self->framePresented();
    };
    presenter_->onScopedFramePresented = [weak](const std::optional<ZVVideoFrameScope>& scope) {
        if (auto self = weak.lock()) self->scopedFramePresented(scope);
    };
    decoder_ = ZVVideoDecoder::create(presenter_, true, nullptr, &platform::uptimeNanoseconds);
    decoder_->onSessionCreated = [weak](ZVVideoCodec codec, bool hardware) {
        if (auto self = weak.lock()) self->decoderSessionCreated(codec, hardware);
    };
    decoder_->onFrameDecoded = [weak](int width, int height) {
        if (auto self = weak.lock()) self->decodedFrame(width, height);
    };
}

bool ZVClientApplication::running() const {
    std::lock_guard<std::mutex> guard(stateLock_);
    return running_;
}

// ----- start-up --------------------------------------------------------------------------

void ZVClientApplication::finishLaunching() {
    installTerminationSignalHandlers();
    showSessionWindow();

    auto bridge = fileBridge();
    bridge->onProgress = [](const ZVMacTransferProgress& progress) { emitEventLine(progress.eventJSON()); };
    bridge->onConflict = [](const ZVMacTransferConflict& conflict) { emitEventLine(conflict.eventJSON()); };
    bridge->onCleanupDeferred = [](const ZVMacTransferCleanupDeferral& deferral) {
        emitEventLine(deferral.eventJSON());
    };
    bridge->offeredClipboardFiles = offeredClipboardFiles;
    // Whatever peer an interrupted commit belonged to, its originals come back first; then the
    // transfers of an earlier run continue from the journal.
    bridge->transferExecutor()->submitBarrier(bridge->restoreInterruptedCommitsWork());
    bridge->transferExecutor()->submitBarrier(bridge->resumeFromJournalWork());

    bridge->onClipboardFiles = [weakExchange = std::weak_ptr<ZVClipboardExchange>(clipboardExchange_)](
                                   const std::vector<std::string>& paths,
                                   const ZVMacClipboardFileState::Publication& publication) {
        if (auto exchange = weakExchange.lock()) exchange->onRemoteClipboardFiles(paths, publication);
    };
    clipboardConfiguration_ = clipboardSync_->configure(std::string("client"), std::nullopt).value_or(0);
    if (clipboardConfiguration_ != 0) {
        std::optional<std::string> session;
        {
            std::lock_guard<std::mutex> guard(clipboardSync_->lock());
            const auto& ticket = clipboardSync_->ticketLocked();
            if (ticket && ticket->generation == clipboardConfiguration_) session = ticket->session;
        }
        if (session) {
            bridge->clipboardFilesState().beginSession(*session);
            bridge->scheduleClipboardCancellationRetries();
        }
    }

    std::weak_ptr<ZVClientApplication> weak = weak_from_this();
    reader_ = std::make_shared<ZVParentCommandReader>(STDIN_FILENO, [weak](const std::string& line) {
        if (auto self = weak.lock()) self->handleParentCommand(line);
    });
    // Written before the reader and the receive loop run, so that no answer or session event can
    // reach the parent ahead of it.
    emitEventLine("{\"type\":\"negotiating\",\"upnp\":false,\"localPort\":" + std::to_string(transport_->boundPort()) +
                  "}");
    startLoop(controlQueue_, &ZVClientApplication::readParentCommands);
    startLoop(receiveQueue_, &ZVClientApplication::receiveLoop);
    startPumpTimer();
    startStreamTimer();

    std::weak_ptr<const ZVClientApplication> weakConst = weak_from_this();
    audioPlayer_->start(
        [weakConst] {
            auto self = weakConst.lock();
            return self ? self->makeAudioPlayer() : nullptr;
        },
        // The player is stopped when the resource is: a player left running would keep the
        // sound device after the session ended.
        [](const std::shared_ptr<ZVAudioPlayer>& player) { player->stop(); },
        [](const std::shared_ptr<ZVAudioPlayer>&) {});

    sendHello();
}

void ZVClientApplication::installTerminationSignalHandlers() {
    std::weak_ptr<ZVClientApplication> weak = weak_from_this();
    for (int signal : {SIGTERM, SIGINT}) {
        auto source = platform::SignalSource::make(signal, mainQueue_, [weak] {
            if (auto self = weak.lock()) self->disconnect("signal");
        });
        if (source) terminationSources_.push_back(std::move(source));
    }
}

void ZVClientApplication::startLoop(const std::shared_ptr<platform::DispatchQueue>& queue,
                                    void (ZVClientApplication::*body)()) {
    std::weak_ptr<ZVClientApplication> weak = weak_from_this();
    queue->async([weak, body] {
        if (auto self = weak.lock()) ((*self).*body)();
    });
}

void ZVClientApplication::readParentCommands() {
    // The reader holds the application only weakly; keeping it alive here would keep the whole
    // application alive as long as standard input stays open.
    auto reader = reader_;
    controlQueue_->async([reader] { reader->run(); });
}

void ZVClientApplication::startPumpTimer() {
    std::weak_ptr<ZVClientApplication> weak = weak_from_this();
    helloTimer_ = std::make_unique<platform::DispatchTimer>(
        pumpQueue_, 10ms,
        [weak] {
            if (auto self = weak.lock()) self->pumpTick();
        },
        0ns);
}

void ZVClientApplication::startStreamTimer() {
    std::weak_ptr<ZVClientApplication> weak = weak_from_this();
    streamTimer_ = std::make_unique<platform::DispatchTimer>(mainQueue_, 50ms, [weak] {
        if (auto self = weak.lock()) self->streamTick();
    });
}

std::shared_ptr<ZVMacFileBridge> ZVClientApplication::fileBridge() {
    std::lock_guard<std::mutex> guard(lazyLock_);
    if (!fileBridge_) {
        std::weak_ptr<ZVClientApplication> weak = weak_from_this();
        auto hooks = makeFileChannelHooks(
            [weak]() -> std::shared_ptr<ZVReliableDataChannel> {
                if (auto self = weak.lock()) return self->fileChannel();
                return nullptr;
            },
            controllerFileMessageMasks, fileGrant());
        ZVMacFileBridge::Configuration configuration;
        configuration.role = ZVMacFileRole::controller;
        configuration.filesystem = ZVMacFileSystem::makeDefault();
        configuration.send = std::move(hooks.send);
        configuration.sendBatch = std::move(hooks.sendBatch);
        configuration.roomFor = std::move(hooks.roomFor);
        configuration.peerIdentity = launch_.peerIdentity;
        configuration.drop = [weak](int32_t x, int32_t y, const std::vector<std::string>& paths) {
            auto self = weak.lock();
            // A local drag that cannot start is all the controller can tell of.
            return self && self->startLocalDragFromRemote(x, y, paths) ? ZVFileReason::none : ZVFileReason::cancelled;
        };
        fileBridge_ = ZVMacFileBridge::create(std::move(configuration));
    }
    return fileBridge_;
}

std::shared_ptr<ZVMacFileRequestDispatcher> ZVClientApplication::fileRequestDispatcher() {
    auto bridge = fileBridge();
    auto channel = fileChannel();
    std::lock_guard<std::mutex> guard(lazyLock_);
    if (!fileRequestDispatcher_) {
        fileRequestDispatcher_ =
            ZVMacFileRequestDispatcher::create(bridge, ZVMacFileRequestSchedulerSettings::controllerDispatcher());
        // A message answered "not delivered" while its work was queued is delivered and
        // acknowledged from the worker as soon as that work finished, rather than when the host
        // repeats it; what its work queued leaves with it.
        std::weak_ptr<ZVClientApplication> weakSelf = weak_from_this();
        fileRequestDispatcher_->setWorkFinishedListener([weakSelf](ZVByteView message) {
            auto self = weakSelf.lock();
            if (!self) return;
            auto channel = self->fileChannel();
            channel->deliverHeld(
                reliabledata::fileTag, message,
                [&self](uint32_t tag, ZVByteView held) { return self->deliverReliableMessage(tag, held); },
                makeReliableSendOperation(self->transport_, self->featureGate_));
            channel->pumpIfIdle(makeReliableBatchSendOperation(self->transport_, self->featureGate_));
        });
        // What file work queues leaves at once, not at the next tick of the main loop.
        std::weak_ptr<ZVReliableDataChannel> weakChannel = channel;
        channel->setQueuedListener([weakSelf, weakChannel] {
            auto self = weakSelf.lock();
            auto queuedOn = weakChannel.lock();
            if (self && queuedOn) queuedOn->pumpIfIdle(makeReliableBatchSendOperation(self->transport_, self->featureGate_));
        });
        // A transfer the full channel refused goes on as soon as it has room, not at the next tick.
        std::weak_ptr<ZVMacFileBridge> weakBridge = bridge;
        channel->setRoomListener([weakBridge] {
            if (auto roomFor = weakBridge.lock()) roomFor->channelHasRoom();
        });
    }
    return fileRequestDispatcher_;
}

ZVFileGrant ZVClientApplication::fileGrant() {
    return makeFileGrant(weak_from_this(),
                         [](ZVClientApplication& self) -> ZVDesktopSessionFeatureGate& { return self.featureGate_; });
}

bool ZVClientApplication::deliverReliableMessage(uint32_t tag, ZVByteView message) {
    if (tag == reliabledata::fileTag) {
        // What the grant does not allow is dropped: nothing acts on it, and a transfer it was
        // part of ends as refused instead of waiting for it.
        if (!admitReceivedFileMessage(controllerFileMessageMasks, fileGrant(), message)) {
            fileBridge()->endTransferDroppedByGate(message);
            return true;
        }
        return deliverFileMessage(*fileRequestDispatcher(), message);
    }
    if (tag == reliabledata::clipboardTextTag) return clipboardExchange_->deliverClipboardMessage(message);
    return false;
}

std::shared_ptr<ZVReliableDataChannel> ZVClientApplication::fileChannel() {
    std::lock_guard<std::mutex> guard(lazyLock_);
    if (!fileChannel_) {
        fileChannel_ = std::make_shared<ZVReliableDataChannel>(ZVUserDataChannel::kControllerChannel, 65536, std::nullopt);
    }
    return fileChannel_;
}

std::shared_ptr<ZVMediaPressureEndpoint> ZVClientApplication::mediaPressure() {
    auto channel = fileChannel();
    std::lock_guard<std::mutex> guard(lazyLock_);
    if (!mediaPressure_) {
        mediaPressure_ = std::make_shared<ZVMediaPressureEndpoint>(ZVMediaPressureEndpoint::Role::client, channel);
    }
    return mediaPressure_;
}

std::shared_ptr<ZVMacFilePanel> ZVClientApplication::filePanel() {
    auto bridge = fileBridge();
    std::lock_guard<std::mutex> guard(lazyLock_);
    if (!filePanel_) {
        // The panel browses through a file system of its own, set up like the bridge's.
        filePanel_ = ZVMacFilePanel::create(
            bridge, ZVMacFileSystem::makeDefault(),
            [](std::string_view key, const std::map<std::string, std::string>& values) {
                return ZVI18n::localizedText(key, values);
            });
    }
    return filePanel_;
}

void ZVClientApplication::sendHello() {
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        lastHello_ = nowNs();
    }
    try {
        transport_->sendDatagram(ZVPacketType::hello, makeHelloPayload(launch_.sessionID), ZVSendPathMode::preferred, 0,
                                 true);
    } catch (const ZVWireError&) {
        // The next tick says hello again.
    }
}

// ----- periodic work ---------------------------------------------------------------------

void ZVClientApplication::pumpTick() {
    if (!running()) return;

    reliableInput_->pump();
    fileBridge()->tick();
    fileChannel()->pump(makeReliableBatchSendOperation(transport_, featureGate_));

    uint64_t now = nowNs();
    bool accepted, everAccepted, firstFrame, hasDecodedFrame;
    uint64_t lastAuthenticated, lastHello;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        accepted = accepted_;
        everAccepted = everAccepted_;
        firstFrame = firstFrame_;
        hasDecodedFrame = hasDecodedFrame_;
        lastAuthenticated = lastAuthenticatedPacket_;
        lastHello = lastHello_;
    }

    if (!everAccepted && now - negotiationStartedAt_ >= kNegotiationTimeoutNs) {
        emitEventLine(R"({"type":"connect-timeout","error":"media_connect_timeout"})");
        disconnect("connect-timeout");
        return;
    }
    if (accepted && !firstFrame && now >= lastAuthenticated && now - lastAuthenticated >= kStartupSilenceTimeoutNs) {
        emitEventLine(R"({"type":"connection-lost","error":"media_silence_timeout"})");
        disconnect("remote-timeout");
        return;
    }
    if (checkMediaLink(now)) return;
    if (!accepted && now - lastHello >= kHelloIntervalNs) sendHello();
    if (accepted) pumpWhileAccepted(now, hasDecodedFrame);
}

bool ZVClientApplication::checkMediaLink(uint64_t now) {
    ZVMediaLinkWatchdog::Outcome outcome;
    uint64_t silenceMs;
    uint32_t generation;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        uint64_t last = lastAuthenticatedPacket_;
        silenceMs = now > last ? (now - last) / kNanosecondsPerMillisecond : 0;
        outcome = mediaLink_.check(now / kNanosecondsPerMillisecond, silenceMs, firstFrame_, accepted_);
        generation = mediaLink_.linkGeneration;
    }
    if (outcome == ZVMediaLinkWatchdog::Outcome::linkLost) {
        emitEventLine(R"({"type":"network-failed","error":"media_link_lost"})");
        disconnect("media-link-lost");
        return true;
    }
    if (outcome == ZVMediaLinkWatchdog::Outcome::stalled) {
        emitEventLine("{\"type\":\"media-stalled\",\"silentMs\":" +
                      std::to_string(std::min<uint64_t>(silenceMs, UINT32_MAX)) +
                      ",\"generation\":" + std::to_string(generation) + "}");
        std::weak_ptr<ZVClientApplication> weak = weak_from_this();
        mainQueue_->async([weak] {
            auto self = weak.lock();
            if (!self) return;
            self->inputCapture_->releaseAllInput();
            self->setReconnectingIndicator(true);
        });
    }
    return false;
}

void ZVClientApplication::pumpWhileAccepted(uint64_t now, bool hasDecodedFrame) {
    uint64_t lastAuthenticated;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        lastAuthenticated = lastAuthenticatedPacket_;
    }
    uint64_t silenceNs = now > lastAuthenticated ? now - lastAuthenticated : 0;
    uint64_t pingInterval = silenceNs >= 1'000'000'000ull ? 200'000'000ull : 500'000'000ull;
    if (now - lastPing_ >= pingInterval) sendPing();
    pumpRequestRepeats();
    if (now - lastMetricsSample_ >= 1'000'000'000ull) {
        lastMetricsSample_ = now;
        double networkMs;
        {
            std::lock_guard<std::mutex> guard(stateLock_);
            networkMs = measuredNetworkMs_;
        }
        emitEventLine(metricsEventJSON(collectMetricsSample(networkMs)));
    }
    if (now - lastMediaPressureSample_ >= 100'000'000ull) {
        lastMediaPressureSample_ = now;
        reportMediaHealth(now);
    }
    sampleStream(now);
    bool repeatKeyframeRequest = false, lossRequest = false;
    {
        // Until the first frame decodes the host is asked for a key frame once a refresh period,
        // together with the receive loop's own requests; after that a concealed loss that no
        // refresh healed is asked for here.
        std::lock_guard<std::mutex> guard(receiveStateLock_);
        const uint64_t nowMs = platform::uptimeMilliseconds();
        if (!hasDecodedFrame) {
            repeatKeyframeRequest = keyframeRequests_.shouldRequest(ZVKeyframeRequestGate::Need::keyframe, nowMs);
        } else {
            lossRequest = keyframeRequests_.takeDueRequest(nowMs);
            // Withheld pictures stand still until the stream heals. The keyframe asked for when
            // it broke may be lost or cut short, and a slow host takes long to refresh: the host
            // is asked again once a refresh period has passed.
            if (!lossRequest && decoder_->withholdingUntilHealed())
                repeatKeyframeRequest = keyframeRequests_.takeRepeatRequest(nowMs);
        }
    }
    if (lossRequest) {
        emitEventLine(R"({"type":"video-recovery","action":"request-keyframe","reason":"fragment-loss"})");
    }
    if (repeatKeyframeRequest || lossRequest) {
        uint8_t reason = keyframeRecoveryReason_.load();
        try {
            transport_->sendDatagram(ZVPacketType::keyframeRequest, ZVByteView(&reason, 1), ZVSendPathMode::preferred, 0,
                                     true);
        } catch (const ZVWireError&) {
        }
    }
    // The clipboard poll runs on its own queue: a slow clipboard owner must never hold up the
    // pings. While one runs the tick skips, and the next due tick starts the next.
    if (now - lastClipboardPoll_ >= kClipboardPollIntervalNs && !clipboardExchange_->pollRunning()) {
        lastClipboardPoll_ = now;
        clipboardExchange_->startPoll();
    }
}

ZVMetricsSample ZVClientApplication::collectMetricsSample(double networkMs) {
    uint64_t now = nowNs();
    ZVMetricsSample sample;
    sample.decoder = decoder_->statistics();
    {
        std::lock_guard<std::mutex> guard(receiveStateLock_);
        sample.video = mediaReceiver_->counters();
    }
    uint64_t elapsed = now > lastMetricTime_ ? now - lastMetricTime_ : 0;
    uint64_t frames = sample.decoder.decodedFrames >= lastMetricFrames_ ? sample.decoder.decodedFrames - lastMetricFrames_ : 0;
    sample.fps = elapsed > 0 ? double(frames) * 1e9 / double(elapsed) : 0;
    lastMetricFrames_ = sample.decoder.decodedFrames;
    lastMetricTime_ = now;
    lastNetworkMs_ = networkMs;
    sample.networkMs = networkMs;
    sample.hevc = currentVideoCodec_.load() == ZVVideoCodec::hevc;
    sample.remote = remoteHostTelemetry_.metricsSnapshot();

    int64_t bitrate;
    bool punched;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        sample.encodeMs = remoteEncodeMetric_;
        // What the stream policy holds, never the launch values (which may be -1).
        sample.width = streamSnapshot_.width;
        sample.height = streamSnapshot_.height;
        sample.refreshRate = snapshotRefreshRate_;
        sample.resourceFallback = streamSnapshot_.resourceFallback;
        bitrate = streamSnapshot_.bitrate;
        punched = ipv4Punched_;
    }
    std::string encodeText = "--";
    if (sample.encodeMs) {
        char text[32];
        std::snprintf(text, sizeof(text), "%.1f", *sample.encodeMs);
        encodeText = text;
    }
    char status[256];
    std::snprintf(status, sizeof(status), "FPS %.1f   ENC %s ms   DEC %.1f ms   NET %.1f ms   %s   %lld Mbps   %s",
                  sample.fps, encodeText.c_str(), sample.decoder.decodeLatencyMs, networkMs,
                  sample.hevc ? "HEVC" : "H.264", (long long)bitrate, sample.decoder.hardwareAccelerated ? "HW" : "SW");
    const char* path = transport_->currentPathFamily() == 6 ? "connection.ipv6Direct"
                       : punched                              ? "connection.ipv4Punch"
                                                              : "connection.ipv4Direct";
    std::string line = std::string(status) + "   " + ZVI18n::localizedText(path);
    std::weak_ptr<ZVClientApplication> weak = weak_from_this();
    mainQueue_->async([weak, line] {
        auto self = weak.lock();
        if (!self) return;
        self->windowStatus_ = line;
        self->checkStartupGate();
        self->overlay_->statsLabel->setText(line);
        self->updateWindowTitle();
        self->rootView_->panel->setNeedsDisplay();
    });
    return sample;
}

void ZVClientApplication::sendPing() {
    lastPing_ = nowNs();
    uint64_t value = nowNs();
    ZVBytes payload;
    appendLE64(payload, value);
    // One probe round: the ping measures every ready path and carries the loss reports.
    if (!transport_->sendPathProbes(payload)) return;
    uint64_t after = nowNs();
    std::lock_guard<std::mutex> guard(stateLock_);
    pingTimings_.record(value, after > value ? after - value : 0);
}

void ZVClientApplication::reportMediaHealth(uint64_t now) {
    uint32_t inputAge = reliableInput_->snapshot().oldestAgeMilliseconds;
    uint64_t backlog = decoder_->backlog();
    std::optional<ZVControllerAudioPlayoutStats> audio;
    std::optional<ZVAudioStreamHealth::Snapshot> audioHealth;
    audioPlayer_->withValue([&](ZVAudioPlayer& player) {
        audio = player.stats();
        audioHealth = player.health().snapshot();
    });
    bool accepted;
    uint64_t silenceMs;
    double rtt;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        accepted = accepted_;
        uint64_t last = lastAuthenticatedPacket_;
        silenceMs = now > last ? (now - last) / kNanosecondsPerMillisecond : 0;
        rtt = lastMeasuredRTTMilliseconds_;
    }
    if (!accepted) return;
    if (audioHealth) emitEventLine(ZVAudioStreamHealth::eventLine(*audioHealth));
    reportMicrophoneCapture();

    ZVMediaPressureSample sample;
    sample.now = platform::uptimeMilliseconds();
    sample.mediaActive = true;
    sample.pingRTTMilliseconds = rtt;
    sample.mediaQueue = uint32_t(std::min<uint64_t>((backlog & 0xffffffffull) + (backlog >> 32 & 1), UINT32_MAX));
    sample.audioQueuedMilliseconds = audio ? audio->queuedMs : 0;
    sample.audioUnderruns = audio ? audio->underruns : 0;
    sample.inputAgeMilliseconds = inputAge;
    sample.heartbeatAgeMilliseconds = uint32_t(std::min<uint64_t>(silenceMs, UINT32_MAX));
    auto reading = mediaPressure()->update(sample);

    auto channel = fileChannel();
    auto bulk = channel->bulkSettings();
    uint64_t queued = reading.reliableQueueDepth != 0 ? channel->statistics().queuedBytes : 0;
    emitEventLine(ZVReliableDataChannel::qosEventLine(bulk.fragmentWindow, bulk.mediaActive, bulk.paused, bulk.reason,
                                                      queued));
}

void ZVClientApplication::sampleStream(uint64_t now) {
    uint64_t previous;
    double rtt;
    bool transportAlive;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        if (now - lastStreamSample_ < 1'000'000'000ull) return;
        previous = lastStreamSample_;
        lastStreamSample_ = now;
        rtt = lastMeasuredRTTMilliseconds_;
        uint64_t last = lastAuthenticatedPacket_;
        transportAlive = last > now || (now - last) / kNanosecondsPerMillisecond < 2000;
    }
    uint64_t presented = decoder_->statistics().presentedFrames;
    uint64_t elapsedMs = (now - previous) / kNanosecondsPerMillisecond;
    double renderedFps = 0;
    if (elapsedMs > 0 && presented >= streamSampleFrames_) {
        double fps = double(presented - streamSampleFrames_) * 1000.0 / double(std::min<uint64_t>(elapsedMs, UINT32_MAX));
        if (std::isfinite(fps) && fps > 0) renderedFps = fps;
    }
    streamSampleFrames_ = presented;
    ZVMediaReceiverCounters counters;
    {
        std::lock_guard<std::mutex> guard(receiveStateLock_);
        counters = mediaReceiver_->counters();
    }
    sendVideoRepairReport(counters);
    auto sample = streamSampler_.take(counters, now / kNanosecondsPerMillisecond, renderedFps, rtt, transportAlive);
    if (!sample) return;
    std::weak_ptr<ZVClientApplication> weak = weak_from_this();
    int64_t nowMilliseconds = int64_t(now / kNanosecondsPerMillisecond);
    mainQueue_->async([weak, sample = *sample, nowMilliseconds] {
        if (auto self = weak.lock()) self->applyStreamSample(sample, nowMilliseconds);
    });
}

void ZVClientApplication::sendVideoRepairReport(const ZVMediaReceiverCounters& counters) {
    // A new receiver (a new link) starts its counters again: its first second is the baseline.
    const auto& previous = repairReportCounters_;
    if (previous && counters.fragmentsLost >= previous->fragmentsLost &&
        counters.fragmentsReceived >= previous->fragmentsReceived) {
        videoLoss_.update(counters.fragmentsLost - previous->fragmentsLost,
                          counters.fragmentsReceived - previous->fragmentsReceived);
    }
    repairReportCounters_ = counters;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        if (!accepted_) return;
    }
    ZVVideoRepairReport report;
    report.lossPerMillion = uint32_t(std::lround(std::clamp(videoLoss_.value(), 0.0, 1.0) * 1e6));
    userData_->sendText(kVideoRepairReportKind, videoRepairReportText(report));
}

// ----- parent commands -------------------------------------------------------------------

void ZVClientApplication::handleParentCommand(const std::string& line) {
    std::weak_ptr<ZVClientApplication> weak = weak_from_this();
    auto onMain = [this, weak](auto work) {
        mainQueue_->async([weak, work] {
            if (auto self = weak.lock()) work(*self);
        });
    };
    auto startsWith = [&](std::string_view prefix) { return std::string_view(line).starts_with(prefix); };

    if (startsWith("ZV_LANGUAGE 1 ")) {
        if (auto locale = parseLanguageCommand(line)) {
            onMain([locale = *locale](ZVClientApplication& self) { self.applyLanguageCommand(locale); });
        }
    } else if (startsWith("ZV_CONNECTING ")) {
        if (auto metadata = parseConnectingCommand(line)) {
            onMain([metadata = *metadata](ZVClientApplication& self) { self.applyConnectingCommand(metadata); });
        }
    } else if (startsWith("ZV_HOTKEYS ")) {
        if (auto token = parseHotkeysCommand(line)) {
            onMain([token = *token](ZVClientApplication& self) { self.applyHotkeysCommand(token); });
        }
    } else if (startsWith("ZV_FILE_CONTROL ")) {
        fileBridge()->submitFileControlCommand(line);
    } else if (startsWith("ZV_PROBE2 ")) {
        handleProbeCommand(line);
    } else if (startsWith("ZV_CLIENT_OBSERVED_IP ")) {
        handlePeerObservationCommand(line);
    } else if (startsWith("ZV_CLIENT_PUNCH_PLAN ")) {
        handlePunchPlanCommand(line);
    } else if (startsWith("ZV_CLIENT_PUNCH ")) {
        handlePunchCommand(line);
    } else if (startsWith("ZV_CLIENT_PUNCH_PAUSE ")) {
        handlePunchPauseCommand(line);
    } else if (startsWith("ZV_RECONNECT ")) {
        applyReconnect(line);
    } else if (auto settings = parseSettingsCommand(line)) {
        onMain([settings = *settings](ZVClientApplication& self) { self.applySettingsCommand(settings); });
    } else if (auto metrics = parseRemoteMetricsCommand(line)) {
        std::lock_guard<std::mutex> guard(stateLock_);
        // A value the host reported itself wins over the parent's estimate.
        if (!remoteEncodeMetricDirect_) remoteEncodeMetric_ = metrics->encodeMs;
    }
}

bool ZVClientApplication::ownsNetworkCommandLocked(const std::string& requestID, uint16_t localPort,
                                                   bool requireNotAccepted) const {
    if (!running_ || candidateCommandsFinished_) return false;
    if (requireNotAccepted && accepted_) return false;
    if (transport_->boundPort() != localPort) return false;
    return adminSessionBinding_ && adminBindingMatches(*adminSessionBinding_, requestID);
}

void ZVClientApplication::applyLanguageCommand(const std::string& locale) {
    ZVI18n::selectLocale(locale);
    {
        std::lock_guard<std::mutex> guard(lazyLock_);
        if (filePanel_) filePanel_->applyLocalizedTexts();
    }
    applyLocalizedTexts();
    rebuildMicrophoneMenu();
    emitEventLine("{\"type\":\"language\",\"locale\":" + escapeJSONString(ZVI18n::currentLocale()) + "}");
}

void ZVClientApplication::applyConnectingCommand(const ZVConnectingCardMetadata& metadata) {
    bool visible;
    bool firstFrame;
    uint64_t presented;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        if (!running_) return;
        if (connectingRequestID_ != metadata.requestID || connectingSendEpoch_ != metadata.sendEpoch) return;
        const auto& shown = connectingDisplay_.metadata;
        bool sameScope = shown && shown->requestID == metadata.requestID && shown->sendEpoch == metadata.sendEpoch;
        connectingDisplay_.metadata = metadata;
        if (!sameScope) {
            connectingDisplay_.visible = true;
            connectingDisplay_.baseline = metadata.reconnecting ? connectingFrameBaseline_ : 0;
        }
        connectingNeedsPresentation_ = connectingDisplay_.visible;
        visible = connectingDisplay_.visible;
        firstFrame = firstFrame_;
        presented = connectingPresentedFrames_;
    }
    updateConnectingCard();
    if (visible && !firstFrame && !window_->isVisible()) window_->makeKeyAndOrderFront();
    reportStreamPresented(metadata.requestID, metadata.sendEpoch, presented);
}

void ZVClientApplication::applyHotkeysCommand(const std::string& token) {
    inputCapture_->releaseAllInput();
    inputCapture_->installProfile(makeHotkeyProfile(token));
    const auto profile = inputCapture_->profile();
    overlay_->disconnectButton->toolTip = profile.bindings[ZVHotkeyProfile::disconnectSlot].displayText();
    overlay_->fullscreenButton->toolTip = profile.bindings[ZVHotkeyProfile::fullscreenSlot].displayText();
    updateWindowTitle();
}

void ZVClientApplication::handleProbeCommand(const std::string& line) {
    auto probe = parseProbeCommand(line);
    if (!probe) return;
    int status = 0;
    try {
        transport_->sendRawProbe(probe->host, probe->port, probe->payload);
    } catch (const ZVWireError&) {
        status = -1;
    }
    emitEventLine("{\"type\":\"media-probe\",\"status\":" + std::to_string(status) + "}");
}

void ZVClientApplication::handlePeerObservationCommand(const std::string& line) {
    auto command = parseClientObservedIP(line);
    if (!command) return;
    std::optional<std::string> binding;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        if (!ownsNetworkCommandLocked(command->requestID, command->localPort, false)) return;
        binding = adminSessionBinding_;
    }
    auto event = transport_->applyPeerObservation(binding, *command);
    if (!event) return;
    {
        // A disconnect while the transport worked suppresses the answer.
        std::lock_guard<std::mutex> guard(stateLock_);
        if (!ownsNetworkCommandLocked(command->requestID, command->localPort, false)) return;
    }
    emitEventLine(*event);
}

void ZVClientApplication::handlePunchPlanCommand(const std::string& line) {
    auto command = parseClientPunchPlan(line);
    if (!command) return;
    std::optional<std::string> binding;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        if (!ownsNetworkCommandLocked(command->requestID, command->localPort, true)) return;
        binding = adminSessionBinding_;
    }
    auto event = transport_->applyClientPunchPlan(binding, platform::continuousMilliseconds(), *command);
    if (!event) return;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        if (!ownsNetworkCommandLocked(command->requestID, command->localPort, true)) return;
    }
    emitEventLine(*event);
}

void ZVClientApplication::handlePunchCommand(const std::string& line) {
    auto command = parseClientPunch(line);
    if (!command) return;
    bool queued = false;
    std::optional<std::string> natPunch;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        if (ownsNetworkCommandLocked(command->requestID, command->localPort, true)) {
            queued = transport_->scheduleCandidatePunch(ZVPacketType::hello, makeHelloPayload(launch_.sessionID),
                                                        command->targets);
        }
        if (queued) {
            uint64_t t = platform::uptimeMilliseconds();
            if (candidateRequestID_ != command->requestID) {
                candidateRequestID_ = command->requestID;
                candidateStartedAtMs_ = t;
                candidateAttemptedPackets_ = 0;
            }
            candidateAttemptedPackets_ += int64_t(command->targets.size());
            uint64_t elapsed = t >= candidateStartedAtMs_ ? t - candidateStartedAtMs_ : 0;
            natPunch = "{\"type\":\"nat-punch\",\"mode\":\"multi\",\"ports\":" + std::to_string(command->targets.size()) +
                       ",\"attemptedPackets\":" + std::to_string(candidateAttemptedPackets_) +
                       ",\"elapsedMs\":" + std::to_string(elapsed) + "}";
        }
    }
    emitEventLine(candidatePunchEventLine(queued, command->batch));
    if (natPunch) emitEventLine(*natPunch);
}

void ZVClientApplication::handlePunchPauseCommand(const std::string& line) {
    auto command = parseClientPunchPause(line);
    if (!command) return;
    std::lock_guard<std::mutex> guard(stateLock_);
    if (!ownsNetworkCommandLocked(command->requestID, command->localPort, false)) return;
    // Abandons scheduled bursts only; the budget itself keeps running.
    transport_->advanceCandidateGeneration();
}

// ----- the end of a session --------------------------------------------------------------

void ZVClientApplication::disconnect(const std::string& reason) {
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        if (!running_) return;
        running_ = false;
        transport_->cancelCandidateWork();
    }
    bool user = isUserReason(reason);
    if (user) emitEventLine(R"({"type":"user-disconnect"})");
    remoteHostTelemetry_.clear();
    // The window system is only touched from the main queue; from elsewhere the teardown (on the
    // main queue) releases the capture, and the host lets go of every held key when the session ends.
    if (mainQueue_->isCurrent()) releaseCapturedInput();
    ZVBytes payload(reason.begin(), reason.begin() + std::min(reason.size(), kDisconnectReasonBytes));
    for (int copy = 0; copy < kDisconnectCopies; ++copy) {
        try {
            transport_->sendDatagram(ZVPacketType::disconnect, payload, ZVSendPathMode::preferred, 0, true);
        } catch (const ZVWireError&) {
        }
    }
    std::weak_ptr<ZVClientApplication> weak = weak_from_this();
    mainQueue_->async([weak, reason, user] {
        if (auto self = weak.lock()) self->finishDisconnect(reason, user);
    });
}

void ZVClientApplication::finishDisconnect(const std::string& reason, bool userReason) {
    (void)reason;
    finishSessionSettings(userReason);
    window_->orderOut();
    requestTermination();
}

void ZVClientApplication::requestTermination() {
    if (mainQueue_->isCurrent()) {
        tearDown();
        return;
    }
    std::weak_ptr<ZVClientApplication> weak = weak_from_this();
    mainQueue_->async([weak] {
        if (auto self = weak.lock()) self->tearDown();
    });
}

void ZVClientApplication::tearDown() {
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        if (terminationPending_) return;
        terminationPending_ = true;
        candidateCommandsFinished_ = true;
        transport_->cancelCandidateWork();
    }
    if (helloTimer_) helloTimer_->cancel();
    if (streamTimer_) streamTimer_->cancel();
    releaseCapturedInput();
    reliableInput_->reset();

    auto bridge = fileBridge();
    filePanel()->dismiss();
    remoteSessionDrag()->clearCache();
    auto dispatcher = fileRequestDispatcher();
    dispatcher->scheduler()->shutdown();
    std::weak_ptr<ZVMacFileBridge> disconnectingBridge = bridge;
    bridge->transferExecutor()->deactivate([disconnectingBridge](const MacFileTransferContext&) {
        if (auto fileBridge = disconnectingBridge.lock()) fileBridge->handleDisconnect();
        return true;
    });
    mediaPressure()->reset();
    fileChannel()->reset();

    decoder_->shutdown();
    stopMicrophone();
    removeSessionDropTarget();
    removeFilePanelDropTarget();
    if (filePanelNativeWindow_) filePanelNativeWindow_->close();
    filePanelNativeWindow_.reset();
    if (nativeWindow_) nativeWindow_->close();
    nativeWindow_.reset();
    audioPlayer_->stop();
    transport_->closeSession();
    emitEventLine(R"({"type":"disconnected"})");
    if (reader_) reader_->stop();

    // The process ends once file work has stopped, or after a bounded wait for it.
    dispatcher->scheduler()->shutdown();
    std::weak_ptr<ZVClientApplication> weak = weak_from_this();
    std::weak_ptr<ZVMacFileBridge> weakBridge = bridge;
    auto mainQueue = mainQueue_;
    bridge->transferExecutor()->shutdown({},
                                         [weak, weakBridge, mainQueue] {
                                             if (auto fileBridge = weakBridge.lock()) {
                                                 std::lock_guard<std::recursive_mutex> guard(fileBridge->lock());
                                                 fileBridge->suspendForReconnect();
                                                 fileBridge->failPendingFetches(
                                                     "The connection closed before the item arrived.");
                                             }
                                             mainQueue->async([weak] {
                                                 if (auto self = weak.lock()) self->answerTermination();
                                             });
                                         });
    mainQueue_->asyncAfter(std::chrono::milliseconds(kFileWorkWaitMs), [weak] {
        if (auto self = weak.lock()) self->answerTermination();
    });
}

void ZVClientApplication::answerTermination() {
    {
        std::lock_guard<std::mutex> guard(terminationLock_);
        terminateNow_ = true;
    }
    terminationAnswered_.notify_all();
}

void ZVClientApplication::runUntilTerminated() {
    {
        std::unique_lock<std::mutex> lock(terminationLock_);
        terminationAnswered_.wait(lock, [this] { return terminateNow_; });
    }
    terminationSources_.clear();
    helloTimer_.reset();
    streamTimer_.reset();
    if (reader_) reader_->stop();
    receiveQueue_->shutdown();
    controlQueue_->shutdown();
    pumpQueue_->shutdown();
    clipboardQueue_->shutdown();
}

}  // namespace corvessa
