#include "client/media/ZVMicrophoneCapture.h"

#include <array>

namespace corvessa {

namespace {

constexpr std::array<std::string_view, 6> kStateNames = {"disabled",    "requesting", "denied",
                                                         "unavailable", "capturing",  "failed"};

}  // namespace

std::string_view microphoneCaptureStateName(ZVMicrophoneCaptureState state) { return kStateNames[size_t(state)]; }

std::optional<ZVMicrophoneCaptureState> microphoneCaptureStateFromName(std::string_view name) {
    for (size_t i = 0; i < kStateNames.size(); ++i) {
        if (kStateNames[i] == name) return ZVMicrophoneCaptureState(i);
    }
    return std::nullopt;
}

std::shared_ptr<ZVMicrophoneCapture> ZVMicrophoneCapture::create(ZVMicrophoneDeviceCatalog catalog,
                                                                 std::shared_ptr<ZVMicrophoneCaptureBackend> backend,
                                                                 AuthorizationStatus authorizationStatus,
                                                                 RequestAuthorization requestAuthorization) {
    if (!authorizationStatus) authorizationStatus = [] { return ZVMicrophoneAuthorization::authorized; };
    if (!requestAuthorization) requestAuthorization = [](std::function<void(bool)> completion) { completion(true); };
    return std::shared_ptr<ZVMicrophoneCapture>(new ZVMicrophoneCapture(
        std::move(catalog), std::move(backend), std::move(authorizationStatus), std::move(requestAuthorization)));
}

ZVMicrophoneCapture::ZVMicrophoneCapture(ZVMicrophoneDeviceCatalog catalog,
                                         std::shared_ptr<ZVMicrophoneCaptureBackend> backend,
                                         AuthorizationStatus authorizationStatus,
                                         RequestAuthorization requestAuthorization)
    : authorizationStatus(std::move(authorizationStatus)),
      requestAuthorization(std::move(requestAuthorization)),
      catalog_(std::move(catalog)),
      backend_(std::move(backend)) {}

void ZVMicrophoneCapture::report(ZVMicrophoneCaptureState state) {
    if (onState) onState(state);
}

void ZVMicrophoneCapture::start(int64_t wanted) {
    auto device = ZVMicrophoneDeviceCatalog::deviceForSelection(wanted, catalog_.physical, catalog_.defaultID);
    if (!device) {
        report(ZVMicrophoneCaptureState::unavailable);
        return;
    }
    std::weak_ptr<ZVMicrophoneCapture> weak = weak_from_this();
    try {
        backend_->start(device->uid, [weak](const ZVMicrophoneSampleChunk& chunk) {
            if (auto self = weak.lock()) self->handleSamples(chunk);
        });
    } catch (const std::exception&) {
        converter_.reset();
        report(ZVMicrophoneCaptureState::failed);
        return;
    }
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        active_ = true;
    }
    report(ZVMicrophoneCaptureState::capturing);
}

void ZVMicrophoneCapture::stop(bool reportDisabled) {
    bool wasActive;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        wasActive = active_;
        active_ = false;
        blocks_ = 0;
        formatFailures_ = 0;
    }
    if (wasActive) backend_->stop();
    converter_.reset();
    if (reportDisabled) report(ZVMicrophoneCaptureState::disabled);
}

void ZVMicrophoneCapture::handleSamples(const ZVMicrophoneSampleChunk& chunk) {
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        if (!active_) return;
    }
    for (const auto& block : converter_.convert(chunk)) {
        {
            std::lock_guard<std::mutex> guard(stateLock_);
            if (blocks_ != UINT64_MAX) ++blocks_;
        }
        if (onBlock) onBlock(block);
    }
}

ZVMicrophoneCapture::Counters ZVMicrophoneCapture::counters() const {
    std::lock_guard<std::mutex> guard(stateLock_);
    return {active_, blocks_, formatFailures_};
}

}  // namespace corvessa
