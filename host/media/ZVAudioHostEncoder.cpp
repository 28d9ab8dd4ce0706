#include "host/media/ZVAudioHostEncoder.h"

#include <opus.h>

#include <cmath>
#include <cstring>

#include "common/EventLine.h"
#include "common/LittleEndian.h"
#include "host/media/ZVMediaSender.h"

namespace corvessa {

namespace {
constexpr uint8_t kAudioPacketType = 33;
constexpr int kOpusBufferBytes = 4096;

}  // namespace

int16_t pcm16FromFloat(float x) {
    if (x <= -1.0f) return -32768;
    if (x >= 1.0f) return 32767;
    long value = std::lround(double(x) * 32768.0);
    if (value > 32767) value = 32767;
    if (value < -32768) value = -32768;
    return int16_t(value);
}

void ZVHostAudioSequence::restart() {
    std::lock_guard<std::mutex> guard(lock_);
    next_ = 1;
}

uint32_t ZVHostAudioSequence::take() {
    std::lock_guard<std::mutex> guard(lock_);
    if (next_ == 0) next_ = 1;
    uint32_t sequence = next_;
    next_ = sequence == 0xFFFFFFFFu ? 1 : sequence + 1;
    return sequence;
}

std::optional<ZVBytes> buildAudioPacket(uint32_t sequence, int64_t frames, ZVByteView opus) {
    if (frames < 1 || frames > 65535 || opus.empty() || opus.size() > 65535) return std::nullopt;
    ZVBytes packet;
    packet.reserve(8 + opus.size());
    appendLE32(packet, sequence);
    appendLE16(packet, uint16_t(frames));
    appendLE16(packet, uint16_t(opus.size()));
    packet.insert(packet.end(), opus.begin(), opus.end());
    return packet;
}

ZVAudioHostEncoder::ZVAudioHostEncoder(std::shared_ptr<ZVMediaSender> sender, std::shared_ptr<ZVHostAudioSequence> sequence)
    : sender_(sender), sequence_(std::move(sequence)) {
    int error = 0;
    encoder_ = opus_encoder_create(48000, 2, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
    if (!encoder_ || error != OPUS_OK) {
        if (encoder_) opus_encoder_destroy(encoder_);
        encoder_ = nullptr;
        emitEventLine(R"({"type":"host-diagnostic","error":"audio_encoder_create_failed","status":)" +
                      std::to_string(error) + "}");
    }
    pendingPCM_.reserve(2880);
}

ZVAudioHostEncoder::~ZVAudioHostEncoder() {
    if (encoder_) opus_encoder_destroy(encoder_);
}

void ZVAudioHostEncoder::resetForCaptureStop() {
    pendingPCM_.clear();
    health_.reset();
}

void ZVAudioHostEncoder::handleSampleBuffer(const platform::SampleBuffer& sample) {
    int32_t status = -1;
    const auto& format = sample.audioFormat;
    if (encoder_ && sample.valid && format && format->formatID == platform::AudioFormat::linearPCM &&
        std::lround(format->sampleRate) == 48000 && format->channelsPerFrame != 0) {
        if (sample.audioBuffers.empty()) {
            status = -1;
        } else if (sample.sampleCount > 0 && appendPCM(sample.audioBuffers, *format, sample.sampleCount)) {
            health_.markBoundary(ZVAudioStreamBoundary::capture);
            encodePending();
            return;
        }
    }
    if (!reportedFormatFailure_) {
        reportedFormatFailure_ = true;
        emitEventLine(R"({"type":"host-diagnostic","error":"audio_format_unsupported","status":)" + std::to_string(status) +
                      "}");
    }
}

bool ZVAudioHostEncoder::appendPCM(const std::vector<std::vector<uint8_t>>& buffers,
                                   const platform::AudioStreamDescription& format, int64_t frames) {
    bool isFloat = (format.formatFlags & platform::AudioFormat::flagIsFloat) && format.bitsPerChannel == 32;
    bool isInt16 = (format.formatFlags & platform::AudioFormat::flagIsSignedInteger) && format.bitsPerChannel == 16 &&
                   !(format.formatFlags & platform::AudioFormat::flagIsFloat);
    if (!isFloat && !isInt16) return false;
    size_t channels = format.channelsPerFrame == 0 ? 1 : format.channelsPerFrame;
    bool nonInterleaved = format.formatFlags & platform::AudioFormat::flagIsNonInterleaved;
    size_t bytesPerSample = isFloat ? 4 : 2;
    if (buffers.empty()) return false;
    auto read = [&](size_t channel, int64_t frame, int16_t& out) {
        const std::vector<uint8_t>* buffer;
        size_t index;
        if (nonInterleaved) {
            buffer = &buffers[std::min(channel, buffers.size() - 1)];
            index = size_t(frame);
        } else {
            buffer = &buffers[0];
            index = size_t(frame) * channels + channel;
        }
        if (buffer->empty() || (index + 1) * bytesPerSample > buffer->size()) return false;
        if (isFloat) {
            float value;
            std::memcpy(&value, buffer->data() + index * 4, 4);
            out = pcm16FromFloat(value);
        } else {
            int16_t value;
            std::memcpy(&value, buffer->data() + index * 2, 2);
            out = value;
        }
        return true;
    };
    size_t rightChannel = std::min<size_t>(1, channels - 1);
    for (int64_t frame = 0; frame < frames; ++frame) {
        int16_t left, right;
        if (!read(0, frame, left) || !read(rightChannel, frame, right)) return false;
        pendingPCM_.push_back(left);
        pendingPCM_.push_back(right);
    }
    return true;
}

void ZVAudioHostEncoder::encodePending() {
    size_t consumed = 0;
    uint8_t opus[kOpusBufferBytes];
    while (pendingPCM_.size() - consumed >= kFrameSamples) {
        const int16_t* frame = pendingPCM_.data() + consumed;
        consumed += kFrameSamples;
        std::memset(opus, 0, sizeof opus);
        int result = opus_encode(encoder_, frame, 480, opus, kOpusBufferBytes);
        if (result < 1 || result > 65535) {
            if (!reportedEncodeFailure_) {
                reportedEncodeFailure_ = true;
                emitEventLine(R"({"type":"host-diagnostic","error":"audio_encode_failed","status":)" +
                              std::to_string(result) + "}");
            }
            continue;
        }
        health_.markBoundary(ZVAudioStreamBoundary::encode);
        uint32_t sequence = sequence_->take();
        auto packet = buildAudioPacket(sequence, 480, ZVByteView(opus, size_t(result)));
        bool sent = false;
        if (packet) {
            if (auto sender = sender_.lock()) {
                try {
                    sender->sendDatagram(kAudioPacketType, ZVByteView(packet->data(), packet->size()));
                    sent = true;
                } catch (...) {
                }
            }
        }
        if (sent) {
            health_.markBoundary(ZVAudioStreamBoundary::send);
            if (!reportedSend_) {
                reportedSend_ = true;
                emitEventLine(R"({"type":"host-diagnostic","event":"audio-send-first","frames":480,"sampleRate":48000,)"
                              R"("channels":2,"bytes":)" +
                              std::to_string(result) + "}");
            }
        } else if (!reportedEncodeFailure_) {
            reportedEncodeFailure_ = true;
            emitEventLine(R"({"type":"host-diagnostic","error":"audio_send_failed"})");
        }
    }
    pendingPCM_.erase(pendingPCM_.begin(), pendingPCM_.begin() + std::ptrdiff_t(consumed));
}

}  // namespace corvessa
