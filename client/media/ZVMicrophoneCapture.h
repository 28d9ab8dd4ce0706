#pragma once
// The controller's microphone capture: resolves the chosen device in the catalogue read at
// construction, runs the backend on it, converts what it delivers into 10 ms blocks and hands
// each block on; reports its state as it changes.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "client/media/ZVMicrophoneCaptureBackend.h"
#include "session/ZVMicrophoneDeviceCatalog.h"
#include "client/media/ZVMicrophonePCMConverter.h"

namespace corvessa {

enum class ZVMicrophoneCaptureState : uint8_t { disabled, requesting, denied, unavailable, capturing, failed };

std::string_view microphoneCaptureStateName(ZVMicrophoneCaptureState state);
std::optional<ZVMicrophoneCaptureState> microphoneCaptureStateFromName(std::string_view name);

// Microphone permission as the system answers it: 0 not determined, 1 restricted, 2 denied,
// 3 authorized. This platform has no microphone permission: the default answers authorized.
enum class ZVMicrophoneAuthorization : uint8_t { notDetermined, restricted, denied, authorized };

class ZVMicrophoneCapture : public std::enable_shared_from_this<ZVMicrophoneCapture> {
public:
    using AuthorizationStatus = std::function<ZVMicrophoneAuthorization()>;
    using RequestAuthorization = std::function<void(std::function<void(bool granted)>)>;

    static std::shared_ptr<ZVMicrophoneCapture> create(ZVMicrophoneDeviceCatalog catalog,
                                                       std::shared_ptr<ZVMicrophoneCaptureBackend> backend,
                                                       AuthorizationStatus authorizationStatus = nullptr,
                                                       RequestAuthorization requestAuthorization = nullptr);

    void start(int64_t selection);
    void stop(bool report);
    // The backend's sample callback.
    void handleSamples(const ZVMicrophoneSampleChunk& chunk);

    const ZVMicrophoneDeviceCatalog& catalog() const { return catalog_; }
    const AuthorizationStatus authorizationStatus;
    const RequestAuthorization requestAuthorization;

    struct Counters {
        bool active = false;
        uint64_t blocks = 0;
        uint64_t formatFailures = 0;
    };
    Counters counters() const;

    // Set by the owner between a stop and a start.
    int64_t selection = 0;
    std::function<void(const ZVMicrophoneBlock&)> onBlock;
    std::function<void(ZVMicrophoneCaptureState)> onState;

private:
    ZVMicrophoneCapture(ZVMicrophoneDeviceCatalog catalog, std::shared_ptr<ZVMicrophoneCaptureBackend> backend,
                        AuthorizationStatus authorizationStatus, RequestAuthorization requestAuthorization);
    void report(ZVMicrophoneCaptureState state);

    const ZVMicrophoneDeviceCatalog catalog_;
    const std::shared_ptr<ZVMicrophoneCaptureBackend> backend_;
    // Used only by the backend's thread while capturing, and reset after the backend stopped.
    ZVMicrophonePCMConverter converter_;
    mutable std::mutex stateLock_;
    bool active_ = false;
    uint64_t blocks_ = 0;
    uint64_t formatFailures_ = 0;  // zeroed on stop; nothing else changes it
};

}  // namespace corvessa
