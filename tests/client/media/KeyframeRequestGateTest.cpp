// When the controller asks the host for a keyframe: scripts of what the stream does (losses,
// refresh waves, keyframes, the pump's ticks) on a fake clock, and which requests go out.
#include <gtest/gtest.h>

#include <vector>

#include "client/media/ZVKeyframeRequestGate.h"

using namespace corvessa;
using Need = ZVKeyframeRequestGate::Need;

namespace {

struct Step {
    uint64_t at;  // ms
    enum { loss, lostPicture, wave, keyframe, tick, withheldTick } what;
};

std::vector<uint64_t> requestsFor(const std::vector<Step>& script) {
    ZVKeyframeRequestGate gate;
    std::vector<uint64_t> sent;
    for (const auto& step : script) {
        // The pump asks before anything else happens at that moment.
        if (gate.takeDueRequest(step.at)) sent.push_back(step.at);
        switch (step.what) {
            case Step::loss:
            case Step::lostPicture:
                if (gate.shouldRequest(step.what == Step::loss ? Need::concealedLoss : Need::keyframe, step.at)) {
                    sent.push_back(step.at);
                }
                break;
            case Step::wave:
                gate.noteRefreshWave(step.at);
                break;
            case Step::keyframe:
                gate.noteKeyframe(step.at);
                break;
            case Step::tick:
                break;
            case Step::withheldTick:
                if (gate.takeRepeatRequest(step.at)) sent.push_back(step.at);
                break;
        }
    }
    return sent;
}

// A loss every `every` ms from `from` to `to`, with a refresh wave starting each second when
// `waves`.
std::vector<Step> lossyStream(uint64_t from, uint64_t to, uint64_t every, bool waves, bool picture = true) {
    std::vector<Step> script;
    for (uint64_t at = from; at <= to; at += 10) {
        if (waves && at % 1000 == 0) script.push_back({at, Step::wave});
        if ((at - from) % every == 0) script.push_back({at, picture ? Step::loss : Step::lostPicture});
    }
    return script;
}

}  // namespace

TEST(KeyframeRequestGate, ConcealedLossesAreLeftToARefreshAndOtherNeedsCoalesce) {
    struct Case {
        const char* name;
        std::vector<Step> script;
        std::vector<uint64_t> requests;
    };
    std::vector<Step> wavesThenNone = lossyStream(0, 2000, 200, true);
    for (const auto& step : lossyStream(2010, 6010, 500, false)) wavesThenNone.push_back(step);
    const Case cases[] = {
        // Five losses a second on a stream whose host sweeps a refresh: the refresh heals them.
        {"losses under a refresh", lossyStream(0, 5000, 200, true), {}},
        // The same losses without a refresh wave: one request a refresh period.
        {"losses without a refresh", lossyStream(0, 3000, 200, false), {0, 1000, 2000, 3000}},
        // The refresh stops: two periods after the last wave, losses ask again.
        {"the refresh stops", wavesThenNone, {4010, 5010, 6010}},
        // A loss that left no picture needs a keyframe, refresh or not; repeats coalesce.
        {"no picture under a refresh", lossyStream(0, 2500, 250, true, false), {0, 1000, 2000}},
        // Pictures withheld after a lost one: asked again each period while they stay withheld,
        // not once the whole keyframe came (its pictures heal them as they decode).
        {"pictures withheld",
         {{0, Step::lostPicture}, {500, Step::withheldTick}, {1000, Step::withheldTick}, {1500, Step::withheldTick},
          {2000, Step::withheldTick}, {2100, Step::keyframe}, {2200, Step::withheldTick}, {3500, Step::withheldTick}},
         {0, 1000, 2000}},
        // A whole keyframe answers the request: the next need asks at once.
        {"a keyframe arrives",
         {{0, Step::lostPicture}, {300, Step::keyframe}, {400, Step::lostPicture}, {600, Step::lostPicture}},
         {0, 400}},
        // A host without a refresh answers each request with a keyframe: concealed losses ask
        // once in two periods, not once a period (nor after each loss).
        {"losses on a host without a refresh",
         {{0, Step::loss}, {400, Step::keyframe}, {500, Step::loss}, {1500, Step::loss}, {2410, Step::loss},
          {2800, Step::keyframe}, {3000, Step::loss}, {4810, Step::loss}},
         {0, 2410, 4810}},
        // One loss right after a keyframe, on a host without a refresh: it waits two periods for
        // a wave that never comes, then asks.
        {"one loss after a keyframe, no refresh",
         {{0, Step::keyframe}, {300, Step::loss}, {1000, Step::tick}, {2290, Step::tick}, {2300, Step::tick},
          {2400, Step::tick}},
         {2300}},
        // The same loss healed by a wave that follows it: nothing is asked.
        {"one loss after a keyframe, then a wave",
         {{0, Step::keyframe}, {300, Step::loss}, {1000, Step::wave}, {2300, Step::tick}, {5000, Step::tick}},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(requestsFor(c.script), c.requests);
    }
}
