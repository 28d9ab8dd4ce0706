#include "support/TestAudio.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <opus/opus.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include "common/LittleEndian.h"

namespace corvessa::testing {

ZVBytes buildAudioPacket(uint32_t sequence, uint16_t frames, ZVByteView opus) {
    ZVBytes packet;
    appendLE32(packet, sequence);
    appendLE16(packet, frames);
    appendLE16(packet, uint16_t(opus.size()));
    packet.insert(packet.end(), opus.begin(), opus.end());
    return packet;
}

std::vector<ZVBytes> makeToneAudioPackets(double frequency, double amplitude, int count, uint32_t firstSequence) {
    return makeSteppedToneAudioPackets(frequency, std::vector<double>(size_t(std::max(count, 0)), amplitude), firstSequence);
}

std::vector<ZVBytes> makeSteppedToneAudioPackets(double frequency, const std::vector<double>& amplitudes,
                                                 uint32_t firstSequence) {
    const int count = int(amplitudes.size());
    int error = OPUS_OK;
    OpusEncoder* encoder = opus_encoder_create(48000, 2, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
    if (!encoder || error != OPUS_OK) return {};
    std::vector<ZVBytes> packets;
    std::vector<int16_t> pcm(960);
    uint8_t encoded[4096];
    for (int packet = 0; packet < count; ++packet) {
        for (int frame = 0; frame < 480; ++frame) {
            double t = double(packet * 480 + frame) / 48000.0;
            auto value = int16_t(
                std::lround(amplitudes[size_t(packet)] * 32767 * std::sin(2 * std::numbers::pi * frequency * t)));
            pcm[2 * size_t(frame)] = value;
            pcm[2 * size_t(frame) + 1] = value;
        }
        int length = opus_encode(encoder, pcm.data(), 480, encoded, sizeof encoded);
        if (length < 1) break;
        packets.push_back(buildAudioPacket(firstSequence + uint32_t(packet), 480, ZVByteView(encoded, size_t(length))));
    }
    opus_encoder_destroy(encoder);
    return packets;
}

double toneLevel(const std::vector<int16_t>& interleaved, double frequency) {
    // Goertzel filters over the left channel in 100 ms windows, averaged: a gap or a phase jump
    // (a dropped packet) then costs only its own window.
    constexpr size_t kWindow = 4800;
    size_t frames = interleaved.size() / 2;
    if (frames < kWindow) return 0;
    double coefficient = 2 * std::cos(2 * std::numbers::pi * frequency / 48000.0);
    double total = 0;
    size_t windows = frames / kWindow;
    for (size_t window = 0; window < windows; ++window) {
        double previous = 0, beforePrevious = 0;
        for (size_t frame = window * kWindow; frame < (window + 1) * kWindow; ++frame) {
            double sample = interleaved[2 * frame] / 32768.0;
            double current = sample + coefficient * previous - beforePrevious;
            beforePrevious = previous;
            previous = current;
        }
        double power = previous * previous + beforePrevious * beforePrevious - coefficient * previous * beforePrevious;
        total += std::sqrt(std::max(power, 0.0)) / double(kWindow);
    }
    return total / double(windows);
}

std::vector<int16_t> withoutSilence(const std::vector<int16_t>& interleaved) {
    auto loud = [](int16_t sample) { return sample > 64 || sample < -64; };
    auto first = std::find_if(interleaved.begin(), interleaved.end(), loud);
    auto last = std::find_if(interleaved.rbegin(), interleaved.rend(), loud);
    if (first == interleaved.end()) return {};
    size_t begin = size_t(first - interleaved.begin()) & ~size_t(1);
    size_t end = interleaved.size() - size_t(last - interleaved.rbegin());
    end += end % 2;
    return std::vector<int16_t>(interleaved.begin() + long(begin), interleaved.begin() + long(std::min(end, interleaved.size())));
}

std::vector<int16_t> soundingWindows(const std::vector<int16_t>& interleaved, double floor) {
    constexpr size_t kWindow = 4800;
    std::vector<int16_t> sounding;
    for (size_t start = 0; start + 2 * kWindow <= interleaved.size(); start += 2 * kWindow) {
        double energy = 0;
        for (size_t frame = 0; frame < kWindow; ++frame) {
            double sample = interleaved[start + 2 * frame] / 32768.0;
            energy += sample * sample;
        }
        if (std::sqrt(energy / double(kWindow)) > floor)
            sounding.insert(sounding.end(), interleaved.begin() + long(start), interleaved.begin() + long(start + 2 * kWindow));
    }
    return sounding;
}

std::vector<int16_t> asStereo(const std::vector<int16_t>& mono) {
    std::vector<int16_t> stereo;
    for (int16_t sample : mono) {
        stereo.push_back(sample);
        stereo.push_back(sample);
    }
    return stereo;
}

std::unique_ptr<PulseAudioRecorder> PulseAudioRecorder::start(const std::string& address, const std::string& source) {
    pa_sample_spec sampleFormat{PA_SAMPLE_S16LE, 48000, 2};
    int error = 0;
    // Small fragments: the monitor hands over what the sink plays as it plays it.
    pa_buffer_attr attributes{};
    attributes.maxlength = uint32_t(-1);
    attributes.fragsize = uint32_t(pa_usec_to_bytes(10'000, &sampleFormat));
    pa_simple* stream = pa_simple_new(address.c_str(), "corvessa-test", PA_STREAM_RECORD, source.c_str(), "record",
                                      &sampleFormat, nullptr, &attributes, &error);
    if (!stream) return nullptr;
    std::unique_ptr<PulseAudioRecorder> recorder(new PulseAudioRecorder());
    recorder->thread_ = std::thread([self = recorder.get(), stream] {
        std::vector<int16_t> block(960);  // 10 ms
        while (!self->stop_) {
            int readError = 0;
            if (pa_simple_read(stream, block.data(), block.size() * sizeof(int16_t), &readError) < 0) break;
            std::lock_guard<std::mutex> guard(self->lock_);
            self->samples_.insert(self->samples_.end(), block.begin(), block.end());
        }
        pa_simple_free(stream);
    });
    return recorder;
}

std::unique_ptr<PulseAudioFeed> PulseAudioFeed::start(const std::string& address, const std::string& sink,
                                                     double frequency, double amplitude) {
    pa_sample_spec sampleFormat{PA_SAMPLE_S16LE, 48000, 2};
    pa_buffer_attr attributes{};
    attributes.maxlength = uint32_t(-1);
    attributes.tlength = uint32_t(pa_usec_to_bytes(20'000, &sampleFormat));
    attributes.prebuf = uint32_t(-1);
    attributes.minreq = uint32_t(-1);
    attributes.fragsize = uint32_t(-1);
    int error = 0;
    pa_simple* stream = pa_simple_new(address.c_str(), "corvessa-test", PA_STREAM_PLAYBACK, sink.c_str(), "silence",
                                      &sampleFormat, nullptr, &attributes, &error);
    if (!stream) return nullptr;
    std::unique_ptr<PulseAudioFeed> silence(new PulseAudioFeed());
    silence->thread_ = std::thread([self = silence.get(), stream, frequency, amplitude] {
        std::vector<int16_t> block(960, 0);  // 10 ms
        uint64_t frame = 0;
        while (!self->stop_) {
            for (size_t i = 0; i < 480; ++i, ++frame) {
                double value = amplitude * std::sin(2 * std::numbers::pi * frequency * double(frame) / 48000.0);
                block[2 * i] = block[2 * i + 1] = int16_t(std::lround(value * 32767.0));
            }
            int writeError = 0;
            bool written = pa_simple_write(stream, block.data(), block.size() * sizeof(int16_t), &writeError) == 0;
            std::lock_guard<std::mutex> guard(self->lock_);
            if (!written) {
                self->failed_ = true;
                self->changed_.notify_all();
                break;
            }
            ++self->written_;
            self->changed_.notify_all();
        }
        pa_simple_free(stream);
    });
    // Writes block once the stream's buffer is full: twenty of them mean the sink is taking them.
    std::unique_lock<std::mutex> guard(silence->lock_);
    bool flowing = silence->changed_.wait_for(guard, std::chrono::seconds(10),
                                              [&] { return silence->failed_ || silence->written_ >= 20; });
    if (!flowing || silence->failed_) {
        guard.unlock();
        return nullptr;
    }
    return silence;
}

PulseAudioFeed::~PulseAudioFeed() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

PulseAudioRecorder::~PulseAudioRecorder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

std::vector<int16_t> PulseAudioRecorder::samples() const {
    std::lock_guard<std::mutex> guard(lock_);
    return samples_;
}

}  // namespace corvessa::testing
