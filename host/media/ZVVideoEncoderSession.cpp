#include "host/media/ZVVideoEncoderSession.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace corvessa {

namespace CodecType = platform::CodecType;
namespace CompressionStatus = platform::CompressionStatus;
namespace Property = platform::CompressionProperty;

namespace {

const std::string kRealTimePreferredFalse = "RealTime.preferredFalse";
const std::string kRealTimeFallbackTrue = "RealTime.fallbackTrue";

nlohmann::json attemptJSON(const ZVVideoEncoderSession::Attempt& attempt) {
    nlohmann::json statuses = nlohmann::json::object();
    for (const auto& [key, status] : attempt.propertyStatuses) statuses[key] = status;
    return nlohmann::json{{"codec", attempt.candidate.codec == CodecType::hevc ? "hevc" : "h264"},
                          {"hardware", attempt.candidate.hardware},
                          {"lowLatencyRateControl", attempt.candidate.lowLatencyRateControl},
                          {"stage", attempt.stage},
                          {"status", attempt.status},
                          {"propertyStatuses", statuses}};
}

nlohmann::json attemptsJSON(const std::vector<ZVVideoEncoderSession::Attempt>& attempts) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& attempt : attempts) list.push_back(attemptJSON(attempt));
    return list;
}

}  // namespace

std::vector<ZVVideoEncoderSession::Candidate> videoEncoderCandidates(uint32_t codec, bool automatic) {
    if (automatic) return {{CodecType::hevc, true, false}, {CodecType::h264, true, false}, {CodecType::h264, false, false}};
    return {{codec, true, false}, {codec, false, false}};
}

std::map<std::string, int32_t> applyCompressionProperties(platform::CompressionSession& session, uint32_t codec,
                                                          bool hardware, int64_t frameRate, int64_t averageBitRate) {
    std::map<std::string, int32_t> statuses;
    if (hardware) {
        int32_t preferred = session.setProperty(Property::realTime, false);
        if (preferred != 0) {
            int32_t fallback = session.setProperty(Property::realTime, true);
            statuses[Property::realTime] = fallback;
            statuses[kRealTimePreferredFalse] = preferred;
            statuses[kRealTimeFallbackTrue] = fallback;
        } else {
            statuses[Property::realTime] = preferred;
        }
    } else {
        statuses[Property::realTime] = session.setProperty(Property::realTime, true);
    }
    statuses[Property::allowFrameReordering] = session.setProperty(Property::allowFrameReordering, false);
    if (hardware) {
        statuses[Property::maxFrameDelayCount] = session.setProperty(Property::maxFrameDelayCount, int64_t(1));
        statuses[Property::prioritizeEncodingSpeedOverQuality] =
            session.setProperty(Property::prioritizeEncodingSpeedOverQuality, true);
    }
    statuses[Property::expectedFrameRate] = session.setProperty(Property::expectedFrameRate, frameRate);
    statuses[Property::averageBitRate] = session.setProperty(Property::averageBitRate, averageBitRate);
    statuses[Property::maxKeyFrameInterval] = session.setProperty(Property::maxKeyFrameInterval, int64_t(0x7FFFFFFF));
    // Keyframes come only on request; the picture heals from a lost frame within about a second
    // by the encoder's own refresh. An encoder without it still answers keyframe requests.
    statuses[Property::intraRefreshFrameCount] =
        session.setProperty(Property::intraRefreshFrameCount, std::max<int64_t>(frameRate, 1));
    statuses[Property::profileLevel] = session.setProperty(
        Property::profileLevel,
        codec == CodecType::hevc ? platform::ProfileLevel::hevcMainAutoLevel : platform::ProfileLevel::h264HighAutoLevel);
    return statuses;
}

ZVVideoEncoderSession ZVVideoEncoderSession::make(platform::VideoEncoderFactory& factory, int32_t width, int32_t height,
                                                  uint32_t pixelFormat, uint32_t codec, bool automatic,
                                                  int64_t frameRate, int64_t averageBitRate,
                                                  const platform::CompressionSession::Output& output) {
    std::vector<Attempt> attempts;
    for (const auto& candidate : videoEncoderCandidates(codec, automatic)) {
        platform::CompressionSessionRequest request;
        request.width = width;
        request.height = height;
        request.codec = candidate.codec;
        request.pixelFormat = pixelFormat;
        request.enableHardwareEncoder = candidate.hardware;
        request.requireHardwareEncoder = candidate.hardware;
        auto [status, session] = factory.createSession(request, output);
        if (status != 0 || !session) {
            if (session) session->invalidate();
            attempts.push_back({candidate, "create", status, {}});
            continue;
        }
        auto statuses = applyCompressionProperties(*session, candidate.codec, candidate.hardware, frameRate, averageBitRate);
        int32_t prepared = session->prepareToEncodeFrames();
        if (prepared != 0) {
            session->invalidate();
            attempts.push_back({candidate, "prepare", prepared, statuses});
            continue;
        }
        platform::PropertyValue usingHardware;
        int32_t readStatus = session->copyProperty(Property::usingHardwareAcceleratedVideoEncoder, usingHardware);
        ZVVideoEncoderSession accepted;
        if (!candidate.hardware) {
            accepted.hardware = false;
            accepted.hardwarePropertyStatus = readStatus;
        } else {
            auto flag = std::get_if<bool>(&usingHardware);
            if (readStatus == 0 && flag && *flag) {
                accepted.hardware = true;
                accepted.hardwarePropertyStatus = 0;
            } else if (readStatus == CompressionStatus::propertyNotSupported) {
                accepted.hardware = true;
                accepted.hardwarePropertyStatus = readStatus;
            } else {
                session->invalidate();
                attempts.push_back({candidate, "hardware-check", readStatus, statuses});
                continue;
            }
        }
        for (const auto& [key, value] : statuses) {
            if (key == kRealTimePreferredFalse || key == kRealTimeFallbackTrue) continue;
            platform::PropertyValue read;
            if (session->copyProperty(key, read) == 0) accepted.propertyValues[key] = platform::describePropertyValue(read);
        }
        accepted.session = session;
        accepted.codec = candidate.codec;
        accepted.lowLatencyRateControl = candidate.lowLatencyRateControl;
        accepted.propertyStatuses = statuses;
        attempts.push_back({candidate, "ready", 0, statuses});
        accepted.attempts = std::move(attempts);
        return accepted;
    }
    throw ZVVideoEncoderError("No usable encoder for requested codec", attemptsJSON(attempts).dump());
}

std::string ZVVideoEncoderSession::configurationJSON() const {
    nlohmann::json statuses = nlohmann::json::object();
    for (const auto& [key, status] : propertyStatuses) statuses[key] = status;
    nlohmann::json values = nlohmann::json::object();
    for (const auto& [key, value] : propertyValues) values[key] = value;
    // nlohmann's objects keep their keys sorted.
    nlohmann::json document = {{"type", "host-diagnostic"},
                               {"event", "video-encoder-configuration"},
                               {"encoder", hardware ? "hardware" : "software"},
                               {"lowLatencyRateControl", lowLatencyRateControl},
                               {"hardwarePropertyStatus", hardwarePropertyStatus},
                               {"propertyStatuses", statuses},
                               {"propertyValues", values},
                               {"attempts", attemptsJSON(attempts)}};
    return document.dump();
}

}  // namespace corvessa
