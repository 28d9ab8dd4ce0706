#include "peerlink/ZVMediaPressureEndpoint.h"

#include <algorithm>
#include <stdexcept>

namespace corvessa {

namespace {
constexpr uint32_t freshPathMilliseconds = 2000;

// Counters restart at a channel reset; a smaller value then counts from zero.
uint64_t delta(uint64_t now, uint64_t before) { return before > now ? now : now - before; }
}  // namespace

ZVMediaPressureEndpoint::ZVMediaPressureEndpoint(Role role, std::shared_ptr<ZVReliableDataChannel> channel)
    : role_(role), channel_(std::move(channel)) {
    if (!channel_) throw std::invalid_argument("media pressure needs a channel");
}

ZVMediaPressureReading ZVMediaPressureEndpoint::update(const ZVMediaPressureSample& sample) {
    ZVReliablePressureSnapshot snapshot = channel_->pressureSnapshot();
    std::lock_guard<std::mutex> guard(lock_);

    ZVReliablePressureSnapshot before = previousReliable_.value_or(ZVReliablePressureSnapshot{});
    uint64_t acknowledged = delta(snapshot.acknowledgedFragments, before.acknowledgedFragments);
    uint64_t retried = delta(snapshot.retriedFragments, before.retriedFragments);
    uint64_t retransmitted = delta(snapshot.retransmittedFragments, before.retransmittedFragments);
    uint32_t underruns = (previousAudioUnderruns_ && *previousAudioUnderruns_ <= sample.audioUnderruns)
                             ? sample.audioUnderruns - *previousAudioUnderruns_
                             : sample.audioUnderruns;
    previousReliable_ = snapshot;
    previousAudioUnderruns_ = sample.audioUnderruns;

    double ping = sample.pingRTTMilliseconds > 0 ? sample.pingRTTMilliseconds : 0;
    channel_->setRoundTripHint(ping);

    double rtt, base, jitter = 0;
    if (snapshot.path.samples > 0 && snapshot.pathSampleAgeMilliseconds <= freshPathMilliseconds) {
        rtt = snapshot.path.recentMilliseconds;
        base = snapshot.path.floorMilliseconds;
        jitter = snapshot.path.jitterMilliseconds;
    } else {
        // Without fresh acknowledgements the application's pings are the best figure.
        rtt = ping > 0 ? ping : snapshot.measuredRTTMilliseconds;
        if (rtt > 0) pingFloor_.update(sample.now, rtt);
        base = pingFloor_.startedAt != 0 ? pingFloor_.floor() : 0;
    }

    ZVMediaPressureReading reading;
    reading.now = sample.now;
    reading.mediaActive = sample.mediaActive;
    reading.rttMilliseconds = rtt;
    reading.baseMilliseconds = base;
    reading.acknowledgedDelta = acknowledged;
    reading.retriedDelta = retried;
    reading.retransmittedDelta = retransmitted;
    reading.reliableQueueDepth = snapshot.reliableQueueDepth;
    reading.oldestReliableItemMilliseconds = snapshot.oldestReliableItemMilliseconds;
    reading.mediaQueue = sample.mediaQueue;
    reading.networkQueue = sample.networkQueue;
    reading.audioQueuedMilliseconds = sample.audioQueuedMilliseconds;
    reading.audioUnderrunDelta = underruns;
    reading.stallAgeMilliseconds = std::max(snapshot.oldestControlItemMilliseconds, sample.inputAgeMilliseconds);
    reading.heartbeatAgeMilliseconds = sample.heartbeatAgeMilliseconds;
    reading.bulkActive = snapshot.bulkActive;
    reading.jitterMilliseconds = jitter;
    reading.measuredBulkBytesPerSecond = snapshot.measuredBulkBytesPerSecond;
    reading.decision = controller_.evaluate(reading);
    apply(reading.decision);
    return reading;
}

void ZVMediaPressureEndpoint::apply(const ZVMediaPressureDecision& decision) {
    channel_->applyBulkDecision(decision.fragmentWindow, decision.mediaActive, decision.paused,
                                mediaPressureReasonText(decision.reason), decision.bytesPerSecond);
}

void ZVMediaPressureEndpoint::reset() {
    std::lock_guard<std::mutex> guard(lock_);
    controller_.reset();
    previousReliable_.reset();
    previousAudioUnderruns_.reset();
    pingFloor_ = ZVPathRoundTrip::MinimumWindow{};
    channel_->resetBulkSettings();
}

}  // namespace corvessa
