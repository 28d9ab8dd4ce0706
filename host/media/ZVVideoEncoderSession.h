#pragma once
// Chooses the compression session of a screen encoder from a short list of candidates,
// hardware encoders first and a software encoder last, configures it for low-delay screen
// streaming (no frame reordering, no keyframes of its own) and records every attempt for the
// configuration diagnostic.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/CompressionSession.h"

namespace corvessa {

// The "Corvessa.VideoEncoder" error: code -1 and the attempts made, as JSON text.
class ZVVideoEncoderError : public std::runtime_error {
public:
    ZVVideoEncoderError(std::string description, std::string attemptsJSON)
        : std::runtime_error(std::move(description)), attemptsJSON_(std::move(attemptsJSON)) {}
    int32_t code() const { return -1; }
    const std::string& domain() const { return domain_; }
    const std::string& attemptsJSON() const { return attemptsJSON_; }

private:
    std::string domain_ = "Corvessa.VideoEncoder";
    std::string attemptsJSON_;
};

struct ZVVideoEncoderSession {
    struct Candidate {
        uint32_t codec = platform::CodecType::h264;
        bool hardware = false;
        bool lowLatencyRateControl = false;
    };
    struct Attempt {
        Candidate candidate;
        std::string stage;  // "create", "prepare", "hardware-check", or "ready"
        int32_t status = 0;
        std::map<std::string, int32_t> propertyStatuses;
    };

    std::shared_ptr<platform::CompressionSession> session;
    uint32_t codec = platform::CodecType::h264;
    bool hardware = false;
    int32_t hardwarePropertyStatus = 0;
    bool lowLatencyRateControl = false;
    std::map<std::string, int32_t> propertyStatuses;
    std::map<std::string, std::string> propertyValues;
    std::vector<Attempt> attempts;

    // Throws ZVVideoEncoderError when no candidate works.
    static ZVVideoEncoderSession make(platform::VideoEncoderFactory& factory, int32_t width, int32_t height,
                                      uint32_t pixelFormat, uint32_t codec, bool automatic, int64_t frameRate,
                                      int64_t averageBitRate, const platform::CompressionSession::Output& output);

    // The "video-encoder-configuration" diagnostic JSON, keys sorted.
    std::string configurationJSON() const;
};

std::vector<ZVVideoEncoderSession::Candidate> videoEncoderCandidates(uint32_t codec, bool automatic);
std::map<std::string, int32_t> applyCompressionProperties(platform::CompressionSession& session, uint32_t codec,
                                                          bool hardware, int64_t frameRate, int64_t averageBitRate);

}  // namespace corvessa
