#include "client/media/ZVStreamPolicy.h"

namespace corvessa {

ZVStreamPolicy::ZVStreamPolicy(const ZVStreamSettings& launchSettings, int64_t localWidth, int64_t localHeight,
                               int64_t localRefreshRate, int64_t localDpi, std::string peerPlatform, int64_t startMs)
    : settings_(launchSettings), peerPlatform_(std::move(peerPlatform)), startMs_(startMs) {
    (void)localWidth;
    (void)localHeight;
    (void)localRefreshRate;
    (void)localDpi;
}

void ZVStreamPolicy::checkStartupTimeout(int64_t nowMs) { (void)nowMs; }

void ZVStreamPolicy::noteDecodedSize(int64_t width, int64_t height, int64_t nowMs) {
    (void)width;
    (void)height;
    (void)nowMs;
}

void ZVStreamPolicy::noteFrameArrivals(const std::vector<int64_t>& arrivalsMs, int64_t nowMs) {
    (void)nowMs;
    if (arrivalsMs.empty()) return;
    established = true;
    presented = true;
}

void ZVStreamPolicy::noteDecoderSupport(bool decodingHevc, bool hardware, int64_t nowMs) {
    (void)decodingHevc;
    (void)hardware;
    (void)nowMs;
}

void ZVStreamPolicy::applyStreamSample(const ZVStreamSample& sample, int64_t nowMs) {
    (void)sample;
    (void)nowMs;
}

void ZVStreamPolicy::evaluateThroughput(int64_t nowMs, double fps) {
    (void)nowMs;
    (void)fps;
}

}  // namespace corvessa
