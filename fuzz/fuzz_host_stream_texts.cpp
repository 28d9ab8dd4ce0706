// The host's stream texts as the controller takes them, untrusted: the start-up status line and
// media telemetry report into the telemetry state, and the resolution status, session status and
// display list into a stream policy that is then stepped through its start-up and a sample.
#include <cstddef>
#include <cstdint>
#include <string>

#include "client/app/ZVHostAnswers.h"
#include "session/ZVRemoteHostTelemetryState.h"
#include "client/media/ZVStreamPolicy.h"
#include "client/media/ZVStreamStatusText.h"

using namespace corvessa;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    ZVRemoteHostTelemetryState telemetry;
    telemetry.ingestStatusMessage(44, text);
    telemetry.ingestStatusMessage(46, text);
    (void)telemetry.metricsSnapshot();
    ZVFallbackRungRecord rungs;
    (void)hostStatusChanged(text, rungs);
    (void)parseStreamSettingsAnswer(text);

    ZVStreamSettings settings;
    settings.resolution = size % 3 == 0 ? ZVResolutionPreference::client()
                          : size % 3 == 1 ? ZVResolutionPreference::host()
                                          : ZVResolutionPreference::fixed(2560, 1440);
    ZVStreamPolicy policy(settings, 1920, 1080, 60, 96, size % 2 ? "linux" : "win32", 1000);
    policy.handleResolutionStatus(text, 2000);
    policy.handleHostSessionStatus(text, 3000);
    policy.applyAdaptiveDisplay(parseRemoteDisplays(text), 4000);
    policy.noteDecodedSize(policy.currentWidth, policy.currentHeight, 5000);
    policy.noteFrameArrivals({5000, 5016}, 5016);
    policy.evaluateThroughput(6000, 12.5);
    for (int64_t now = 6000; now < 100000 && !policy.failure; now += 5000) policy.checkStartupTimeout(now);
    ZVStreamSample sample{7000, 1000, 100, 5, 3, 1, 100000, 25, 30, true};
    policy.applyStreamSample(sample, 7000);
    policy.selectRefreshRate(120, 8000);
    (void)policy.view();
    return 0;
}
