#include "client/media/ZVStreamPolicy.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "client/media/ZVStreamStatusText.h"

namespace corvessa {

namespace {

std::string formatted(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    char buffer[512];
    int length = std::vsnprintf(buffer, sizeof(buffer), format, arguments);
    va_end(arguments);
    if (length < 0) return {};
    return std::string(buffer, std::min<size_t>(size_t(length), sizeof(buffer) - 1));
}

const char* boolText(bool value) { return value ? "true" : "false"; }

int64_t clampRefresh(int64_t rate) { return std::clamp<int64_t>(rate, 24, 480); }

bool isFallbackStepSize(int64_t width, int64_t height) {
    return (width == 1280 && height == 720) || (width == 1920 && height == 1080);
}

std::string modeText(int64_t width, int64_t height, int64_t refresh) {
    return std::to_string(width) + "x" + std::to_string(height) + "@" + std::to_string(refresh);
}

}  // namespace

// ----- tables ----------------------------------------------------------------------------------

const std::vector<ZVStreamOptions::Preset>& ZVStreamOptions::presets() {
    static const std::vector<Preset> presets = {
        {1280, 720, "1280 x 720 (720p HD 16:9)"},
        {1366, 768, "1366 x 768 (HD 16:9)"},
        {1440, 900, "1440 x 900 (16:10)"},
        {1600, 900, "1600 x 900 (HD+ 16:9)"},
        {1920, 1080, "1920 x 1080 (1080p FHD 16:9)"},
        {1920, 1200, "1920 x 1200 (FHD 16:10 laptop)"},
        {2560, 1080, "2560 x 1080 (UltraWide 21:9)"},
        {2560, 1440, "2560 x 1440 (2K QHD 16:9)"},
        {2560, 1600, "2560 x 1600 (2K 16:10 laptop)"},
        {2880, 1800, "2880 x 1800 (2.8K 16:10 laptop)"},
        {3440, 1440, "3440 x 1440 (UltraWide 21:9)"},
        {3840, 1080, "3840 x 1080 (Super UltraWide 32:9)"},
        {3840, 1600, "3840 x 1600 (UltraWide 24:10)"},
        {3840, 2160, "3840 x 2160 (4K UHD 16:9)"},
        {5120, 1440, "5120 x 1440 (Dual QHD 32:9)"},
        {5120, 2160, "5120 x 2160 (5K2K UltraWide)"},
        {7680, 4320, "7680 x 4320 (8K UHD 16:9)"},
    };
    return presets;
}

std::vector<int64_t> refreshRatesForResolution(int64_t width, int64_t height) {
    auto is = [&](int64_t w, int64_t h) { return width == w && height == h; };
    if (is(1280, 720) || is(1366, 768) || is(1440, 900) || is(1600, 900)) return {30, 60};
    if (is(1920, 1080)) return {60, 120, 144, 165, 240, 300, 360, 480};
    if (is(2560, 1440)) return {60, 120, 144, 165, 240, 300, 360};
    if (is(3840, 2160)) return {30, 60, 120, 144, 150, 165, 240};
    if (is(7680, 4320)) return {30, 60, 120, 144, 240};
    if (is(1920, 1200) || is(2560, 1600) || is(2880, 1800)) return {60, 144, 240, 360};
    if (is(2560, 1080) || is(3440, 1440)) return {60, 120};
    if (is(3840, 1080) || is(3840, 1600) || is(5120, 1440) || is(5120, 2160)) return {60};
    return {30, 60, 120, 144, 150, 165, 240, 300, 360, 480};
}

int64_t nearestOfferedRefresh(int64_t width, int64_t height, int64_t rate) {
    auto rates = refreshRatesForResolution(width, height);
    int64_t best = rates.front();
    for (int64_t offered : rates) {
        if (std::llabs(offered - rate) < std::llabs(best - rate)) best = offered;
    }
    return best;
}

std::optional<ZVStartupMode> startupStepDown(int64_t width, int64_t height, int64_t rate) {
    if (width <= 0 || height <= 0) return std::nullopt;
    int64_t r = rate >= 1 && rate <= 59 ? rate : 60;
    int64_t pixels = width * height;
    if (pixels > 2073600 || (pixels == 2073600 && rate > 60)) return ZVStartupMode{1920, 1080, r};
    if (pixels > 921600 || (pixels == 921600 && rate > 60)) return ZVStartupMode{1280, 720, r};
    return std::nullopt;
}

int64_t streamBitrateMbps(int64_t width, int64_t height, int64_t fps, bool hevc) {
    double pixels = double(width) * double(height);
    double rate = fps == 0 ? 60 : fps < 24 ? 24 : double(fps);
    double base = hevc ? 15 : 22;
    double value = std::floor(base * std::pow(pixels / 2073600.0, 0.8) * std::pow(rate / 60.0, 0.9) + 0.5);
    if (!std::isfinite(value)) value = 3;
    return std::clamp<int64_t>(int64_t(value), 3, 1000);
}

// ----- the application's start-up gate ------------------------------------------------------------

void ZVStartupGateCap::noteFrame(int64_t now) {
    if (frameRunStartedAt == 0 || now - lastFrameAt > 19999 || lastFrameAt > now) frameRunStartedAt = now;
    lastFrameAt = now;
}

bool ZVStartupGateCap::extend(int64_t now) {
    if (stepDowns >= 3) return false;
    lastStepDownAt = std::max<int64_t>(now, 1);
    ++stepDowns;
    return true;
}

bool ZVStartupGateCap::timedOut(int64_t now) const {
    if (frameRunStartedAt == 0) return false;
    int64_t start = std::max(frameRunStartedAt, lastStepDownAt);
    return now >= start && now >= lastFrameAt && now - start >= 30000 && now - lastFrameAt < 2000;
}

// ----- construction and requests -------------------------------------------------------------------

ZVStreamPolicy::ZVStreamPolicy(const ZVStreamSettings& settings, int64_t localWidthIn, int64_t localHeightIn,
                               int64_t localRefreshIn, int64_t localDpiIn, const std::string& peerPlatform,
                               int64_t now) {
    peerIsLinux = peerPlatform == "linux";
    peerIsDarwin = peerPlatform == "darwin";
    peerIsWindows = peerPlatform == "win32";
    observesThroughput = !peerIsLinux && !peerIsDarwin;
    allowStaticFrame = peerIsDarwin;
    launching = true;

    bool localKnown = localWidthIn >= 1 && localHeightIn >= 1;
    localWidth = localKnown ? localWidthIn : 0;
    localHeight = localKnown ? localHeightIn : 0;
    localRefresh = localRefreshIn >= 2 ? localRefreshIn : 0;
    localDpi = localDpiIn;

    connectStartedAt = windowStartedAt = warmupResetAt = lastFrameAt = baselineAt = now;
    readyAfter = now + 300;

    switch (settings.resolution.kind) {
        case ZVResolutionPreference::Kind::client:
            adaptive = true;
            currentWidth = localWidth;
            currentHeight = localHeight;
            break;
        case ZVResolutionPreference::Kind::host:
            keepHost = true;
            break;
        case ZVResolutionPreference::Kind::fixed:
            currentWidth = settings.resolution.width;
            currentHeight = settings.resolution.height;
            break;
    }
    currentRefresh = clampRefresh(settings.refreshRate);
    if (adaptive && localRefresh > 1) currentRefresh = clampRefresh(localRefresh);

    codecChoice = settings.codec;
    encoderH265 = settings.codec != ZVCodecChoice::h264;
    bitrateAutomatic = settings.automaticBitrate;
    currentBitrate = std::clamp<int64_t>(settings.bitrate, 3, 100000);
    performanceReady = peerIsLinux || peerIsDarwin;

    if (!adaptive && currentWidth > 0 && currentHeight > 0) requestResolution(currentWidth, currentHeight, now);
    adaptiveBitrate = ZVAdaptiveBitrate::starting(recommendedBitrate());
    reviseStreamRequest(false);
    launching = false;
}

void ZVStreamPolicy::rearmStartupWindows(int64_t now, bool keepPerformanceReady) {
    if (observesThroughput && !keepPerformanceReady) performanceReady = false;
    warmupPassed = false;
    warmupResetAt = now;
    stableWindows = windowFrames = receivedFrames = 0;
    windowStartedAt = now;
    firstFrameAt = previousFrameAt = windowMaxGap = 0;
    readyAfter = now + 300;
    if (!launching) {
        baselineAt = now;
        reconfigured = true;
    }
}

void ZVStreamPolicy::adoptHostMode(int64_t width, int64_t height, int64_t refresh, int64_t now) {
    rearmStartupWindows(now);
    targetWidth = width;
    targetHeight = height;
    targetRefresh = refresh;
    ++generation;
}

void ZVStreamPolicy::requestResolution(int64_t width, int64_t height, int64_t now) {
    bool generationChanged = false;
    if (width != targetWidth || height != targetHeight || currentRefresh != targetRefresh) {
        if (!presented) rearmStartupWindows(now);
        targetWidth = width;
        targetHeight = height;
        targetRefresh = currentRefresh;
        actualRefresh = 0;
        ++generation;
        generationChanged = true;
    }
    int64_t dpi;
    if (resourceFallback && isFallbackStepSize(width, height)) {
        dpi = 96;
    } else if (adaptive) {
        dpi = localDpi;
    } else if (keepHost || height <= 0) {
        dpi = 0;
    } else {
        dpi = height >= 2160 ? 192 : height < 1440 ? 96 : 144;
    }
    bool fixedSize = !adaptive && !keepHost;
    // The same mode with only another DPI or fixed flag still has to reach the host as new.
    if (!generationChanged && request.generation == generation && request.width == width &&
        request.height == height && request.refreshRate == currentRefresh &&
        (request.dpi != dpi || request.fixedSize != fixedSize)) {
        ++generation;
        generationChanged = true;
    }
    ++resolutionRevision;
    request.width = width;
    request.height = height;
    request.refreshRate = currentRefresh;
    request.dpi = dpi;
    request.fixedSize = fixedSize;
    request.generation = generation;
    request.resolutionRevision = resolutionRevision;
    currentWidth = width;
    currentHeight = height;
    if (generationChanged) ++modeRevision;
}

int64_t ZVStreamPolicy::recommendedBitrate() const {
    return streamBitrateMbps(currentWidth > 0 ? currentWidth : 1920, currentHeight > 0 ? currentHeight : 1080,
                             actualRefresh > 1 ? actualRefresh : currentRefresh, encoderH265);
}

int64_t ZVStreamPolicy::automaticBitrateTarget() const {
    return adaptiveBitrate.appliedEstimate();
}

void ZVStreamPolicy::measureNewPath() {
    adaptiveBitrate.forgetPath();
    pathChanged = true;
    if (bitrateAutomatic && automaticBitrateTarget() != request.bitrate) reviseStreamRequest(true);
}

void ZVStreamPolicy::reviseStreamRequest(bool automatic) {
    adaptiveBitrate.setCeiling(recommendedBitrate());
    if (bitrateAutomatic) currentBitrate = automaticBitrateTarget();
    ++streamRevision;
    request.codec = codecFallback ? 0 : int64_t(codecChoice);
    request.bitrate = std::clamp<int64_t>(currentBitrate, 1, 100000);
    request.streamRefreshRate = clampRefresh(currentRefresh);
    request.streamRevision = streamRevision;
    request.streamAutomatic = automatic;
}

void ZVStreamPolicy::rederiveBitrate(int64_t compareWith) {
    adaptiveBitrate.setCeiling(recommendedBitrate());
    if (!bitrateAutomatic) return;
    currentBitrate = automaticBitrateTarget();
    if (currentBitrate != compareWith) reviseStreamRequest(false);
}

ZVStreamPolicy::View ZVStreamPolicy::view() const {
    View v;
    v.resolutionMode = adaptive ? "client" : keepHost ? "host" : "custom";
    v.width = currentWidth;
    v.height = currentHeight;
    v.refreshRate = currentRefresh;
    v.codecChoice = codecChoice;
    v.codecFallback = codecFallback;
    v.actualHevc = encoderH265;
    v.automaticBitrate = bitrateAutomatic;
    v.bitrate = currentBitrate;
    v.recommendedBitrate = bitrateAutomatic ? currentBitrate : recommendedBitrate();
    v.resourceFallback = resourceFallback;
    v.established = established;
    return v;
}

void ZVStreamPolicy::runStartupSteps(int64_t now) {
    if (failure) return;
    closeFrameWindow(now);
    evaluateStartupReady(now);
    establishSession(now);
}

// ----- the user's and the parent's choices -----------------------------------------------------------

void ZVStreamPolicy::applySettings(const ZVStreamSettings& settings, int64_t localWidthIn, int64_t localHeightIn,
                                   int64_t localRefreshIn, int64_t localDpiIn, int64_t now) {
    beginProbation(now);
    resourceFallback = false;
    adaptiveUserRequested = false;
    currentRefresh = clampRefresh(settings.refreshRate);
    codecFallback = false;
    codecChoice = settings.codec;
    encoderH265 = settings.codec != ZVCodecChoice::h264;
    bitrateAutomatic = settings.automaticBitrate;
    currentBitrate = std::clamp<int64_t>(settings.bitrate, 3, 100000);
    applyResolutionPreference(settings.resolution, localWidthIn, localHeightIn, localRefreshIn, localDpiIn, now, false);
    reviseStreamRequest(false);
    runStartupSteps(now);
}

void ZVStreamPolicy::selectResolution(const ZVResolutionPreference& preference, int64_t localWidthIn,
                                      int64_t localHeightIn, int64_t localRefreshIn, int64_t localDpiIn, int64_t now) {
    beginProbation(now);
    resourceFallback = false;
    adaptiveUserRequested = false;
    if (preference.kind == ZVResolutionPreference::Kind::fixed) actualRefresh = 0;
    applyResolutionPreference(preference, localWidthIn, localHeightIn, localRefreshIn, localDpiIn, now, true);
    runStartupSteps(now);
}

void ZVStreamPolicy::applyResolutionPreference(const ZVResolutionPreference& preference, int64_t localWidthIn,
                                               int64_t localHeightIn, int64_t localRefreshIn, int64_t localDpiIn,
                                               int64_t now, bool revise) {
    switch (preference.kind) {
        case ZVResolutionPreference::Kind::fixed:
            adaptive = keepHost = adaptiveApplied = false;
            currentRefresh = nearestOfferedRefresh(preference.width, preference.height, currentRefresh);
            requestResolution(preference.width, preference.height, now);
            if (revise) reviseStreamRequest(false);
            break;
        case ZVResolutionPreference::Kind::host:
            adaptive = false;
            keepHost = true;
            adaptiveApplied = false;
            if (streamWidth > 0 && streamHeight > 0) {
                currentWidth = streamWidth;
                currentHeight = streamHeight;
            }
            if (revise) reviseStreamRequest(false);
            break;
        case ZVResolutionPreference::Kind::client: {
            bool localKnown = localWidthIn >= 1 && localHeightIn >= 1;
            localWidth = localKnown ? localWidthIn : 0;
            localHeight = localKnown ? localHeightIn : 0;
            localRefresh = localRefreshIn >= 2 ? localRefreshIn : 0;
            localDpi = localDpiIn;
            adaptive = true;
            keepHost = false;
            adaptiveApplied = false;
            adaptiveUserRequested = true;
            displayQueryPending = true;
            if (localRefresh > 1) currentRefresh = clampRefresh(localRefresh);
            break;
        }
    }
}

void ZVStreamPolicy::selectRefreshRate(int64_t rate, int64_t now) {
    if (rate < 24 || rate > 480) return;
    beginProbation(now);
    resourceFallback = false;
    currentRefresh = rate;
    actualRefresh = 0;
    if (!keepHost && currentWidth > 0 && currentHeight > 0) requestResolution(currentWidth, currentHeight, now);
    reviseStreamRequest(false);
    runStartupSteps(now);
}

void ZVStreamPolicy::selectCodec(ZVCodecChoice choice, int64_t now) {
    beginProbation(now);
    codecFallback = false;
    codecChoice = choice;
    if (choice != ZVCodecChoice::automatic) encoderH265 = choice == ZVCodecChoice::hevc;
    reviseStreamRequest(false);
}

void ZVStreamPolicy::setLocalDpi(int64_t dpi, int64_t now) {
    if (dpi == localDpi) return;
    localDpi = dpi;
    bool virtualBackend = linuxDisplayBackend && (*linuxDisplayBackend == "xvfb" || *linuxDisplayBackend == "xorg-dummy");
    bool heldByFallback = resourceFallback && isFallbackStepSize(currentWidth, currentHeight);
    // Only a host that draws its own virtual display can take the new DPI.
    if (adaptive && peerIsLinux && virtualBackend && !heldByFallback && currentWidth > 0 && currentHeight > 0) {
        requestResolution(currentWidth, currentHeight, now);
    }
    runStartupSteps(now);
}

// ----- the host's answers ----------------------------------------------------------------------

void ZVStreamPolicy::applyAdaptiveDisplay(const std::vector<ZVRemoteDisplay>& displays, int64_t now) {
    if (adaptive && !adaptiveApplied && !resourceFallback && (!established || adaptiveUserRequested)) {
        int64_t width = localWidth > 0 ? localWidth : currentWidth;
        int64_t height = localHeight > 0 ? localHeight : currentHeight;
        int64_t rate = localRefresh > 0 ? localRefresh : currentRefresh;
        const ZVRemoteDisplay* chosen = nullptr;
        for (const auto& display : displays) {
            if (display.isVirtual || display.width <= 0 || display.height <= 0) continue;
            if (display.primary) chosen = &display;
        }
        if (!chosen) {
            for (const auto& display : displays) {
                if (!display.isVirtual && display.width > 0 && display.height > 0) {
                    chosen = &display;
                    break;
                }
            }
        }
        if (chosen) {
            if (chosen->width * chosen->height < width * height) {
                width = chosen->width;
                height = chosen->height;
            }
            if (chosen->refreshRate > 1 && chosen->refreshRate < rate) rate = chosen->refreshRate;
        }
        bool positive = width > 0 && height > 0;
        if (positive) {
            width = std::clamp<int64_t>(width, 640, 8192);
            height = std::clamp<int64_t>(height, 480, 4320);
        }
        currentRefresh = clampRefresh(rate);
        adaptiveApplied = true;
        adaptiveUserRequested = false;
        if (positive) requestResolution(width, height, now);
        reviseStreamRequest(false);
        events.push_back(formatted(
            R"({"type":"adaptive-display","headless":%s,"width":%lld,"height":%lld,"refreshRate":%lld,"dpi":%lld})",
            boolText(!chosen), (long long)width, (long long)height, (long long)currentRefresh,
            (long long)request.dpi));
    }
    runStartupSteps(now);
}

void ZVStreamPolicy::handleResolutionStatus(std::string_view text, int64_t now) {
    int64_t answered = parseStatusGeneration(text);
    if (answered != 0 && answered != generation) {
        events.push_back(formatted(R"({"type":"stale-resolution-ack","ackGeneration":%lld,"currentGeneration":%lld})",
                                   (long long)answered, (long long)generation));
        return;
    }
    int resource = resourceStatusFlag(text);
    auto mode = parseModeQuad(text);
    if (!mode) return;
    const auto [w, h, rate, status] = *mode;
    ++modeRevision;
    if (resource == 2) {
        failure = "host_commit_memory_exhausted";
        return;
    }
    if (resource == 1) {
        resourceFallback = true;
        if (rate > 0) currentRefresh = rate;
        if (!presented) adoptHostMode(w, h, rate, now);
        events.push_back(formatted(
            R"({"type":"resource-mode-fallback","reason":"low_commit","width":%lld,"height":%lld,"refreshRate":%lld,"persist":false})",
            (long long)w, (long long)h, (long long)rate));
        if (w > 0) currentWidth = w;
    } else if (w > 0 && h > 0 && rate > 0 && !presented) {
        bool asRequested = w == targetWidth && h == targetHeight && std::llabs(rate - targetRefresh) <= 1;
        if (!asRequested) {
            adoptHostMode(w, h, rate, now);
            events.push_back(formatted(
                R"({"type":"startup-mode-adopted","width":%lld,"height":%lld,"refreshRate":%lld,"status":%lld})",
                (long long)w, (long long)h, (long long)rate, (long long)status));
        }
        currentWidth = w;
    } else if (w > 0) {
        currentWidth = w;
    }
    if (h > 0) currentHeight = h;
    if (rate > 0) actualRefresh = rate;
    rederiveBitrate(request.bitrate);
    events.push_back(formatted(R"({"type":"resolution-changed","width":%lld,"height":%lld,"refreshRate":%lld,"status":%lld})",
                               (long long)w, (long long)h, (long long)rate, (long long)status));
    runStartupSteps(now);
}

void ZVStreamPolicy::handleHostSessionStatus(std::string_view text, int64_t now) {
    auto status = parseStartupStatusLine(text);
    if (!status || status->generation < linuxGeneration) return;
    if (!linuxStatusValid || status->mode.width != currentWidth || status->mode.height != currentHeight ||
        status->mode.refreshRate != actualRefresh || status->h265 != encoderH265) {
        ++modeRevision;
    }
    linuxStatusValid = true;
    linuxGeneration = status->generation;
    linuxFps = status->fps;
    linuxDisplayBackend = status->backend;
    currentWidth = status->mode.width;
    currentHeight = status->mode.height;
    currentRefresh = status->mode.refreshRate;
    actualRefresh = status->mode.refreshRate;
    currentBitrate = status->bitrateMbps;
    encoderH265 = status->h265;
    if (!status->h265 && codecChoice == ZVCodecChoice::hevc) codecFallback = true;
    if (status->resourceFallback) resourceFallback = true;
    rederiveBitrate(status->bitrateMbps);
    events.push_back(formatted(
        R"({"type":"host-session-status","generation":%llu,"fps":%.3f,"captureMs":%.3f,"encodeMs":%.3f,"displayBackend":"%s","hardwareEncoder":%s,"resourceFallback":%s,"fallbackReason":"%s"})",
        (unsigned long long)status->generation, status->fps, status->captureMs, status->encodeMs,
        status->backend.c_str(), boolText(status->hardware), boolText(status->resourceFallback),
        status->reason.c_str()));
    runStartupSteps(now);
}

void ZVStreamPolicy::acknowledgeStable(std::string_view text) {
    if (!established || text != "stable" || stableAcknowledged) return;
    stableAcknowledged = true;
    events.emplace_back(R"({"type":"session-stable-acknowledged"})");
}

void ZVStreamPolicy::beginProbation(int64_t now) {
    if (!streamGuard.active || !streamGuard.haveGood) return;
    streamGuard.probation = true;
    streamGuard.collapseSeen = false;
    streamGuard.probationStartedAt = uint32_t(now);
    streamGuard.healthySamples = 0;
    streamGuard.collapseSamples = 0;
    streamGuard.collapseTotal = 0;
    events.emplace_back(R"({"type":"stream-settings-probation"})");
}

void ZVStreamPolicy::rememberGoodSettings() {
    goodSettings = GoodSettings{adaptive,      keepHost,      resourceFallback, currentWidth,
                                currentHeight, currentRefresh, codecChoice,     encoderH265,
                                codecFallback, bitrateAutomatic, currentBitrate};
}

// ----- start-up ---------------------------------------------------------------------------------

void ZVStreamPolicy::noteDecodedSize(int64_t width, int64_t height, int64_t now) {
    if (width <= 0 || height <= 0 || (width == streamWidth && height == streamHeight)) return;
    streamWidth = width;
    streamHeight = height;
    ++geometryGeneration;
    ++modeRevision;
    if (observesThroughput && !presented) rearmStartupWindows(now);
    runStartupSteps(now);
}

void ZVStreamPolicy::noteFrameArrivals(const std::vector<int64_t>& arrivals, int64_t now) {
    for (int64_t t : arrivals) {
        lastFrameAt = std::max(lastFrameAt, t);
        if (!warmupPassed) {
            if (t >= warmupResetAt) {
                if (previousFrameAt != 0) windowMaxGap = std::max(windowMaxGap, t - previousFrameAt);
                previousFrameAt = t;
                if (firstFrameAt == 0) firstFrameAt = t;
                if (streamWidth == frameWidth && streamHeight == frameHeight) {
                    ++receivedFrames;
                    ++windowFrames;
                } else {
                    // A new size starts the counting again at this frame.
                    frameWidth = streamWidth;
                    frameHeight = streamHeight;
                    stableWindows = 0;
                    receivedFrames = windowFrames = 1;
                    windowStartedAt = firstFrameAt = previousFrameAt = t;
                    windowMaxGap = 0;
                }
            }
            if (t - windowStartedAt >= 500) closeFrameWindow(t);
        }
        evaluateStartupReady(t);
    }
    runStartupSteps(now);
}

void ZVStreamPolicy::closeFrameWindow(int64_t now) {
    if (warmupPassed || now - windowStartedAt < 500) return;
    bool rateKnown = actualRefresh >= 2 || currentRefresh > 0;
    bool stable = windowFrames >= 1 && rateKnown && std::max(windowMaxGap, now - lastFrameAt) < 250;
    stableWindows = stable ? stableWindows + 1 : 0;
    windowFrames = 0;
    windowMaxGap = 0;
    windowStartedAt = now;
}

void ZVStreamPolicy::evaluateStartupReady(int64_t now) {
    if (warmupPassed || failure) return;
    bool hostReady;
    if (!linuxStatusValid) {
        hostReady = !peerIsLinux;
    } else {
        double threshold = 30;
        if (actualRefresh > 0) threshold = std::min(30.0, 0.9 * double(actualRefresh));
        bool sized = currentWidth >= 1 && currentHeight >= 1;
        hostReady = (linuxFps >= threshold && sized) ||
                    (linuxDisplayBackend == std::optional<std::string>("mutter-virtual") && linuxFps > 0 && sized);
    }
    bool streamReady = false;
    if (firstFrameAt != 0 && now >= readyAfter) {
        if (stableWindows >= 2) {
            streamReady = true;
        } else if (receivedFrames >= 2 && now - firstFrameAt >= 2000 && firstFrameAt + 2000 - lastFrameAt < 2000) {
            // Judged at the moment it fell due (frames for 2 s, the last within 2 s): a stream tick
            // that comes late on a busy machine must not miss a short run of frames for good.
            streamReady = true;
        } else if (allowStaticFrame && receivedFrames == 1 && now - lastFrameAt > 1999) {
            // A still screen sends a single frame.
            streamReady = true;
        }
    }
    if (!hostReady || !performanceReady || !streamReady) return;
    warmupPassed = true;
    events.push_back(formatted(R"({"type":"startup-ready","reason":"%s","windows":%lld,"frames":%lld})",
                               stableWindows >= 2 ? "stable-cadence" : "static-frame-fallback",
                               (long long)stableWindows, (long long)receivedFrames));
    if (!established) {
        established = true;
        adaptiveBitrate.makeReady(uint32_t(now));
        events.push_back(formatted(R"({"type":"session-established","width":%lld,"height":%lld})",
                                   (long long)streamWidth, (long long)streamHeight));
    }
}

void ZVStreamPolicy::establishSession(int64_t now) {
    if (presented || failure) return;
    // The host's display list gets a second to choose the mode before the stream is shown.
    if (adaptive && !adaptiveApplied && now < connectStartedAt + 1000) return;
    if (!warmupPassed || !performanceReady) return;
    presented = true;
    streamGuard.active = true;
    streamGuard.haveGood = true;
    streamGuard.healthySamples = 0;
    streamGuard.collapseSamples = 0;
    guardVerdicts.push_back(ZVStreamGuardVerdict::good);
    rememberGoodSettings();
}

bool ZVStreamPolicy::establishAfterGateTimeout(int64_t now) {
    if (presented || failure) return false;
    bool wasWarm = warmupPassed;
    warmupPassed = true;
    performanceReady = true;
    if (!established) {
        established = true;
        adaptiveBitrate.makeReady(uint32_t(now));
        events.push_back(formatted(
            R"({"type":"session-established","width":%lld,"height":%lld,"reason":"startup-gate-timeout"})",
            (long long)streamWidth, (long long)streamHeight));
    }
    if (!peerIsLinux && !linuxStatusValid && streamWidth > 0 && streamHeight > 0 &&
        (streamWidth != currentWidth || streamHeight != currentHeight)) {
        currentWidth = streamWidth;
        currentHeight = streamHeight;
        rederiveBitrate(request.bitrate);
    }
    establishSession(now);
    return !wasWarm;
}

void ZVStreamPolicy::stepDownForResources(const ZVStartupMode& step, const char* reason, int64_t now) {
    resourceFallback = true;
    currentRefresh = step.refreshRate;
    actualRefresh = 0;
    requestResolution(step.width, step.height, now);
    reviseStreamRequest(false);
    events.push_back(formatted(
        R"({"type":"resource-mode-fallback","reason":"%s","width":%lld,"height":%lld,"refreshRate":%lld,"persist":false})",
        reason, (long long)step.width, (long long)step.height, (long long)step.refreshRate));
}

void ZVStreamPolicy::fallBackToH264(const char* reason, int64_t now) {
    encoderH265 = false;
    codecFallback = true;
    reviseStreamRequest(false);
    if (!presented) rearmStartupWindows(now, true);
    events.push_back(formatted(R"({"type":"codec-fallback","from":"h265","to":"h264","reason":"%s"})", reason));
}

void ZVStreamPolicy::evaluateThroughput(int64_t now, double fps) {
    bool lossStarved = pathLossStarved;
    pathLossStarved = false;
    if (linuxStatusValid) {
        fps = linuxFps;
        lossStarved = false;
    }
    if (!observesThroughput || !std::isfinite(fps)) return runStartupSteps(now);
    if (generation != observedGeneration || geometryGeneration != observedGeometry) {
        observedGeneration = generation;
        observedGeometry = geometryGeneration;
        if (!presented) {
            throughput = {};
            performanceReady = false;
            return runStartupSteps(now);
        }
    }
    bool decodedSized = streamWidth > 0 && streamHeight > 0;
    bool targetSized = targetWidth > 0 && targetHeight > 0;
    if ((adaptive && !adaptiveApplied) || !decodedSized ||
        (targetSized && (streamWidth != targetWidth || streamHeight != targetHeight)) ||
        (actualRefresh > 1 && targetRefresh > 1 && std::llabs(actualRefresh - targetRefresh) >= 2) || presented ||
        receivedFrames == 0) {
        return runStartupSteps(now);
    }

    ZVStartupMode mode{targetSized ? targetWidth : streamWidth, targetSized ? targetHeight : streamHeight,
                       clampRefresh(currentRefresh)};
    int64_t source = targetRefresh > 1 ? targetRefresh : actualRefresh;
    if (source > 1) mode.refreshRate = std::min(mode.refreshRate, std::max<int64_t>(source, 24));
    if (mode != throughput.observed || encoderH265 != throughput.observedHevc) {
        throughput.overloadedSamples = throughput.settlingSamples = throughput.healthySamples =
            throughput.starvedSamples = 0;
        throughput.observed = mode;
        throughput.observedHevc = encoderH265;
    }
    if (throughput.startupDecisionComplete) {
        performanceReady = true;
        return runStartupSteps(now);
    }

    const char* decision = "KEEP";
    std::optional<ZVStartupMode> step;
    bool complete = false;
    double bar = std::min(0.9 * double(mode.refreshRate), 30.0);
    if (mode.width <= 1280 && mode.height <= 720 && mode.refreshRate <= 60 && !encoderH265) {
        complete = true;
    } else if (throughput.settlingSamples < 2) {
        ++throughput.settlingSamples;
    } else if (fps >= bar) {
        throughput.overloadedSamples = 0;
        if (++throughput.healthySamples >= 3) complete = true;
    } else if (!lossStarved) {
        throughput.healthySamples = 0;
        if (++throughput.overloadedSamples >= 3) {
            throughput.overloadedSamples = 0;
            if (encoderH265) {
                decision = "FALLBACK_H264";
            } else if ((step = startupStepDown(mode.width, mode.height, mode.refreshRate))) {
                decision = step->width == 1920 ? "FALLBACK_1080P" : "FALLBACK_720P";
            } else {
                complete = true;
            }
        }
    } else if (++throughput.starvedSamples >= 10) {
        complete = true;
    }
    if (complete) {
        throughput.startupDecisionComplete = true;
        performanceReady = true;
        return runStartupSteps(now);
    }
    events.push_back(formatted(
        R"({"type":"startup-throughput","fps":%.3f,"settling":%d,"low":%d,"healthy":%d,"starved":%d,"lossStarved":%s,"complete":%s,"decision":"%s","width":%d,"height":%d,"refreshRate":%d})",
        fps, int(throughput.settlingSamples), int(throughput.overloadedSamples), int(throughput.healthySamples),
        int(throughput.starvedSamples), boolText(lossStarved), boolText(throughput.startupDecisionComplete), decision,
        int(mode.width), int(mode.height), int(mode.refreshRate)));
    if (step) {
        stepDownForResources(*step, "encoder_throughput", now);
        ++startupStepDowns;
    } else if (std::string_view(decision) == "FALLBACK_H264") {
        fallBackToH264("encoder_throughput", now);
        ++startupStepDowns;
    }
    runStartupSteps(now);
}

void ZVStreamPolicy::noteDecoderSupport(bool decodingHevc, bool hardware, int64_t now) {
    ++decoderRevision;
    if (codecChoice == ZVCodecChoice::automatic && !codecFallback && decodingHevc != encoderH265) {
        encoderH265 = decodingHevc;
        rederiveBitrate(request.bitrate);
    }
    if (hardware) return;
    if (hardwareCodecFallbackAt && now - *hardwareCodecFallbackAt < 3000) return;
    if (codecChoice == ZVCodecChoice::automatic && !hardwareCodecFallbackAt && encoderH265 && decodingHevc) {
        encoderH265 = false;
        codecFallback = true;
        reviseStreamRequest(false);
        hardwareCodecFallbackAt = now;
        events.emplace_back(R"({"type":"codec-fallback","from":"h265","to":"h264","reason":"decoder_profile"})");
        return;
    }
    if (softwareDecodingReported) return;
    softwareDecodingReported = true;
    events.emplace_back(R"({"type":"decoder-fallback","to":"software","reason":"hwaccel_unavailable"})");
}

void ZVStreamPolicy::checkStartupTimeout(int64_t now) {
    if (failure) return;
    closeFrameWindow(now);
    evaluateStartupReady(now);
    if (warmupPassed) return establishSession(now);

    bool starvedLately = lastLossStarvedAt != 0 && now - lastLossStarvedAt < 20000;
    if (!established && !starvedLately) {
        auto noFrameForLong = [&] {
            return now - lastFrameAt >= 20000 && now - baselineAt >= (reconfigured ? 30000 : 20000);
        };
        auto attemptDue = [&](const std::optional<int64_t>& last) { return !last || now - *last >= 1000; };
        if (encoderH265 && !codecFallbackSent && noFrameForLong() && attemptDue(lastCodecFallbackAttemptAt)) {
            lastCodecFallbackAttemptAt = now;
            codecFallbackSent = true;
            baselineAt = now;
            reconfigured = true;
            fallBackToH264("no_first_frame", now);
        }
        if (!encoderH265 && modeFallbackCount <= 1 && noFrameForLong() && attemptDue(lastModeFallbackAttemptAt)) {
            lastModeFallbackAttemptAt = now;
            if (auto step = startupStepDown(currentWidth, currentHeight, currentRefresh)) {
                stepDownForResources(*step, "no_first_frame", now);
                ++modeFallbackCount;
                modeFallbackMade_ = true;
                baselineAt = now;
                reconfigured = true;
            } else {
                modeFallbackCount = 2;
            }
        }
        if (warmupPassed) return establishSession(now);
    }
    if (now - connectStartedAt >= 90000) {
        failure = resourceFallback || modeFallbackMade_ ? "media_resource_exhausted" : "media_connect_timeout";
        return;
    }
    establishSession(now);
}

// ----- the stream sample -----------------------------------------------------------------------

void ZVStreamPolicy::applyStreamSample(const ZVStreamSample& sample, int64_t now) {
    if (failure) return;
    // Path loss.
    if (sample.fragmentsLost > 0) {
        lossEpisode.active = true;
    } else if (sample.framesComplete > 0 && sample.framesLost == 0) {
        lossEpisode.active = false;
    }
    int64_t expected = clampRefresh(currentRefresh);
    int64_t target = targetRefresh > 1 ? targetRefresh : actualRefresh;
    if (target >= 24 && target <= 479) expected = std::min(target, expected);
    if (target >= 2 && target <= 23) expected = 24;
    double floorFps = std::min(0.9 * double(expected), 30.0);
    double interval = sample.intervalMs == 0 ? 1000.0 : double(sample.intervalMs);
    double completeFps = double(sample.framesComplete) * 1000.0 / interval;
    if (lossEpisode.active) {
        pathLossStarved = completeFps < floorFps;
        if (pathLossStarved) lastLossStarvedAt = now;
    } else {
        pathLossStarved = false;
    }
    if (sample.fragmentsLost > 0 || sample.framesLost > 0) {
        events.push_back(formatted(
            R"({"type":"stream-path-loss","fragmentsLost":%u,"fragments":%llu,"framesLost":%u,"frames":%llu,"lossEpisode":%s,"lossStarved":%s,"completeFps":%.1f,"rttMs":%.0f})",
            sample.fragmentsLost, (unsigned long long)(uint64_t(sample.fragmentsLost) + sample.fragmentsReceived),
            sample.framesLost, (unsigned long long)(uint64_t(sample.framesComplete) + sample.framesLost),
            boolText(lossEpisode.active), boolText(pathLossStarved), completeFps, sample.rttMs));
    }

    // What disturbed the measurements since the last sample.
    std::vector<int64_t> key = {request.codec, request.streamRefreshRate, bitrateAutomatic ? -1 : request.bitrate};
    ZVAdaptiveSettleCause cause = ZVAdaptiveSettleCause::none;
    if (modeRevision != seenModeRevision) {
        cause = ZVAdaptiveSettleCause::modeChange;
    } else if (!seenStreamKey || *seenStreamKey == key) {
        if (decoderRevision != seenDecoderRevision) {
            cause = ZVAdaptiveSettleCause::decoderReset;
        } else if (pathChanged) {
            cause = ZVAdaptiveSettleCause::pathChange;
        }
    } else {
        cause = ZVAdaptiveSettleCause::streamConfig;
    }
    seenModeRevision = modeRevision;
    seenDecoderRevision = decoderRevision;
    seenStreamKey = key;
    pathChanged = false;
    if (cause != ZVAdaptiveSettleCause::none) {
        adaptiveBitrate.settleAt = sample.nowMs;
        adaptiveBitrate.settleCause = cause;
    }

    adaptiveBitrate.setCeiling(recommendedBitrate());
    auto action = adaptiveBitrate.update(sample);
    int64_t targetBitrate = automaticBitrateTarget();
    double loss = lossFraction(sample).loss;
    if (adaptiveBitrate.ignoredCause != ZVAdaptiveSettleCause::none) {
        events.push_back(formatted(
            R"({"type":"adaptive-bitrate-ignored","reason":"%s","loss":%.3f,"framesLost":%u,"frames":%llu,"rttMs":%.0f})",
            std::string(rawValue(adaptiveBitrate.ignoredCause)).c_str(), loss, sample.framesLost,
            (unsigned long long)(uint64_t(sample.framesComplete) + sample.framesLost), sample.rttMs));
    }
    if (bitrateAutomatic && targetBitrate != request.bitrate) {
        const char* actions[] = {"hold", "decrease", "increase"};
        events.push_back(formatted(
            R"({"type":"adaptive-bitrate","action":"%s","reason":"%s","from":%d,"to":%d,"rttMs":%.0f,"loss":%.3f,"receivedMbps":%.1f})",
            actions[int(action)], std::string(rawValue(adaptiveBitrate.reason)).c_str(), int(request.bitrate),
            int(targetBitrate), sample.rttMs, loss, receivedMbps(sample)));
        reviseStreamRequest(true);
    }

    if (presented) {
        int64_t rate = clampRefresh(currentRefresh);
        if (actualRefresh > 1 && actualRefresh < rate) rate = actualRefresh;
        auto verdict = streamGuard.step(sample, double(rate), peerIsWindows && !linuxStatusValid);
        switch (verdict) {
            case ZVStreamGuardVerdict::good:
                rememberGoodSettings();
                break;
            case ZVStreamGuardVerdict::accept:
                rememberGoodSettings();
                events.emplace_back(R"({"type":"stream-settings-accepted"})");
                break;
            case ZVStreamGuardVerdict::revert:
                if (goodSettings) revertToGoodSettings(now);
                break;
            case ZVStreamGuardVerdict::none:
                break;
        }
        if (verdict != ZVStreamGuardVerdict::none) guardVerdicts.push_back(verdict);
    }
    runStartupSteps(now);
}

void ZVStreamPolicy::revertToGoodSettings(int64_t now) {
    const GoodSettings good = *goodSettings;
    int64_t fromWidth = currentWidth, fromHeight = currentHeight, fromRefresh = currentRefresh;
    bool modeKindChanged = adaptive != good.adaptive || keepHost != good.keepHost;
    adaptive = adaptiveApplied = good.adaptive;
    keepHost = good.keepHost;
    adaptiveUserRequested = false;
    displayQueryPending = false;
    resourceFallback = good.resourceFallback;
    codecChoice = good.codecChoice;
    encoderH265 = good.encoderH265;
    codecFallback = good.codecFallback;
    bitrateAutomatic = good.bitrateAutomatic;
    currentRefresh = good.refresh;
    bool sameMode = good.width == currentWidth && good.height == currentHeight && good.refresh == fromRefresh;
    bool resolutionRequest = !good.keepHost && good.width >= 1 && good.height >= 1 && !(sameMode && !modeKindChanged);
    if (resolutionRequest) {
        currentWidth = good.width;
        currentHeight = good.height;
    }
    adaptiveBitrate.setCeiling(recommendedBitrate());
    if (bitrateAutomatic) {
        adaptiveBitrate.restoreAtMost(double(std::max<int64_t>(good.bitrate, 3)), uint32_t(now));
    } else {
        currentBitrate = good.bitrate;
    }
    reviseStreamRequest(false);
    if (resolutionRequest) {
        actualRefresh = 0;
        requestResolution(currentWidth, currentHeight, now);
    }
    events.push_back(formatted(
        R"({"type":"stream-settings-reverted","from":"%s","to":"%s","bitrate":%lld,"bitrateMode":"%s","resolutionRequest":%s})",
        modeText(fromWidth, fromHeight, fromRefresh).c_str(),
        modeText(currentWidth, currentHeight, currentRefresh).c_str(), (long long)currentBitrate,
        bitrateAutomatic ? "auto" : "manual", boolText(resolutionRequest)));
}

}  // namespace corvessa
