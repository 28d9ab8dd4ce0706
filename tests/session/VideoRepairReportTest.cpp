#include <gtest/gtest.h>

#include <vector>

#include "session/ZVVideoRepairReport.h"

using namespace corvessa;

TEST(VideoRepairReport, TextRoundTripsAndMalformedTextIsRefused) {
    EXPECT_EQ(videoRepairReportText({1, 0}), "parity=1;loss=0");
    EXPECT_EQ(videoRepairReportText({1, 30000}), "parity=1;loss=30000");
    struct Case {
        const char* text;
        bool valid;
        uint32_t version, loss;
    };
    for (const auto& c : std::vector<Case>{{"parity=1;loss=0", true, 1, 0},
                                           {"parity=1;loss=1000000", true, 1, 1000000},
                                           {"parity=2;loss=5000", true, 2, 5000},
                                           {"parity=0;loss=5000", false, 0, 0},
                                           {"parity=1;loss=1000001", false, 0, 0},
                                           {"parity=1;loss=-5", false, 0, 0},
                                           {"parity=1;loss=", false, 0, 0},
                                           {"parity=1", false, 0, 0},
                                           {"loss=5;parity=1", false, 0, 0},
                                           {"parity=1;loss=5 ", false, 0, 0},
                                           {"parity=+1;loss=5", false, 0, 0},
                                           {"", false, 0, 0}}) {
        auto report = parseVideoRepairReport(c.text);
        ASSERT_EQ(report.has_value(), c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(report->parityVersion, c.version) << c.text;
            EXPECT_EQ(report->lossPerMillion, c.loss) << c.text;
        }
    }
}

// Seconds of (lost, received) fragments and the estimate after each.
TEST(VideoRepairReport, LossEstimateRisesAtOnceAndFallsByAFifthASecond) {
    ZVVideoLossEstimate estimate;
    struct Step {
        uint64_t lost, received;
        double expected;
    };
    for (const auto& step : std::vector<Step>{{0, 600, 0.0},
                                              {30, 970, 0.03},
                                              {0, 0, 0.03},       // a second without video keeps it
                                              {0, 1000, 0.024},
                                              {10, 990, 0.0212},  // lower than the estimate: a fifth of the way
                                              {50, 950, 0.05},
                                              {0, 1000, 0.04}}) {
        EXPECT_NEAR(estimate.update(step.lost, step.received), step.expected, 1e-9) << step.lost << "/" << step.received;
    }
    ZVVideoLossEstimate small;
    small.update(1, 999);
    EXPECT_NEAR(small.value(), 0.001, 1e-9);
    for (int second = 0; second < 10; ++second) small.update(0, 1000);
    EXPECT_EQ(small.value(), 0.0);  // 0.001 * 0.8^8 is below 0.02%: none
}
