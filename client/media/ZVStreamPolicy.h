#pragma once
// The controller's one authority on what the host should stream: resolution, refresh rate, codec
// and bitrate. It turns the user's settings and what it learns from the host and the decoder into
// a stream request, falls back to lower modes or codecs when the stream cannot start or keep up,
// decides when the stream has started (the start-up gate), runs the adaptive bitrate and the
// stream guard on each stream sample, and queues event texts for the application to write.
//
// A plain object without a lock, used only on the main queue; every time is monotonic ms passed
// in by the caller.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/media/ZVAdaptiveBitrate.h"
#include "session/ZVRemoteHostTelemetryState.h"
#include "client/media/ZVStreamGuard.h"
#include "client/media/ZVStreamSample.h"
#include "client/media/ZVStreamSettings.h"

namespace corvessa {

// What is sent: the resolution half as the mode key (kind 30), the stream half as the
// stream-settings key (kind 32), each when its revision moves.
struct ZVStreamRequest {
    int64_t width = 0;
    int64_t height = 0;
    int64_t refreshRate = 0;
    int64_t dpi = 0;
    bool fixedSize = false;
    int64_t generation = 0;
    int64_t resolutionRevision = 0;
    int64_t codec = 2;  // 0 H.264, 1 HEVC, 2 automatic
    int64_t bitrate = 0;
    int64_t streamRefreshRate = 0;
    int64_t streamRevision = 0;
    bool streamAutomatic = false;
    bool operator==(const ZVStreamRequest&) const = default;
};

struct ZVRemoteDisplay {
    int64_t index = 0;
    std::string name;
    int64_t width = 0;
    int64_t height = 0;
    int64_t refreshRate = 0;
    bool primary = false;
    bool isVirtual = false;
    bool operator==(const ZVRemoteDisplay&) const = default;
};

struct ZVStreamOptions {
    struct Preset {
        int64_t width;
        int64_t height;
        std::string label;
    };
    // The resolutions the resolution menu offers, smallest first.
    static const std::vector<Preset>& presets();
};

// The refresh rates offered for a display mode, ascending, never empty.
std::vector<int64_t> refreshRatesForResolution(int64_t width, int64_t height);
// The offered rate nearest to `rate`; on a tie the lower one.
int64_t nearestOfferedRefresh(int64_t width, int64_t height, int64_t rate);
// The next lower start-up mode: 1920x1080 above full HD, 1280x720 above 720p, else none; the rate
// stays when it is 1 to 59, else becomes 60.
std::optional<ZVStartupMode> startupStepDown(int64_t width, int64_t height, int64_t rate);
int64_t streamBitrateMbps(int64_t width, int64_t height, int64_t fps, bool hevc);

// The application's own gate: it shows the stream when frames keep coming for 30 s although the
// policy never declared it ready.
struct ZVStartupGateCap {
    int64_t frameRunStartedAt = 0;
    int64_t lastFrameAt = 0;
    int64_t lastStepDownAt = 0;
    int64_t stepDowns = 0;

    // A frame shown at `now` (a new run after 20 s without frames or when time went back).
    void noteFrame(int64_t now);
    // A step-down extends the gate, at most three times.
    bool extend(int64_t now);
    bool timedOut(int64_t now) const;
};

struct ZVStreamThroughputPolicy {
    bool startupDecisionComplete = false;
    int64_t overloadedSamples = 0;
    int64_t settlingSamples = 0;
    int64_t healthySamples = 0;
    int64_t starvedSamples = 0;
    ZVStartupMode observed;
    bool observedHevc = false;
};

struct ZVStreamLossEpisode {
    bool active = false;
};

class ZVStreamPolicy {
public:
    // The snapshot the overlay and the session-settings event read.
    struct View {
        std::string resolutionMode;  // "client", "host" or "custom"
        int64_t width = 0;
        int64_t height = 0;
        int64_t refreshRate = 0;
        ZVCodecChoice codecChoice = ZVCodecChoice::automatic;
        bool codecFallback = false;
        bool actualHevc = false;
        bool automaticBitrate = true;
        int64_t bitrate = 0;
        int64_t recommendedBitrate = 0;
        bool resourceFallback = false;
        bool established = false;
        bool operator==(const View&) const = default;
    };

    struct GoodSettings {
        bool adaptive = false;
        bool keepHost = false;
        bool resourceFallback = false;
        int64_t width = 0;
        int64_t height = 0;
        int64_t refresh = 0;
        ZVCodecChoice codecChoice = ZVCodecChoice::automatic;
        bool encoderH265 = false;
        bool codecFallback = false;
        bool bitrateAutomatic = true;
        int64_t bitrate = 0;
    };

    ZVStreamPolicy(const ZVStreamSettings& settings, int64_t localWidth, int64_t localHeight, int64_t localRefresh,
                   int64_t localDpi, const std::string& peerPlatform, int64_t now);

    // --- requests -----------------------------------------------------------------------------
    void requestResolution(int64_t width, int64_t height, int64_t now);
    int64_t recommendedBitrate() const;
    void reviseStreamRequest(bool automatic);
    // The media moved to a new path: it is measured from scratch, and an automatic bitrate
    // starts again no higher than on a path never measured.
    void measureNewPath();
    View view() const;

    // --- the user's and the parent's choices --------------------------------------------------
    void applySettings(const ZVStreamSettings& settings, int64_t localWidth, int64_t localHeight,
                       int64_t localRefresh, int64_t localDpi, int64_t now);
    void selectResolution(const ZVResolutionPreference& preference, int64_t localWidth, int64_t localHeight,
                          int64_t localRefresh, int64_t localDpi, int64_t now);
    void selectRefreshRate(int64_t rate, int64_t now);
    void selectCodec(ZVCodecChoice choice, int64_t now);
    void setLocalDpi(int64_t dpi, int64_t now);

    // --- the host's answers -------------------------------------------------------------------
    void applyAdaptiveDisplay(const std::vector<ZVRemoteDisplay>& displays, int64_t now);
    void handleResolutionStatus(std::string_view text, int64_t now);
    void handleHostSessionStatus(std::string_view text, int64_t now);
    void acknowledgeStable(std::string_view text);

    // --- stream guard bookkeeping -------------------------------------------------------------
    void beginProbation(int64_t now);
    void rememberGoodSettings();
    // The guard back to its initial state (not active, nothing held, no probation).
    void resetStreamGuard() { streamGuard = {}; }

    // --- start-up -----------------------------------------------------------------------------
    void noteDecodedSize(int64_t width, int64_t height, int64_t now);
    void noteFrameArrivals(const std::vector<int64_t>& arrivals, int64_t now);
    void noteDecoderSupport(bool decodingHevc, bool hardware, int64_t now);
    void closeFrameWindow(int64_t now);
    void evaluateStartupReady(int64_t now);
    void establishSession(int64_t now);
    void evaluateThroughput(int64_t now, double fps);
    void checkStartupTimeout(int64_t now);
    // True when this call made the stream ready.
    bool establishAfterGateTimeout(int64_t now);

    // One second of stream counters: path loss, the settle cause, the adaptive bitrate and its
    // reports, the stream guard and its verdicts, then the start-up steps.
    void applyStreamSample(const ZVStreamSample& sample, int64_t now);

    // Fields the application reads and writes directly (main queue only).
    bool peerIsLinux = false;
    bool peerIsDarwin = false;
    bool peerIsWindows = false;
    bool observesThroughput = false;
    bool allowStaticFrame = false;

    bool adaptive = false;
    bool keepHost = false;
    bool adaptiveApplied = false;
    bool adaptiveUserRequested = false;

    int64_t localWidth = 0;
    int64_t localHeight = 0;
    int64_t localRefresh = 0;
    int64_t localDpi = 96;

    int64_t currentWidth = 0;
    int64_t currentHeight = 0;
    int64_t currentRefresh = 60;
    int64_t actualRefresh = 0;

    bool resourceFallback = false;
    ZVCodecChoice codecChoice = ZVCodecChoice::automatic;
    bool encoderH265 = true;
    bool codecFallback = false;
    bool bitrateAutomatic = true;
    int64_t currentBitrate = 10;

    ZVAdaptiveBitrate adaptiveBitrate;
    ZVStreamGuard streamGuard;
    std::optional<GoodSettings> goodSettings;
    std::vector<ZVStreamGuardVerdict> guardVerdicts;

    ZVStreamLossEpisode lossEpisode;
    bool pathLossStarved = false;
    int64_t lastLossStarvedAt = 0;

    int64_t modeRevision = 0;
    int64_t seenModeRevision = 0;
    int64_t decoderRevision = 0;
    int64_t seenDecoderRevision = 0;
    bool pathChanged = false;
    std::optional<std::vector<int64_t>> seenStreamKey;

    int64_t generation = 0;
    int64_t targetWidth = 0;
    int64_t targetHeight = 0;
    int64_t targetRefresh = 0;
    int64_t geometryGeneration = 0;
    int64_t streamWidth = 0;
    int64_t streamHeight = 0;

    bool performanceReady = false;
    ZVStreamThroughputPolicy throughput;
    int64_t observedGeneration = 0;
    int64_t observedGeometry = 0;
    bool warmupPassed = false;
    bool established = false;
    bool presented = false;
    int64_t startupStepDowns = 0;
    int64_t stableWindows = 0;
    int64_t receivedFrames = 0;
    int64_t windowFrames = 0;
    int64_t windowStartedAt = 0;
    int64_t firstFrameAt = 0;
    int64_t previousFrameAt = 0;
    int64_t windowMaxGap = 0;
    int64_t readyAfter = 0;
    int64_t warmupResetAt = 0;
    int64_t frameWidth = 0;
    int64_t frameHeight = 0;
    int64_t connectStartedAt = 0;
    int64_t lastFrameAt = 0;
    int64_t baselineAt = 0;
    bool reconfigured = false;
    bool launching = false;
    bool codecFallbackSent = false;
    std::optional<int64_t> lastCodecFallbackAttemptAt;
    int64_t modeFallbackCount = 0;
    std::optional<int64_t> lastModeFallbackAttemptAt;
    std::optional<int64_t> hardwareCodecFallbackAt;
    bool softwareDecodingReported = false;

    bool linuxStatusValid = false;
    int64_t linuxGeneration = 0;
    double linuxFps = 0;
    std::optional<std::string> linuxDisplayBackend;

    bool stableAcknowledged = false;
    bool displayQueryPending = true;

    ZVStreamRequest request;
    int64_t resolutionRevision = 0;
    int64_t streamRevision = 0;

    std::vector<std::string> events;
    std::optional<std::string> failure;

private:
    void runStartupSteps(int64_t now);
    void rearmStartupWindows(int64_t now, bool keepPerformanceReady = false);
    // Before the first picture: the mode the host answered becomes the target, under a new
    // generation, and start-up is watched afresh.
    void adoptHostMode(int64_t width, int64_t height, int64_t refresh, int64_t now);
    // The ceiling from the recommended bitrate and, when automatic, the bitrate from the
    // estimate; the stream request is revised when that bitrate differs from `compareWith`.
    void rederiveBitrate(int64_t compareWith);
    int64_t automaticBitrateTarget() const;
    void revertToGoodSettings(int64_t now);
    // The flags and mode of a resolution preference; `revise` also revises the stream request
    // where a menu choice does.
    void applyResolutionPreference(const ZVResolutionPreference& preference, int64_t localWidth, int64_t localHeight,
                                   int64_t localRefresh, int64_t localDpi, int64_t now, bool revise);
    void stepDownForResources(const ZVStartupMode& step, const char* reason, int64_t now);
    void fallBackToH264(const char* reason, int64_t now);

    bool modeFallbackMade_ = false;
};

}  // namespace corvessa
