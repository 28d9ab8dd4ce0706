#include "host/media/ZVScreenEncoder.h"

#include <algorithm>

#include "peerlink/ZVWireError.h"

namespace corvessa {

std::optional<ZVHostDisplayDescriptor> describeMainDisplay() { return platform::mainDisplay(); }

ZVScreenEncoder::ZVScreenEncoder(const Settings& settings) : settings_(settings), bitrateMbps_(settings.bitrateMbps) {}

void ZVScreenEncoder::start() {
    auto display = describeMainDisplay();
    if (!display) throw ZVWireError::socketFailure("no_display");
    std::lock_guard<std::mutex> guard(lock_);
    display_ = display;
    running_ = true;
    keyframe_.priorityPending = true;  // the first frame of a start is a keyframe
}

void ZVScreenEncoder::stop() {
    std::lock_guard<std::mutex> guard(lock_);
    running_ = false;
}

bool ZVScreenEncoder::setBitrate(int64_t bitrateMbps) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!running_) return false;
    bitrateMbps_ = bitrateMbps;
    return true;
}

void ZVScreenEncoder::requestKeyframe(std::optional<uint8_t>) {
    std::lock_guard<std::mutex> guard(lock_);
    keyframe_.priorityPending = true;
}

void ZVScreenEncoder::requestResumeFrame() {
    std::lock_guard<std::mutex> guard(lock_);
    keyframe_.priorityPending = true;
}

int64_t ZVScreenEncoder::actualWidth() const {
    std::lock_guard<std::mutex> guard(lock_);
    if (settings_.requestedWidth > 0) return settings_.requestedWidth;
    return display_ ? display_->pixelWidth : 0;
}

int64_t ZVScreenEncoder::actualHeight() const {
    std::lock_guard<std::mutex> guard(lock_);
    if (settings_.requestedHeight > 0) return settings_.requestedHeight;
    return display_ ? display_->pixelHeight : 0;
}

int64_t ZVScreenEncoder::configuredRate() const { return settings_.frameRate; }

ZVVideoCodec ZVScreenEncoder::codec() const {
    // An automatic start settles on H.264: the software path encodes it fastest.
    return settings_.automaticCodec ? ZVVideoCodec::h264 : settings_.codec;
}

std::string ZVScreenEncoder::encoderBackend() const { return "software"; }

std::string ZVScreenEncoder::captureFormat() const { return "bgra"; }

bool ZVScreenEncoder::audioCapture() const { return false; }

}  // namespace corvessa
