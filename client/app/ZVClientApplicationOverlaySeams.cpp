// Where the overlay meets work that lands with the stream policy, the stream-settings requests and
// the microphone controls: until those exist, the overlay reads and keeps the user's settings
// here, reports them with the "session-settings" event, and lists the microphones by name.
// Each function has the shape its final owner gives it, so the owner replaces its body.
#include "client/app/ZVClientApplication.h"

#include "client/app/ZVI18n.h"
#include "common/EventLine.h"

namespace corvessa {

namespace {

const char* codecChoiceName(ZVCodecChoice codec) {
    switch (codec) {
        case ZVCodecChoice::h264:
            return "h264";
        case ZVCodecChoice::hevc:
            return "hevc";
        case ZVCodecChoice::automatic:
            break;
    }
    return "auto";
}

const char* resolutionModeName(const ZVResolutionPreference& resolution) {
    switch (resolution.kind) {
        case ZVResolutionPreference::Kind::client:
            return "client";
        case ZVResolutionPreference::Kind::host:
            return "host";
        case ZVResolutionPreference::Kind::fixed:
            break;
    }
    return "custom";
}

std::string boolText(bool value) { return value ? "true" : "false"; }

}  // namespace

ZVStreamControlsView ZVClientApplication::streamControlsView() const {
    ZVStreamControlsView view;
    view.resolutionMode = resolutionModeName(savedSettings_.resolution);
    if (savedSettings_.resolution.kind == ZVResolutionPreference::Kind::fixed) {
        view.width = savedSettings_.resolution.width;
        view.height = savedSettings_.resolution.height;
    } else {
        // The picture's own size as the presenter last saw it.
        view.width = int64_t(surface_->sourceSize().width);
        view.height = int64_t(surface_->sourceSize().height);
    }
    view.refreshRate = savedSettings_.refreshRate;
    view.codecChoice = int(savedSettings_.codec);
    view.automaticBitrate = savedSettings_.automaticBitrate;
    view.bitrate = savedSettings_.bitrate;
    view.recommendedBitrate = savedSettings_.bitrate;
    return view;
}

void ZVClientApplication::policySelectResolution(const ZVResolutionPreference& choice, const ZVLocalScreenMode& mode,
                                                 int64_t now) {
    (void)choice;
    (void)mode;
    (void)now;
}

void ZVClientApplication::policySelectRefreshRate(int64_t rate, int64_t now) {
    (void)rate;
    (void)now;
}

void ZVClientApplication::policySelectCodec(ZVCodecChoice codec, int64_t now) {
    (void)codec;
    (void)now;
}

void ZVClientApplication::policySelectBitrate(bool automatic, int64_t bitrate, int64_t now) {
    (void)automatic;
    (void)bitrate;
    (void)now;
}

void ZVClientApplication::policySetLocalDpi(int64_t dpi, int64_t now) {
    (void)dpi;
    (void)now;
}

void ZVClientApplication::emitSessionSettings(bool persist) {
    ZVStreamControlsView view = streamControlsView();
    std::string windowMode = window_->isFullScreen() ? "fullscreen" : "windowed";
    std::string codec = currentVideoCodec_ == ZVVideoCodec::hevc ? "hevc" : "h264";
    std::string microphone = std::to_string(microphoneSelection_);
    if (persist) {
        if (streamPolicy_->streamGuard.probation) streamPersistDeferred_ = true;
        const ZVStreamSettings& saved = savedSettings_;
        int64_t width = view.width;
        int64_t height = view.height;
        if (saved.resolution.kind == ZVResolutionPreference::Kind::fixed) {
            width = saved.resolution.width;
            height = saved.resolution.height;
        }
        emitEventLine(std::string("{\"type\":\"session-settings\",\"persist\":true,\"resolutionMode\":\"") +
                      resolutionModeName(saved.resolution) + "\",\"width\":" + std::to_string(width) +
                      ",\"height\":" + std::to_string(height) + ",\"refreshRate\":" + std::to_string(saved.refreshRate) +
                      ",\"codec\":\"" + codec + "\",\"codecPreference\":\"" + codecChoiceName(saved.codec) +
                      "\",\"decoder\":\"" + (saved.softwareDecoder ? "software" : "hardware") + "\",\"bitrateMode\":\"" +
                      (saved.automaticBitrate ? "auto" : "manual") + "\",\"bitrate\":" +
                      std::to_string(saved.automaticBitrate ? view.bitrate : saved.bitrate) + ",\"windowMode\":\"" +
                      windowMode + "\",\"microphoneIndex\":" + microphone + "}");
    }
    emitEventLine(std::string("{\"type\":\"session-settings\",\"persist\":false,\"resolutionMode\":\"") +
                  view.resolutionMode + "\",\"width\":" + std::to_string(view.width) +
                  ",\"height\":" + std::to_string(view.height) + ",\"refreshRate\":" + std::to_string(view.refreshRate) +
                  ",\"actualRefreshRate\":" + std::to_string(view.refreshRate) + ",\"codec\":\"" + codec +
                  "\",\"codecPreference\":\"" + codecChoiceName(ZVCodecChoice(view.codecChoice)) +
                  "\",\"codecFallback\":" + boolText(view.codecFallback) + ",\"decoder\":\"" +
                  (decoder_->statistics().hardwareAccelerated ? "hardware" : "software") + "\",\"bitrateMode\":\"" +
                  (view.automaticBitrate ? "auto" : "manual") + "\",\"bitrate\":" + std::to_string(view.bitrate) +
                  ",\"resourceFallback\":false,\"windowMode\":\"" + windowMode + "\",\"microphoneIndex\":" + microphone +
                  "}");
}

}  // namespace corvessa
