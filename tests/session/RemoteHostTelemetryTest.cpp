// What the controller keeps of the host's media reports: the start-up status line (kind 44) and
// the media telemetry report (kind 46), their strict grammars, which reports replace which, and
// the metrics snapshot made of them.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "session/ZVRemoteHostTelemetryState.h"

using namespace corvessa;

namespace {

const std::string kStatus =
    "gen=1;backend=xvfb;mode=1920x1080@60;dpi=0;h265=1;hardware=0;fallback=0;reason=none;fps=59.9;capture=1.5;"
    "encode=3;bitrate=20";

// The status line with one "name=value" piece replaced.
std::string statusWith(const std::string& name, const std::string& value) {
    std::string text = kStatus;
    auto start = text.find(name + "=");
    auto end = text.find(';', start);
    return text.replace(start, (end == std::string::npos ? text.size() : end) - start, name + "=" + value);
}

std::string statusLine(int generation, const std::string& mode, int h265, int fallback) {
    return "gen=" + std::to_string(generation) + ";backend=xvfb;mode=" + mode +
           ";dpi=0;h265=" + std::to_string(h265) + ";hardware=0;fallback=" + std::to_string(fallback) +
           ";reason=none;fps=59.9;capture=1.5;encode=3;bitrate=20";
}

}  // namespace

TEST(RemoteHostTelemetry, StartupStatusLineGrammar) {
    auto parsed = parseStartupStatusLine(kStatus);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, (ZVRemoteStartupStatus{1, "xvfb", {1920, 1080, 60}, 0, true, false, false, "none", 59.9, 1.5,
                                              3, 20}));
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {statusWith("fps", ".5"), true},
        {statusWith("fps", "5."), true},
        {statusWith("fps", "1e2"), true},
        {statusWith("capture", "+2.5E-1"), true},
        {statusWith("dpi", "96"), true},
        {statusWith("dpi", "480"), true},
        {statusWith("mode", "+0640x0480@24"), true},
        {statusWith("backend", "mutter-virtual"), true},
        {statusWith("gen", "9223372036854775807"), true},
        {statusWith("fps", "."), false},
        {statusWith("fps", "-1"), false},
        {statusWith("fps", "inf"), false},
        {statusWith("fps", "1e"), false},
        {statusWith("fps", "1e999"), false},
        {statusWith("mode", "1921x1080@60"), false},
        {statusWith("mode", "1920x1080@23"), false},
        {statusWith("mode", "8194x1080@60"), false},
        {statusWith("dpi", "95"), false},
        {statusWith("gen", "0"), false},
        {statusWith("gen", "+1"), false},
        {statusWith("gen", "9223372036854775808"), false},
        {statusWith("h265", "2"), false},
        {statusWith("reason", "unknown"), false},
        {statusWith("backend", "wayland"), false},
        {statusWith("bitrate", "0"), false},
        {statusWith("bitrate", "2147483648"), false},
        {kStatus + ";", false},
        {" " + kStatus, false},
        {kStatus + std::string(600, '0'), false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseStartupStatusLine(c.text).has_value(), c.valid);
    }
}

TEST(RemoteHostTelemetry, MediaTelemetryReportGrammar) {
    EXPECT_EQ(parseMediaTelemetryReport("1|7|1920|1080|60|hevc|hardware|screencapturekit"),
              (ZVRemoteMediaTelemetry{7, 1920, 1080, 60, "hevc", "hardware", "screencapturekit"}));
    EXPECT_EQ(parseMediaTelemetryReport("01|18446744073709551615|00016384|1|480|h264|software|screencapturekit"),
              (ZVRemoteMediaTelemetry{UINT64_MAX, 16384, 1, 480, "h264", "software", "screencapturekit"}));
    for (const std::string& bad : std::vector<std::string>{
             "1|0|1920|1080|60|hevc|hardware|screencapturekit",
             "2|7|1920|1080|60|hevc|hardware|screencapturekit",
             "1|7|16385|1080|60|hevc|hardware|screencapturekit",
             "1|7|1920|0|60|hevc|hardware|screencapturekit",
             "1|7|1920|1080|481|hevc|hardware|screencapturekit",
             "1|7|1920|1080|60|HEVC|hardware|screencapturekit",
             "1|7|1920|1080|60|hevc|gpu|screencapturekit",
             "1|7|1920|1080|60|hevc|hardware|x11",
             "1|+7|1920|1080|60|hevc|hardware|screencapturekit",
             "1|18446744073709551616|1920|1080|60|hevc|hardware|screencapturekit",
             "1|7|1920|1080|60|hevc|hardware|screencapturekit|extra",
             "1|7|1920||60|hevc|hardware|screencapturekit",
             "1|" + std::string(100, '0') + "7|1920|1080|60|hevc|hardware|screencapturekit",
         }) {
        EXPECT_FALSE(parseMediaTelemetryReport(bad)) << bad;
    }
    // Our host's own text reads back.
    ZVRemoteMediaTelemetry report{3, 1280, 720, 30, "h264", "software", "screencapturekit"};
    EXPECT_EQ(parseMediaTelemetryReport(report.reportText()), report);
}

TEST(RemoteHostTelemetry, WhichReportsReplaceWhichAndTheSnapshot) {
    ZVRemoteHostTelemetryState state;
    EXPECT_EQ(state.metricsSnapshot(), ZVRemoteMediaTelemetryReport{});
    EXPECT_EQ(state.metricsSnapshot().encoder, "unknown");
    EXPECT_EQ(state.metricsSnapshot().remoteMediaBackend, "unknown");

    struct Step {
        uint32_t kind;
        std::string text;
        int stored;
        ZVRemoteMediaTelemetryReport snapshot;
    };
    const ZVRemoteMediaTelemetryReport report5{"software", false, true, 1280, 720, 30, "screencapturekit"};
    const ZVRemoteMediaTelemetryReport status3{"software", false, true, 1920, 1080, 60, "xvfb"};
    const ZVRemoteMediaTelemetryReport status3b{"hardware", true, true, 2560, 1440, 120, "xvfb"};
    const Step steps[] = {
        {46, "1|5|1280|720|30|h264|software|screencapturekit", 1, report5},
        // An equal generation does not replace a telemetry report, an older one neither.
        {46, "1|5|1920|1080|60|hevc|hardware|screencapturekit", 0, report5},
        {46, "1|4|1920|1080|60|hevc|hardware|screencapturekit", 0, report5},
        {46, "garbage", 0, report5},
        {45, "1|9|1920|1080|60|hevc|hardware|screencapturekit", 0, report5},
        // A start-up status wins over the telemetry report in the snapshot.
        {44, statusLine(3, "1920x1080@60", 1, 0), 2, status3},
        // An equal generation replaces a status; an older one does not.
        {44, "gen=3;backend=xvfb;mode=2560x1440@120;dpi=0;h265=1;hardware=1;fallback=0;reason=none;fps=1;"
             "capture=1;encode=1;bitrate=20",
         2, status3b},
        {44, statusLine(2, "1920x1080@60", 1, 0), 0, status3b},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.text);
        EXPECT_EQ(state.ingestStatusMessage(step.kind, step.text), step.stored);
        EXPECT_EQ(state.metricsSnapshot(), step.snapshot);
    }
    state.clear();
    EXPECT_EQ(state.metricsSnapshot(), ZVRemoteMediaTelemetryReport{});
    // After clearing, any generation is taken again.
    EXPECT_EQ(state.ingestStatusMessage(46, "1|1|640|480|24|h264|software|screencapturekit"), 1);
}

TEST(RemoteHostTelemetry, ReportsIngestedWhileTheMetricsReadAndClear) {
    ZVRemoteHostTelemetryState state;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            auto snapshot = state.metricsSnapshot();
            // Never a half-written report: either nothing, or one of the two whole reports.
            if (snapshot.hardwareEncoderKnown) {
                EXPECT_TRUE(snapshot.remoteOutputWidth == 1280 || snapshot.remoteOutputWidth == 1920);
            }
            state.clear();
        }
    });
    for (uint64_t generation = 1; generation < 2000; ++generation) {
        state.ingestStatusMessage(46, "1|" + std::to_string(generation) + "|1280|720|30|h264|software|screencapturekit");
        state.ingestStatusMessage(44, statusLine(int(generation), "1920x1080@60", 1, 0));
    }
    stop = true;
    reader.join();
}

TEST(RemoteHostTelemetry, FallbackStatusIsANewRungOnlyForAnotherModeOrCodec) {
    ZVFallbackRungRecord record;
    struct Step {
        std::string text;
        bool changed;
    };
    const Step steps[] = {
        {statusLine(1, "1920x1080@60", 1, 0), false},  // no fallback
        {statusLine(1, "1920x1080@60", 1, 1), true},   // the first fallback always is
        {statusLine(2, "1920x1080@60", 1, 1), false},  // same mode and h265
        {statusLine(3, "1920x1080@60", 0, 1), true},   // the codec stepped down
        {statusLine(4, "1280x720@60", 0, 1), true},    // the mode stepped down
        {statusLine(5, "1280x720@30", 0, 1), true},
        {"not a status", false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.text);
        EXPECT_EQ(hostStatusChanged(step.text, record), step.changed);
    }
    EXPECT_EQ(record.mode, (ZVStartupMode{1280, 720, 30}));
    EXPECT_EQ(record.h265Text, "0");
}
