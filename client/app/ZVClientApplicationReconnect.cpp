// A session that survives a change of network: the parent's "ZV_RECONNECT " moves the live link
// to a new socket, peer, key and send epoch without restarting the program; the host's acceptance
// of the new link restores what the interruption suspended.
#include "client/app/ZVClientApplication.h"
#include "client/app/ZVReconnectCommand.h"
#include "client/app/ZVControlMessageKinds.h"
#include "common/CommandParsers.h"
#include "common/EventLine.h"
#include "platform/Clock.h"

namespace corvessa {

void ZVClientApplication::applyReconnect(const std::string& line) {
    if (!running()) return;
    // Every field is checked before anything is touched: an invalid line leaves the session as it was.
    auto command = parseReconnectCommand(line);
    if (!command) {
        emitEventLine(R"({"type":"media-reconnect","status":-1,"error":"invalid_command"})");
        return;
    }
    if (!featureGate_.canAccept(command->requestID, command->features)) return;

    uint64_t now = platform::uptimeNanoseconds();
    bool tryTemporaryPort;
    bool wasAccepted;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        // An IPv4 peer whose previous reconnect was never accepted: the fixed port may be what fails.
        tryTemporaryPort = launch_.fixedControllerPort && mediaLink_.reconnectRequested && !accepted_ &&
                           command->peerHost.find(':') == std::string::npos;
        wasAccepted = accepted_;
        accepted_ = false;
        ipv4Punched_ = false;
        mediaLink_.beginReconnect(now / 1'000'000);
    }
    {
        std::lock_guard<std::mutex> guard(requestLock_);
        requests_.dropPending();
    }
    reliableInput_->suspendAndReset();
    quiesceFileServicesForReconnect();

    auto fail = [&] {
        reliableInput_->setSuspended(false);
        {
            std::lock_guard<std::mutex> guard(stateLock_);
            accepted_ = wasAccepted;
        }
        emitEventLine(R"({"type":"media-reconnect","status":-1})");
    };
    {
        std::lock_guard<std::mutex> receiveGuard(receiveStateLock_);
        if (tryTemporaryPort) writeStandardError("controller UDP path did not recover; trying a temporary port");
        std::unique_lock<std::recursive_mutex> gate(featureGate_.lock());
        if (!featureGate_.canAccept(command->requestID, command->features)) {
            gate.unlock();
            return fail();
        }
        fileChannel()->reset();
        bool keepPort = launch_.fixedControllerPort && !tryTemporaryPort;
        std::string bindAddress = command->localAddress.value_or("auto");
        try {
            transport_->rebind(bindAddress, keepPort ? transport_->boundPort() : 0);
        } catch (const ZVWireError&) {
            bool rebound = false;
            if (launch_.fixedControllerPort) {
                writeStandardError("controller UDP port could not be retained on the new interface; using an available port");
                try {
                    transport_->rebind(bindAddress, 0);
                    rebound = true;
                    keepPort = false;
                } catch (const ZVWireError&) {
                }
            }
            if (!rebound) {
                gate.unlock();
                return fail();
            }
        }
        ++sessionEpoch_;
        try {
            transport_->configure(command->peerHost, command->peerPort, command->sessionKey, command->sendEpoch,
                                  command->observedPeerAddress);
        } catch (const ZVWireError&) {
            gate.unlock();
            return fail();
        }
        if (!command->nativePaths.empty() && keepPort) {
            try {
                transport_->configureNativePaths(command->nativePaths);
            } catch (const ZVWireError&) {
                writeStandardError("native IPv6 replacement path unavailable; IPv4 continues");
            }
        }
        receiveFrameScope_ = ZVVideoFrameScope{command->requestID, command->sendEpoch};
        featureGate_.accept(command->requestID, command->features);
    }

    uint32_t generation;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        accepted_ = false;
        mediaLink_.reconnectRequested = true;
        generation = ++mediaLink_.linkGeneration;
        lastAuthenticatedPacket_ = platform::uptimeNanoseconds();
        adminSessionBinding_ = makeAdminSessionBinding(command->requestID, command->bindingTag);
        connectingRequestID_ = command->requestID;
        connectingSendEpoch_ = command->sendEpoch;
        connectingPresentedFrames_ = 0;
        connectingFrameBaseline_ = 0;
    }
    emitEventLine("{\"type\":\"negotiating\",\"recovery\":true,\"localPort\":" + std::to_string(transport_->boundPort()) +
                  "}");
    emitEventLine("{\"type\":\"media-reconnect\",\"status\":0,\"generation\":" + std::to_string(generation) + "}");
    sendHello();
}

void ZVClientApplication::quiesceFileServicesForReconnect() {
    auto dispatcher = fileRequestDispatcher();
    auto scheduler = dispatcher->scheduler();
    {
        std::unique_lock<std::mutex> lease(scheduler->deliveryLease());
        scheduler->reset(true, lease);
        // Live transfers are parked with their checkpoints behind the work still running, so the
        // resume after the recovery finds them and exchanges what each side still has.
        auto bridge = fileBridge();
        bridge->transferExecutor()->deactivate(bridge->disconnectWork());
        mediaPressure()->reset();
        fileChannel()->reset();
    }
    // Deliveries already queued have finished once this returns.
    scheduler->deliveryQueue()->sync([] {});
}

void ZVClientApplication::completeMediaRecovery(uint32_t reconnectMs, uint32_t generation) {
    emitEventLine(R"({"type":"transport-connected","recovery":true})");
    emitEventLine("{\"type\":\"media-recovered\",\"generation\":" + std::to_string(generation) +
                  ",\"reconnectMs\":" + std::to_string(reconnectMs) + "}");
    reliableInput_->setSuspended(false);
    fileRequestDispatcher()->scheduler()->activate();
    auto bridge = fileBridge();
    bridge->transferExecutor()->activate(bridge->resumeAfterReconnectWork());

    std::optional<std::string> binding;
    ZVStreamPolicy::View view;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        binding = std::move(adminSessionBinding_);
        adminSessionBinding_.reset();
        view = streamSnapshot_;
    }
    if (binding) queueRequest(kAdminSessionBindingKind, *binding, 0, true);
    std::map<uint32_t, std::pair<std::string, uint64_t>> remembered;
    {
        std::lock_guard<std::mutex> guard(requestLock_);
        remembered = requests_.sessionRequests();
    }
    // The latest requests go out again at once on the new link, with their own versions.
    if (auto resolution = remembered.find(kResolutionRequestKind);
        resolution != remembered.end() && view.resolutionMode != "host") {
        queueRequest(kResolutionRequestKind, resolution->second.first, resolution->second.second, false);
    }
    if (auto stream = remembered.find(kStreamSettingsKind); stream != remembered.end()) {
        queueRequest(kStreamSettingsKind, stream->second.first, stream->second.second, false);
    }
    queueRequest(kDisplayListRequestKind, "list", 0, true);
    requestKeyframe("media-recovered");

    std::weak_ptr<ZVClientApplication> weak = weak_from_this();
    mainQueue_->async([weak] {
        auto self = weak.lock();
        if (!self) return;
        self->setReconnectingIndicator(false);
        self->streamPolicy_->measureNewPath();
        self->streamPolicy_->stableAcknowledged = false;
        self->lastStableSentAt_ = 0;
        self->applyStreamSettings();
    });
}

}  // namespace corvessa
